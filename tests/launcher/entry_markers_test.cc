#include "launcher/entry_markers.h"

#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "support/archive_builder.h"
#include "support/pids.h"
#include "support/scoped_env.h"

namespace {

using qnz_test::env_value;
using qnz_test::ScopedEnv;
using qnz_test::TempDir;

using qnz_test::pid_prefix;

// Environment before the call and the state expected after it. nullopt means unset, which differs
// from a variable that is set but empty.
struct MarkerCase {
    std::optional<std::string> pass2, onedir_mode;
    std::optional<std::string> expected_passed_dir;
    int expected_restarted;
    std::optional<std::string> onedir_mode_after;
};

class ParentMarkersTest : public testing::TestWithParam<MarkerCase> {};

TEST_P(ParentMarkersTest, ReadAndRemoved) {
    const MarkerCase &c = GetParam();
    ScopedEnv env;
    if (c.pass2)
        env.set("_ZEBPASS2", *c.pass2);
    else
        env.unset("_ZEBPASS2");
    if (c.onedir_mode)
        env.set("_QNZ_ONEDIR_MODE", *c.onedir_mode);
    else
        env.unset("_QNZ_ONEDIR_MODE");

    // Starts as the opposite of what is expected, so the result must be written.
    bool restarted = !c.expected_restarted;
    char *passed_dir = take_parent_markers(&restarted);
    std::optional<std::string> passed =
        passed_dir ? std::optional<std::string>(passed_dir) : std::nullopt;
    std::free(passed_dir);

    EXPECT_EQ(passed, c.expected_passed_dir);
    EXPECT_EQ(restarted, c.expected_restarted);
    EXPECT_EQ(env_value("_ZEBPASS2"), std::nullopt);
    EXPECT_EQ(env_value("_QNZ_ONEDIR_MODE"), c.onedir_mode_after);
}

INSTANTIATE_TEST_SUITE_P(
    Markers, ParentMarkersTest,
    testing::Values(
        // Without _ZEBPASS2 the onedir marker is not even looked at.
        MarkerCase{std::nullopt, "1", std::nullopt, 0, "1"},
        MarkerCase{"", "1", std::nullopt, 0, "1"},  // empty is the same as unset
        MarkerCase{"/p", "1", "/p", 1, std::nullopt}, MarkerCase{"/p", "0", "/p", 0, std::nullopt},
        MarkerCase{"/p", "11", "/p", 0, std::nullopt},
        MarkerCase{"/p", "1 ", "/p", 0, std::nullopt},
        MarkerCase{"/p", "", "/p", 0, ""},  // an empty marker stays behind
        MarkerCase{"/p", std::nullopt, "/p", 0, std::nullopt},
        MarkerCase{std::nullopt, std::nullopt, std::nullopt, 0, std::nullopt}));

class ProcessNameTest : public testing::Test {
   protected:
    void SetUp() override { ASSERT_EQ(prctl(PR_GET_NAME, original, 0, 0, 0), 0); }
    // Later tests run in this same process and would otherwise inherit the changed name.
    void TearDown() override { prctl(PR_SET_NAME, original, 0, 0, 0); }
    static std::string current_name() {
        // The kernel writes at most 16 bytes, terminator included, so names hold up to 15
        // characters; "qnz-parent" has 10 and comes back whole.
        char name[17] = {0};
        prctl(PR_GET_NAME, name, 0, 0, 0);
        return name;
    }
    char original[17] = {0};
};

TEST_F(ProcessNameTest, InheritedNameIsAppliedAndTheVariableRemoved) {
    ScopedEnv env;
    env.set("_QNZ_PROCNAME", "qnz-parent");
    EXPECT_EQ(apply_inherited_process_name(), 0);
    EXPECT_EQ(current_name(), "qnz-parent");
    EXPECT_EQ(env_value("_QNZ_PROCNAME"), std::nullopt);
}

TEST_F(ProcessNameTest, EmptyOrUnsetLeavesTheNameAndRemovesTheVariable) {
    ScopedEnv env;
    std::string before = current_name();
    env.set("_QNZ_PROCNAME", "");
    EXPECT_EQ(apply_inherited_process_name(), 0);
    EXPECT_EQ(env_value("_QNZ_PROCNAME"), std::nullopt);
    // The first call removed the variable, so this one covers the unset case and must succeed as
    // well.
    EXPECT_EQ(apply_inherited_process_name(), 0);
    EXPECT_EQ(current_name(), before);
}

// Both failures return -1 and differ only in the code printed: 1 when the file was read but gave
// no usable match, -1 when it could not be read. In the accepted case the signature starts at
// offset 20000, with filler on both sides.
TEST(SideLoadGuard, NeedsTheSignatureInTheExecutable) {
    TempDir dir;
    std::string filler(20000, 'x');
    std::string signature = qnz_test::side_load_signature();
    struct Case {
        std::string name, content, expected_err;
        int expected;
    } cases[] = {
        {"signed", filler + signature + filler, "", 0},
        {"cookie-only", filler + qnz_test::cookie_signature() + filler,
         pid_prefix() + "Cannot side-load external archive /side.pkg (code 1)!\n", -1},
        // An occurrence at offset 0 cannot be told from none.
        {"at-start", signature + filler,
         pid_prefix() + "Cannot side-load external archive /side.pkg (code 1)!\n", -1},
    };
    for (const Case &c : cases) {
        qnz_test::write_file(dir.file(c.name), c.content, 0755);
        // Capture starts just before the call and is collected before the next case, so each
        // message is matched to its own file.
        testing::internal::CaptureStderr();
        int result = check_side_load_allowed(dir.file(c.name).c_str(), "/side.pkg");
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.expected_err) << c.name;
        EXPECT_EQ(result, c.expected) << c.name;
    }
    testing::internal::CaptureStderr();
    EXPECT_EQ(check_side_load_allowed(dir.file("missing").c_str(), "/side.pkg"), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              pid_prefix() + "Cannot side-load external archive /side.pkg (code -1)!\n");
}

}  // namespace
