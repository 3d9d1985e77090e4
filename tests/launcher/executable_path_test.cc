#include "launcher/executable_path.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <optional>
#include <string>

#include "base/paths.h"
#include "support/archive_builder.h"
#include "support/scoped_env.h"

namespace {

using qnz_test::ScopedEnv;
using qnz_test::TempDir;

// Gives an empty string when realpath fails, because the buffer then holds no usable path.
std::string real_path(const std::string &path) {
    char resolved[PATH_MAX];
    return realpath(path.c_str(), resolved) ? resolved : "";
}

class MakeAbsolutePathTest : public testing::Test {
   protected:
    void SetUp() override {
        ASSERT_EQ(mkdir(dir.file("real").c_str(), 0755), 0);
        qnz_test::write_file(dir.file("real/app"), "");
        // Both link targets are relative and are read from the directory that holds the link:
        // `linked` leads to `real`, and `real/app-link` leads to `real/app`.
        ASSERT_EQ(symlink("real", dir.file("linked").c_str()), 0);
        ASSERT_EQ(symlink("app", dir.file("real/app-link").c_str()), 0);
        // The temporary directory may itself be reached through a link, so expected values start
        // from its resolved name.
        real = real_path(dir.path());
    }
    // Turns a failed call into nullopt, which no path can equal, and never reads the buffer in
    // that case.
    std::optional<std::string> absolute(const std::string &path) {
        char destination[QNZ_PATH_MAX];
        if (!make_absolute_path(destination, path.c_str())) return std::nullopt;
        return std::string(destination);
    }
    TempDir dir;
    std::string real;
};

TEST_F(MakeAbsolutePathTest, ResolvesTheDirectoryButNotTheLastComponent) {
    EXPECT_EQ(absolute(dir.file("linked/app")), real + "/real/app");
    EXPECT_EQ(absolute(dir.file("linked/../real/app")), real + "/real/app");
    // The link in the last place keeps its own name; following it would give `real/app`.
    EXPECT_EQ(absolute(dir.file("real/app-link")), real + "/real/app-link");
    EXPECT_EQ(absolute(dir.file("real/not-there-yet")), real + "/real/not-there-yet");
    EXPECT_EQ(absolute(dir.file("missing/app")), std::nullopt);
}

TEST_F(MakeAbsolutePathTest, RelativePathsAreTakenFromTheCurrentDirectory) {
    char *previous = getcwd(nullptr, 0);
    ASSERT_EQ(chdir(dir.file("real").c_str()), 0);
    // Both results are taken while `real` is the current directory and compared after going back.
    // From there `..` is the temporary directory and `linked` leads into `real` again.
    std::optional<std::string> plain = absolute("app"), dotted = absolute("../linked/app");
    ASSERT_EQ(chdir(previous), 0);
    std::free(previous);
    EXPECT_EQ(plain, real + "/real/app");
    EXPECT_EQ(dotted, real + "/real/app");
}

TEST(FindInSearchPath, FirstExistingEntryWinsAndEmptyEntriesAreSkipped) {
    TempDir dir;
    for (const char *sub : {"empty", "plain", "exec"}) mkdir(dir.file(sub).c_str(), 0755);
    qnz_test::write_file(dir.file("plain/tool"), "not executable", 0644);
    qnz_test::write_file(dir.file("exec/tool"), "#!/bin/sh\n", 0755);
    qnz_test::write_file(dir.file("tool"), "in the test's directory");
    struct Case {
        std::optional<std::string> path_value;
        const char *name;
        std::optional<std::string> expected;
    } cases[] = {
        {"::" + dir.file("empty") + "::" + dir.file("plain") + ":" + dir.file("exec") + ":", "tool",
         dir.file("plain/tool")},
        {dir.file("exec") + "/", "tool", dir.file("exec/tool")},
        {dir.file("empty"), "tool", std::nullopt},
        {dir.path(), "exec", dir.file("exec")},  // any existing file will do
        {"", "tool", std::nullopt},
        {std::nullopt, "tool", std::nullopt},
    };
    // An empty entry would mean the current directory, which holds a "tool" too.
    char *previous = getcwd(nullptr, 0);
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    for (const Case &c : cases) {
        ScopedEnv env;
        if (c.path_value) {
            env.set("PATH", *c.path_value);
        } else {
            env.unset("PATH");
        }
        char destination[QNZ_PATH_MAX];
        bool found = find_in_search_path(destination, c.name);
        SCOPED_TRACE(c.path_value.value_or("(unset)"));
        ASSERT_EQ(found, c.expected.has_value());
        if (c.expected) {
            EXPECT_EQ(std::string(destination), *c.expected);
        }
    }
    ASSERT_EQ(chdir(previous), 0);
    std::free(previous);
}

TEST(SideArchivePath, AppendsPkgWhenItFits) {
    char destination[QNZ_PATH_MAX];
    ASSERT_TRUE(side_archive_path(destination, "/opt/app/run"));
    EXPECT_STREQ(destination, "/opt/app/run.pkg");
    std::string longest = "/" + std::string(4090, 'a');  // 4091 + ".pkg" = 4095
    ASSERT_TRUE(side_archive_path(destination, longest.c_str()));
    EXPECT_EQ(std::string(destination), longest + ".pkg");
    // One more character makes 4096 without the terminating null, and the call must fail rather
    // than cut the name short.
    EXPECT_FALSE(side_archive_path(destination, (longest + "a").c_str()));
}

TEST(ResolveExecutablePath, NormallyTheProcessImageWhateverArgv0Says) {
    char destination[QNZ_PATH_MAX];
    ASSERT_TRUE(resolve_executable_path(destination, "some/other/name"));
    EXPECT_EQ(std::string(destination), real_path("/proc/self/exe"));
    // A process can be started with no argv[0] at all, so null has to work as well.
    ASSERT_TRUE(resolve_executable_path(destination, nullptr));
    EXPECT_EQ(std::string(destination), real_path("/proc/self/exe"));
}

}  // namespace
