#include "base/files.h"

#include <gtest/gtest.h>
#include <unistd.h>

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
    } cases[] = {{dir.file("file"), 1},      {dir.path(), 1},
                 {dir.file("good-link"), 1}, {dir.file("dangling-link"), 0},
                 {dir.file("missing"), 0},   {dir.file("file/below-a-file"), 0}};
    for (const Case &c : cases) EXPECT_EQ(file_exists(c.path.c_str()), c.expected) << c.path;
}

}  // namespace
