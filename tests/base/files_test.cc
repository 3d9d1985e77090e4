/*
 * Runs the file helpers against real files in a temporary directory: existence checks, private
 * directories and symbolic links. Failures show in the return value and, for directories, also in
 * errno.
 */
#include "base/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "support/archive_builder.h"

namespace {

using qnz_test::TempDir;

TEST(FileExists, FollowsLinksAndAcceptsDirectories) {
    TempDir dir;
    qnz_test::write_file(dir.file("file"), "x", 0000);
    ASSERT_EQ(symlink("file", dir.file("good-link").c_str()), 0);
    ASSERT_EQ(symlink("missing", dir.file("dangling-link").c_str()), 0);
    struct Case {
        std::string path;
        bool expected;
    } cases[] = {{dir.file("file"), 1},         {dir.path(), 1},
                 {dir.file("good-link"), 1},    {dir.file("dangling-link"), 0},
                 {dir.file("missing"), 0},      {dir.file("file/below-a-file"), 0}};
    for (const Case &c : cases) EXPECT_EQ(file_exists(c.path.c_str()), c.expected) << c.path;
}

TEST(MakePrivateDir, ModeIs0700UnderTheUmask) {
    TempDir dir;
    // The mask removes the owner's write bit, 0700 & ~0200 = 0500, so the mode checked below shows
    // that the umask still applies.
    mode_t old_mask = umask(0200);
    bool made = make_private_dir(dir.file("private").c_str());
    // Restored before the assertion, which would otherwise leave the test with the mask changed.
    umask(old_mask);
    ASSERT_TRUE(made);
    struct stat info;
    ASSERT_EQ(stat(dir.file("private").c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    EXPECT_EQ(info.st_mode & 07777, 0500u);
}

TEST(MakePrivateDir, FailsOnExistingPathWithErrno) {
    TempDir dir;
    errno = 0;
    EXPECT_FALSE(make_private_dir(dir.path().c_str()));
    EXPECT_EQ(errno, EEXIST);
    EXPECT_FALSE(make_private_dir(dir.file("no/parent").c_str()));
    EXPECT_EQ(errno, ENOENT);
}

TEST(MakeSymlink, TargetFirstLinkPathSecond) {
    TempDir dir;
    ASSERT_TRUE(make_symlink("../lib/libx.so.1", dir.file("libx.so").c_str()));
    char content[256] = {0};
    // readlink writes no terminator; the zeroed array and the byte held back supply it.
    ASSERT_GT(readlink(dir.file("libx.so").c_str(), content, sizeof content - 1), 0);
    EXPECT_STREQ(content, "../lib/libx.so.1");
    EXPECT_FALSE(make_symlink("other", dir.file("libx.so").c_str()));
}

}  // namespace
