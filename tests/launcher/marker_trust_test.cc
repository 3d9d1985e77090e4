// The decision about markers taken from the environment, called directly for
// what a started executable cannot be made to be here (set-id, AT_SECURE).
#include "launcher/marker_trust.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "support/archive_builder.h"
#include "support/parent_markers.h"
#include "support/pids.h"
#include "support/scoped_env.h"

namespace {

using qnz_test::TempDir;

PASS_CREDENTIALS credentials_of(pid_t pid, const std::string &key = qnz_test::TEST_PASS_KEY) {
    PASS_CREDENTIALS credentials;
    snprintf(credentials.pid, sizeof credentials.pid, "%ld", static_cast<long>(pid));
    snprintf(credentials.key, sizeof credentials.key, "%s", key.c_str());
    return credentials;
}

TEST(MarkerTrust, NothingIsTrustedInAProcessStartedWithAtSecure) {
    TempDir dir;
    std::string passed = dir.file("passed");
    qnz_test::parent_markers(passed);
    // The parent's markers, and a restart's: both refused when AT_SECURE is set.
    PASS_CREDENTIALS from_parent = credentials_of(getppid());
    PASS_CREDENTIALS from_restart = credentials_of(getpid());
    const std::string refused = "LOADER: refusing the markers of another process (_ZEBPASS2=" + passed +
                                "): this process runs with set-id bits or file capabilities!\n";
    for (bool onedir : {false, true}) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(marker_trust_check(passed.c_str(), onedir, onedir ? &from_restart : &from_parent,
                                     passed.c_str(), true),
                  MARKERS_REFUSED);
        EXPECT_EQ(qnz_test::without_pids(testing::internal::GetCapturedStderr()), refused);
    }
    EXPECT_EQ(access(qnz_test::pass_key_path(passed).c_str(), F_OK), 0) << "a refusal removes nothing";
    // Without AT_SECURE the restart's markers are this process's own.
    EXPECT_EQ(marker_trust_check(passed.c_str(), true, &from_restart, passed.c_str(), false),
              MARKERS_FROM_RESTART);
    EXPECT_FALSE(started_secure()) << "the tests run without set-id bits";
}

TEST(MarkerTrust, CredentialsAreTakenOutOfTheEnvironmentAndMalformedOnesAreEmpty) {
    qnz_test::ScopedEnv env;
    struct Case {
        std::string pid, key, pid_after, key_after;
    } cases[] = {
        {"123", qnz_test::TEST_PASS_KEY, "123", qnz_test::TEST_PASS_KEY},
        {"1234567890123456789012345", "short", "", "short"},
        {"", std::string(40, 'a'), "", ""},
    };
    for (const Case &c : cases) {
        env.set("_QNZ_PASS_PID", c.pid);
        env.set("_QNZ_PASS_KEY", c.key);
        PASS_CREDENTIALS credentials;
        take_pass_credentials(&credentials);
        EXPECT_EQ(credentials.pid, c.pid_after);
        EXPECT_EQ(credentials.key, c.key_after);
        EXPECT_EQ(qnz_test::env_value("_QNZ_PASS_PID"), std::nullopt);
        EXPECT_EQ(qnz_test::env_value("_QNZ_PASS_KEY"), std::nullopt);
    }
}

TEST(MarkerTrust, TheParentsKeyFileIsPrivateAndHoldsTheKeyItSets) {
    qnz_test::ScopedEnv env;
    env.save("_QNZ_PASS_PID");
    env.save("_QNZ_PASS_KEY");
    TempDir dir;
    std::string passed = dir.file("passed");
    mkdir(passed.c_str(), 0700);
    ASSERT_EQ(pass_credentials_for_child(passed.c_str()), 0);
    std::string key = qnz_test::env_value("_QNZ_PASS_KEY").value_or("");
    EXPECT_EQ(key.size(), 32u);
    EXPECT_EQ(qnz_test::read_file(qnz_test::pass_key_path(passed)), key);
    struct stat info;
    ASSERT_EQ(stat(qnz_test::pass_key_path(passed).c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(qnz_test::env_value("_QNZ_PASS_PID"), std::to_string(getpid()));
    // A fresh secret every run, and never written over an existing file.
    EXPECT_NE(pass_credentials_for_child(passed.c_str()), 0);
    TempDir other;
    std::string second = other.file("passed");
    mkdir(second.c_str(), 0700);
    ASSERT_EQ(pass_credentials_for_child(second.c_str()), 0);
    EXPECT_NE(qnz_test::env_value("_QNZ_PASS_KEY").value_or(""), key);
}

}  // namespace
