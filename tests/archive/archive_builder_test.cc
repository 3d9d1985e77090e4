// The test fixture itself: other tests trust its bytes, its clean-up and its
// way of running programs.
#include "support/archive_builder.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "support/scoped_env.h"

namespace {

using qnz_test::run_program;
using qnz_test::TempDir;
using qnz_test::TestArchive;
using qnz_test::TestEntry;

// Pins down the test helpers by their visible results: the exact bytes an archive is written as,
// what is left on disk once a temporary directory object is destroyed, and what the run of a child
// program reports. The tests share no state. Expected bytes and sizes are spelled out by hand, so
// a change in a helper cannot shift both sides of a comparison.
TEST(TestArchive, BytesFollowTheFileFormat) {
    TestArchive a;
    a.python_version = 310;
    a.python_library_name = "libpy.so";
    TestEntry e;
    e.name = "ab";
    e.type_code = 's';
    e.data = "xyz";
    a.entries = {e};
    a.prefix = "PRE";
    a.suffix = "POST";
    // Four 4-byte big-endian fields, the compression flag, the type and the name with its NUL make
    // 16 + 2 + 3 = 21 bytes, the 0x15 that the entry states as its own length.
    std::string entry = std::string("\0\0\0\x15", 4) + std::string("\0\0\0\0", 4) +
                        std::string("\0\0\0\x03", 4) + std::string("\0\0\0\x03", 4) +
                        std::string("\0s", 2) + std::string("ab\0", 3);
    // The length 0x70 counts data, table and cookie: 3 + 21 + 88 = 112, without PRE or POST. The
    // library name is padded to 64 bytes, 8 + 56.
    std::string cookie = qnz_test::cookie_signature() + std::string("\0\0\0\x70", 4) +
                         std::string("\0\0\0\x03", 4) + std::string("\0\0\0\x15", 4) +
                         std::string("\0\0\x01\x36", 4) + "libpy.so" + std::string(56, '\0');
    EXPECT_EQ(a.bytes(), "PRE" + std::string("xyz") + entry + cookie + "POST");
    EXPECT_EQ(qnz_test::cookie_signature(), std::string("ZEB\x0c\x0b\x0a\x0b\x0e", 8));
    EXPECT_EQ(qnz_test::side_load_signature(), std::string("ZEB\x0d\x0b\x0a\x0b\x0e", 8));
}

TEST(TempDir, RemovesReadOnlyTreesWithoutFollowingLinks) {
    TempDir outside;
    qnz_test::write_file(outside.file("keep"), "kept");
    std::string removed;
    {
        TempDir dir;
        removed = dir.path();
        ASSERT_EQ(mkdir(dir.file("ro").c_str(), 0755), 0);
        ASSERT_EQ(mkdir(dir.file("ro/inner").c_str(), 0755), 0);
        qnz_test::write_file(dir.file("ro/inner/file"), "x", 0400);
        ASSERT_EQ(symlink(outside.path().c_str(), dir.file("ro/link-out").c_str()), 0);
        // The inner directory is changed first, since nothing below ro can be reached once ro has
        // mode 0000.
        chmod(dir.file("ro/inner").c_str(), 0500);
        chmod(dir.file("ro").c_str(), 0000);
    }
    EXPECT_NE(access(removed.c_str(), F_OK), 0);
    EXPECT_EQ(qnz_test::read_file(outside.file("keep")), "kept");
}

TEST(RunProgram, CollectsBothStreamsWithoutBlocking) {
    // Far more than a pipe holds, on both streams at once.
    auto r = run_program("/bin/sh", {"sh", "-c",
                                     "head -c 300000 /dev/zero; head -c 200000 /dev/zero >&2; "
                                     "head -c 300000 /dev/zero; exit 3"});
    EXPECT_EQ(r.out.size(), 600000u);
    EXPECT_EQ(r.err.size(), 200000u);
    EXPECT_EQ(r.exit_code(), 3);
    EXPECT_EQ(r.term_signal(), 0);
}

TEST(RunProgram, Argv0EnvironmentAndWorkingDirectory) {
    TempDir dir;
    qnz_test::ScopedEnv env;
    env.set("QNZ_RUN_PROGRAM_REMOVED", "present");
    // A bare name in the environment list removes that variable, while NAME=value sets one. The
    // shell's "-unset" form tells a removed variable from an empty one.
    auto r = qnz_test::run_program_in(
        dir.path(), "/bin/sh",
        {"chosen-name", "-c",
         "echo \"$0 ${QNZ_SET} ${QNZ_RUN_PROGRAM_REMOVED-unset} $(pwd)\"; cat"},
        {"QNZ_SET=yes", "QNZ_RUN_PROGRAM_REMOVED"});
    EXPECT_EQ(r.out, "chosen-name yes unset " + dir.path() + "\n");  // and stdin is empty
    EXPECT_EQ(r.exit_code(), 0);
}

TEST(RunProgram, SignalsAndTimeOut) {
    auto killed = run_program("/bin/sh", {"sh", "-c", "kill -TERM $$"});
    EXPECT_EQ(killed.term_signal(), SIGTERM);
    EXPECT_EQ(killed.exit_code(), -1);

    // The background sleep inherits the output streams, so killing the shell alone would leave
    // them open and the reader waiting for their end.
    auto stuck = run_program("/bin/sh", {"sh", "-c", "sleep 600 & sleep 600"}, {}, 1);
    EXPECT_EQ(stuck.term_signal(), SIGKILL);
    EXPECT_NE(stuck.err.find("killed after time-out"), std::string::npos);
}

}  // namespace
