#include "base/paths.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "support/archive_builder.h"

namespace {

constexpr const char *UNTOUCHED = "untouched";

struct ComposeCase {
    std::string directory, name;
    std::optional<std::string> expected;  // nullopt: does not fit
};

std::string a_run(std::size_t count) { return std::string(count, 'a'); }

// Prints lengths, as the limit cases run to thousands of characters. It calls back() on the
// directory, so a case needs a directory that is not empty.
void PrintTo(const ComposeCase &c, std::ostream *os) {
    *os << "directory of " << c.directory.size() << " ending in '" << c.directory.back()
        << "', name of " << c.name.size();
}

class ComposePathTest : public testing::TestWithParam<ComposeCase> {};

TEST_P(ComposePathTest, JoinsWithOneSlashOrFailsLeavingTheDestination) {
    const ComposeCase &c = GetParam();
    char destination[QNZ_PATH_MAX];
    std::strcpy(destination, UNTOUCHED);
    bool joined = compose_path(destination, c.directory.c_str(), c.name.c_str());
    if (c.expected) {
        ASSERT_TRUE(joined);
        EXPECT_EQ(std::string(destination), *c.expected);
    } else {
        EXPECT_FALSE(joined);
        EXPECT_STREQ(destination, UNTOUCHED);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Joining, ComposePathTest,
    testing::Values(ComposeCase{"/opt/app", "lib", "/opt/app/lib"},
                    ComposeCase{"/opt/app/", "lib/", "/opt/app/lib"}, ComposeCase{"/", "x", "/x"},
                    ComposeCase{"a//", "b", "a//b"}, ComposeCase{"a", "/b", "a//b"},
                    ComposeCase{"a", "b//", "a/b/"},  // only one trailing slash goes
                    ComposeCase{"a", "", "a/"}, ComposeCase{"a/", "", "a/"},
                    ComposeCase{"a/./..", "../b", "a/./../../b"}));

// The longest result depends on the directory's trailing slash. With it, 10 + 1 + 4084 = 4095
// characters pass; without it, that same result is refused and 10 + 1 + 4083 = 4094 is the most. A
// directory of 4095 characters is refused even with an empty name.
INSTANTIATE_TEST_SUITE_P(
    Limits, ComposePathTest,
    testing::Values(
        // 4094 characters without a trailing slash leave no room, not even for "".
        ComposeCase{a_run(4094), "", std::nullopt},
        ComposeCase{a_run(4093) + "/", "", a_run(4093) + "/"},
        ComposeCase{a_run(4093) + "/", "x", a_run(4093) + "/x"},
        ComposeCase{a_run(4093) + "/", "xy", std::nullopt},
        ComposeCase{a_run(4095), "", std::nullopt},
        ComposeCase{a_run(4094) + "/", "", std::nullopt},
        // Without a trailing slash a name takes at most 4093 - L characters.
        ComposeCase{a_run(10), a_run(4083), a_run(10) + "/" + a_run(4083)},
        ComposeCase{a_run(10), a_run(4084), std::nullopt},
        ComposeCase{a_run(10) + "/", a_run(4084), a_run(10) + "/" + a_run(4084)},
        ComposeCase{a_run(10) + "/", a_run(4085), std::nullopt}));

// Callers may extend a path in place, so the directory must not be overwritten before it has been
// read.
TEST(ComposePath, DestinationMayBeTheDirectory) {
    char buffer[QNZ_PATH_MAX] = "/opt/app";
    ASSERT_TRUE(compose_path(buffer, buffer, "lib"));
    EXPECT_STREQ(buffer, "/opt/app/lib");
}

struct SplitCase {
    std::string path, directory, base;
};

class SplitPathTest : public testing::TestWithParam<SplitCase> {};

TEST_P(SplitPathTest, FollowsPosixDirnameAndBasename) {
    const SplitCase &c = GetParam();
    char directory[QNZ_PATH_MAX], base[QNZ_PATH_MAX];
    ASSERT_TRUE(dir_of(directory, c.path.c_str()));
    ASSERT_TRUE(base_of(base, c.path.c_str()));
    EXPECT_EQ(std::string(directory), c.directory);
    EXPECT_EQ(std::string(base), c.base);
}

INSTANTIATE_TEST_SUITE_P(
    Paths, SplitPathTest,
    testing::Values(SplitCase{"/opt/app/run", "/opt/app", "run"}, SplitCase{"run", ".", "run"},
                    SplitCase{"/run", "/", "run"}, SplitCase{"/opt/app/", "/opt", "app"},
                    SplitCase{"a//b", "a", "b"}, SplitCase{"", ".", "."}, SplitCase{"/", "/", "/"},
                    SplitCase{"///", "/", "/"}, SplitCase{"../x", "..", "x"}));

TEST(SplitPath, LengthLimitIs4095Characters) {
    std::string fits = std::string("/") + a_run(4092) + "/b";  // 4095 characters
    // At 4096 characters both calls refuse, although the base "bc" would fit easily: the limit
    // applies to the input, not to the result.
    std::string too_long = fits + "c";
    char directory[QNZ_PATH_MAX], base[QNZ_PATH_MAX];
    ASSERT_TRUE(dir_of(directory, fits.c_str()));
    EXPECT_EQ(std::string(directory), std::string("/") + a_run(4092));
    ASSERT_TRUE(base_of(base, fits.c_str()));
    EXPECT_STREQ(base, "b");

    std::strcpy(directory, UNTOUCHED);
    std::strcpy(base, UNTOUCHED);
    EXPECT_FALSE(dir_of(directory, too_long.c_str()));
    EXPECT_FALSE(base_of(base, too_long.c_str()));
    EXPECT_STREQ(directory, UNTOUCHED);
    EXPECT_STREQ(base, UNTOUCHED);
}

// POSIX lets dirname and basename change their argument, so the helpers must shield the caller's
// string from that. The trailing slash is what such a change would cut off.
TEST(SplitPath, InputIsNotModified) {
    char path[] = "/opt/app/";
    char out[QNZ_PATH_MAX];
    dir_of(out, path);
    base_of(out, path);
    EXPECT_STREQ(path, "/opt/app/");
}

struct JoinCase {
    const char *first, *separator, *second;
    std::string expected;
};

class JoinThreeTest : public testing::TestWithParam<JoinCase> {};

TEST_P(JoinThreeTest, DropsTheSeparatorBesideAnEmptySide) {
    const JoinCase &c = GetParam();
    char *joined = join_three(c.first, c.separator, c.second);
    ASSERT_NE(joined, nullptr);
    EXPECT_EQ(std::string(joined), c.expected);
    // The result belongs to the caller, even when it only repeats one side.
    std::free(joined);
}

INSTANTIATE_TEST_SUITE_P(
    Joins, JoinThreeTest,
    testing::Values(JoinCase{nullptr, ":", "/x", "/x"}, JoinCase{"/a", ":", "", "/a"},
                    JoinCase{"/a", ":", nullptr, "/a"}, JoinCase{"/a", ":", "/b", "/a:/b"},
                    JoinCase{"/a", "", "/b", "/a/b"}, JoinCase{"/a", nullptr, "/b", "/a/b"},
                    JoinCase{"", ":", "", ""}, JoinCase{nullptr, nullptr, nullptr, ""}));

TEST(FormatPathExists, FormatsAndReportsExistence) {
    qnz_test::TempDir dir;
    qnz_test::write_file(dir.file("present"), "");
    char buffer[QNZ_PATH_MAX];
    EXPECT_TRUE(format_path_exists(buffer, "%s/%s", dir.path().c_str(), "present"));
    EXPECT_EQ(std::string(buffer), dir.file("present"));
    // For an absent path the false result still leaves the formatted text in the buffer.
    EXPECT_FALSE(format_path_exists(buffer, "%s/%s", dir.path().c_str(), "absent"));
    EXPECT_EQ(std::string(buffer), dir.file("absent"));
}

TEST(FormatPathExists, Accepts4095CharactersAndRefuses4096) {
    qnz_test::TempDir dir;
    // Leading slashes pad an existing path to the exact length.
    std::string existing_4095 = std::string(4095 - dir.path().size(), '/') + dir.path();
    char buffer[QNZ_PATH_MAX];
    EXPECT_TRUE(format_path_exists(buffer, "%s", existing_4095.c_str()));
    // The extra slash still names the same directory, so only the length can cause the refusal.
    EXPECT_FALSE(format_path_exists(buffer, "/%s", existing_4095.c_str()));
}

}  // namespace
