#include "base/shared_library.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>

namespace {

const std::string doubles = std::string(QUENZA_DOUBLES_DIR) + "/loader/";

TEST(OpenSharedLibrary, SymbolsBecomeGloballyVisible) {
    void *handle = open_shared_library((doubles + "libloader_double.so").c_str());
    ASSERT_NE(handle, nullptr) << dlerror();
    // Only a library opened with RTLD_GLOBAL serves lookups in the global scope.
    void *symbol = dlsym(RTLD_DEFAULT, "qnz_loader_double_value");
    ASSERT_NE(symbol, nullptr);
    EXPECT_EQ(reinterpret_cast<int (*)()>(symbol)(), 42);
    EXPECT_TRUE(close_shared_library(handle));
}

TEST(OpenSharedLibrary, BindsEverySymbolAtLoadTime) {
    // Would load with RTLD_LAZY; RTLD_NOW refuses the unresolvable function.
    EXPECT_EQ(open_shared_library((doubles + "libloader_double_unresolved.so").c_str()), nullptr);
    const char *reason = dlerror();
    ASSERT_NE(reason, nullptr);
    EXPECT_NE(std::string(reason).find("qnz_symbol_nobody_defines"), std::string::npos) << reason;
}

TEST(OpenSharedLibrary, MissingFileGivesNull) {
    EXPECT_EQ(open_shared_library((doubles + "no-such-library.so").c_str()), nullptr);
    EXPECT_NE(dlerror(), nullptr);
}

}  // namespace
