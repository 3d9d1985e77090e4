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

// Fills in the pid as decimal text and the key as they would arrive from the environment. It
// leaves `cache_lock_fd` alone, so the cache restart test sets that field itself.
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
    const std::string refused =
        "LOADER: refusing the markers of another process (_ZEBPASS2=" + passed +
        "): this process runs with set-id bits or file capabilities!\n";
    for (bool onedir : {false, true}) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(marker_trust_check(passed.c_str(), onedir, onedir ? &from_restart : &from_parent,
                                     passed.c_str(), false, true, !onedir),
                  MARKERS_REFUSED);
        EXPECT_EQ(qnz_test::without_pids(testing::internal::GetCapturedStderr()), refused);
    }
    EXPECT_EQ(access(qnz_test::pass_key_path(passed).c_str(), F_OK), 0)
        << "a refusal removes nothing";
    // Without AT_SECURE the restart's markers are this process's own.
    EXPECT_EQ(marker_trust_check(passed.c_str(), true, &from_restart, passed.c_str(), false, false,
                                 false),
              MARKERS_FROM_RESTART);
    EXPECT_FALSE(started_secure()) << "the tests run without set-id bits";
}

// A restart to run from the extraction cache is this process's own only when
// the directory was found to be the archive's checked cache entry; the pid
// marker alone, which whoever execs the executable can set, is not enough.
TEST(MarkerTrust, ACacheRestartIsTrustedOnlyForTheCheckedCacheEntry) {
    TempDir dir;
    std::string passed = dir.file("passed");
    qnz_test::parent_markers(passed);
    PASS_CREDENTIALS restart = credentials_of(getpid(), "");
    restart.cache_lock_fd = 3;
    PASS_CREDENTIALS no_lock = restart;
    no_lock.cache_lock_fd = -1;
    PASS_CREDENTIALS from_parent = credentials_of(getppid());
    from_parent.cache_lock_fd = 3;
    const std::string prefix =
        "LOADER: refusing the markers of another process (_ZEBPASS2=" + passed + "): ";
    struct Case {
        const PASS_CREDENTIALS *credentials;
        bool checked, secure;
        MARKER_TRUST trust;
        std::string message;
    } cases[] = {
        {&restart, true, false, MARKERS_FROM_CACHE_RESTART, ""},
        {&restart, false, false, MARKERS_REFUSED,
         prefix + "a restart runs from its own extraction cache entry only!\n"},
        {&restart, true, true, MARKERS_REFUSED,
         prefix + "this process runs with set-id bits or file capabilities!\n"},
        {&no_lock, true, false, MARKERS_REFUSED,
         prefix + "they were set neither by this process nor by its parent!\n"},
        // From the parent, the key decides, whatever else came with it.
        {&from_parent, false, false, MARKERS_FROM_PARENT, ""},
    };
    for (const Case &c : cases) {
        qnz_test::write_file(qnz_test::pass_key_path(passed, getppid()), qnz_test::TEST_PASS_KEY,
                             0600);
        testing::internal::CaptureStderr();
        EXPECT_EQ(marker_trust_check(passed.c_str(), false, c.credentials, "/elsewhere", c.checked,
                                     c.secure, true),
                  c.trust);
        EXPECT_EQ(qnz_test::without_pids(testing::internal::GetCapturedStderr()), c.message);
    }
}

// The markers of each run mode are taken only by an archive of that mode: a
// one-file executable copied into a folder of somebody else's files and
// started with a onedir restart's markers would otherwise load their
// library; a onedir executable is never a one-file child.
TEST(MarkerTrust, MarkersAreTrustedOnlyForTheRunModeOfTheArchive) {
    TempDir dir;
    std::string passed = dir.file("passed");
    qnz_test::parent_markers(passed);
    PASS_CREDENTIALS restart = credentials_of(getpid(), "");
    PASS_CREDENTIALS cache_restart = restart;
    cache_restart.cache_lock_fd = 3;
    PASS_CREDENTIALS from_parent = credentials_of(getppid());
    const std::string prefix =
        "LOADER: refusing the markers of another process (_ZEBPASS2=" + passed + "): ";
    struct Case {
        const char *what;
        bool onedir_mode;
        const PASS_CREDENTIALS *credentials;
        bool one_file;
        MARKER_TRUST trust;
        std::string message;
    } cases[] = {
        {"onedir restart, onedir archive", true, &restart, false, MARKERS_FROM_RESTART, ""},
        {"onedir restart, one-file archive", true, &restart, true, MARKERS_REFUSED,
         prefix + "a one-file executable takes no onedir restart!\n"},
        {"parent, one-file archive", false, &from_parent, true, MARKERS_FROM_PARENT, ""},
        {"parent, onedir archive", false, &from_parent, false, MARKERS_REFUSED,
         prefix + "a onedir executable is never a one-file child!\n"},
        {"cache restart, onedir archive", false, &cache_restart, false, MARKERS_REFUSED,
         prefix + "a onedir executable has no extraction cache!\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        qnz_test::write_file(qnz_test::pass_key_path(passed, getppid()), qnz_test::TEST_PASS_KEY,
                             0600);
        testing::internal::CaptureStderr();
        EXPECT_EQ(marker_trust_check(passed.c_str(), c.onedir_mode, c.credentials, passed.c_str(),
                                     true, false, c.one_file),
                  c.trust);
        EXPECT_EQ(qnz_test::without_pids(testing::internal::GetCapturedStderr()), c.message);
    }
}

