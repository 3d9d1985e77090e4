// Properties of the built bootloader file itself: what a packaged application
// carries in front of its archive.
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "support/archive_builder.h"

namespace {

// Runs readelf -d on the file and keeps the bracketed name from each NEEDED line, so "(NEEDED)
// Shared library: [libc.so.6]" yields libc.so.6. The path goes to a shell inside single quotes and
// must not contain one itself.
std::vector<std::string> needed_libraries(const std::string &path) {
    std::vector<std::string> needed;
    FILE *pipe = popen(("readelf -d '" + path + "'").c_str(), "r");
    if (pipe == nullptr) return needed;
    char line[1024];
    while (std::fgets(line, sizeof line, pipe) != nullptr) {
        std::string text = line;
        if (text.find("(NEEDED)") == std::string::npos) continue;
        std::size_t open = text.find('['), close = text.find(']');
        if (open != std::string::npos && close > open)
            needed.push_back(text.substr(open + 1, close - open - 1));
    }
    // popen succeeds even when the shell cannot find readelf; only this exit status tells that
    // apart from a file with no needed libraries.
    EXPECT_EQ(pclose(pipe), 0) << "readelf failed on " << path;
    return needed;
}

TEST(BootloaderFile, CarriesNeitherSignature) {
    std::string image = qnz_test::read_file(QUENZA_BOOT_PATH);
    // An empty image would contain neither signature and pass both checks below for nothing.
    ASSERT_GT(image.size(), 1000u);
    EXPECT_EQ(image.find(qnz_test::cookie_signature()), std::string::npos);
    EXPECT_EQ(image.find(qnz_test::side_load_signature()), std::string::npos);
}

TEST(BootloaderFile, NeedsOnlyTheCLibrary) {
    std::vector<std::string> needed = needed_libraries(QUENZA_BOOT_PATH);
    ASSERT_FALSE(needed.empty()) << "no dynamic section read from " << QUENZA_BOOT_PATH;
    for (const std::string &library : needed) {
        if (library.rfind("libasan", 0) == 0 || library.rfind("libubsan", 0) == 0)
            GTEST_SKIP() << "sanitizer build links its runtime and libstdc++ dynamically";
    }
    const std::set<std::string> glibc = {"libc.so.6",       "libm.so.6",  "libdl.so.2",
                                         "libpthread.so.0", "librt.so.1", "ld-linux-x86-64.so.2"};
    for (const std::string &library : needed)
        EXPECT_TRUE(glibc.count(library)) << library << " is not part of glibc";
}

}  // namespace
