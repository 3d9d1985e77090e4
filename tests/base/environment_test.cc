/*
 * Checks that env_copy hands out a separate heap copy, that an empty variable reads like an unset
 * one, and that env_put and env_remove change what later reads see.
 */
#include "base/environment.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "support/scoped_env.h"

namespace {

using qnz_test::env_value;
using qnz_test::ScopedEnv;

// Frees what env_copy returned even when a failed ASSERT leaves the test early.
struct FreeDeleter {
    void operator()(char *p) const { std::free(p); }
};
using HeapString = std::unique_ptr<char, FreeDeleter>;

TEST(EnvCopy, EmptyAndUnsetBothGiveNull) {
    ScopedEnv env;
    env.set("QNZ_TEST_VAR", "");
    EXPECT_EQ(env_copy("QNZ_TEST_VAR"), nullptr);
    env.unset("QNZ_TEST_VAR");
    EXPECT_EQ(env_copy("QNZ_TEST_VAR"), nullptr);
}

TEST(EnvCopy, ReturnsAnIndependentCopy) {
    ScopedEnv env;
    env.set("QNZ_TEST_VAR", "/opt/a b");
    HeapString copy(env_copy("QNZ_TEST_VAR"));
    ASSERT_NE(copy, nullptr);
    env.set("QNZ_TEST_VAR", "changed");
    EXPECT_STREQ(copy.get(), "/opt/a b");
}

TEST(EnvPutAndRemove, OverwriteAndUnset) {
    ScopedEnv env;
    env.set("QNZ_TEST_VAR", "old");
    EXPECT_TRUE(env_put("QNZ_TEST_VAR", "new"));
    EXPECT_EQ(env_value("QNZ_TEST_VAR"), "new");
    EXPECT_TRUE(env_remove("QNZ_TEST_VAR"));
    EXPECT_EQ(env_value("QNZ_TEST_VAR"), std::nullopt);
    EXPECT_TRUE(env_remove("QNZ_TEST_VAR"));  // removing an unset variable is fine
    // An "=" in the name would blur where the value starts in a NAME=value entry, so the write
    // must be refused.
    EXPECT_FALSE(env_put("BAD=NAME", "x"));
}

}  // namespace