TEST(MarkerTrust, CredentialsAreTakenOutOfTheEnvironmentAndMalformedOnesAreEmpty) {
    qnz_test::ScopedEnv env;
    // Values that do not fit are dropped, not shortened: the 25-digit pid and the 40-character key
    // both come back empty. A key that is merely too short, "short", is kept as it is. For the
    // descriptor, "-3", "99999999999" and "4x" all give -1, so a number followed by other text is
    // not read as 4.
    struct Case {
        std::string pid, key, lock_fd, pid_after, key_after;
        int lock_fd_after;
    } cases[] = {
        {"123", qnz_test::TEST_PASS_KEY, "7", "123", qnz_test::TEST_PASS_KEY, 7},
        {"1234567890123456789012345", "short", "-3", "", "short", -1},
        {"", std::string(40, 'a'), "99999999999", "", "", -1},
        {"1", "", "4x", "1", "", -1},
    };
    for (const Case &c : cases) {
        env.set("_QNZ_PASS_PID", c.pid);
        env.set("_QNZ_PASS_KEY", c.key);
        env.set("_QNZ_CACHE_FD", c.lock_fd);
        // Left unset on purpose of the checks below: the call has to fill in all three fields,
        // also when a variable is malformed.
        PASS_CREDENTIALS credentials;
        take_pass_credentials(&credentials);
        EXPECT_EQ(credentials.pid, c.pid_after);
        EXPECT_EQ(credentials.key, c.key_after);
        EXPECT_EQ(credentials.cache_lock_fd, c.lock_fd_after) << c.lock_fd;
        // The variables must be gone after malformed values too, or programs started later would
        // inherit them. nullopt means unset, not merely empty.
        for (const char *name : {"_QNZ_PASS_PID", "_QNZ_PASS_KEY", "_QNZ_CACHE_FD"})
            EXPECT_EQ(qnz_test::env_value(name), std::nullopt) << name;
    }
}

TEST(MarkerTrust, TheParentsKeyFileIsPrivateAndHoldsTheKeyItSets) {
    qnz_test::ScopedEnv env;
    // The function under test changes these two variables directly, not through `env`, so `env` is
    // told about them beforehand.
    env.save("_QNZ_PASS_PID");
    env.save("_QNZ_PASS_KEY");
    TempDir dir;
    std::string passed = dir.file("passed");
    mkdir(passed.c_str(), 0700);
    ASSERT_EQ(pass_credentials_for_child(passed.c_str()), 0);
    // A copy, so it still holds the first key when the second call replaces the variable. If the
    // variable is missing, the empty string fails the length check.
    std::string key = qnz_test::env_value("_QNZ_PASS_KEY").value_or("");
    EXPECT_EQ(key.size(), 32u);
    // The file holds exactly the 32 characters of the key, with no newline after them.
    EXPECT_EQ(qnz_test::read_file(qnz_test::pass_key_path(passed)), key);
    struct stat info;
    ASSERT_EQ(stat(qnz_test::pass_key_path(passed).c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    // The pid is that of the process setting the markers, which its child can compare with
    // getppid().
    EXPECT_EQ(qnz_test::env_value("_QNZ_PASS_PID"), std::to_string(getpid()));
    // A fresh secret every run, and never written over an existing file.
    EXPECT_NE(pass_credentials_for_child(passed.c_str()), 0);
    // The first directory still holds its key file and would make another call fail, so the second
    // key needs a directory of its own.
    TempDir other;
    std::string second = other.file("passed");
    mkdir(second.c_str(), 0700);
    ASSERT_EQ(pass_credentials_for_child(second.c_str()), 0);
    EXPECT_NE(qnz_test::env_value("_QNZ_PASS_KEY").value_or(""), key);
}

}  // namespace
