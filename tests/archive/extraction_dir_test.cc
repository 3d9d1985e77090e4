// Creating the private extraction directory and removing a tree again.

#include "archive/extraction_dir.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "support/scoped_env.h"
#include "unpack_test_support.h"

using namespace qnz_test;
using namespace unpack_test;

namespace {

const char *const BASE_VARIABLES[] = {"TMPDIR", "TEMP", "TMP"};

/// Whether path is base + "/_ZEB" + six characters, and a directory of mode 0700.
bool is_extraction_dir_under(const std::string &path, const std::string &base) {
    std::string prefix = base + "/_ZEB";
    struct stat info;
    return path.size() == prefix.size() + 6 && path.compare(0, prefix.size(), prefix) == 0 &&
           lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && (info.st_mode & 07777) == 0700;
}

class ExtractionDirectory : public ::testing::Test {
protected:
    TempDir dir;
    Attached archive;
    ScopedEnv env;
    std::vector<std::string> created;

    void TearDown() override {
        for (const std::string &path : created) rmdir(path.c_str());
    }

    void load_with_option(const std::optional<std::string> &option) {
        TestArchive a;
        a.entries.push_back(make_entry("f", 'x'));
        if (option) a.entries.push_back(make_entry("qnz-runtime-tmpdir " + *option, 'o'));
        archive.load(a, dir.file("app"), "");
    }

    void set_bases(const char *tmpdir, const char *temp, const char *tmp) {
        const char *values[] = {tmpdir, temp, tmp};
        for (int i = 0; i < 3; ++i) {
            if (values[i]) env.set(BASE_VARIABLES[i], values[i]);
            else env.unset(BASE_VARIABLES[i]);
        }
    }
};

TEST_F(ExtractionDirectory, IsMadeOnceUnderTheOptionsBase) {
    mkdir(dir.file("base").c_str(), 0755);
    load_with_option(dir.file("base"));
    ASSERT_EQ(extraction_dir_make(archive.status), 0);
    std::string first = archive.status->extraction_dir;
    created.push_back(first);
    EXPECT_EQ(archive.status->extraction_dir_ready, 1);
    EXPECT_TRUE(is_extraction_dir_under(first, dir.file("base"))) << first;
    EXPECT_EQ(extraction_dir_make(archive.status), 0);
    EXPECT_EQ(first, archive.status->extraction_dir);
}

TEST_F(ExtractionDirectory, OptionWithATrailingSlashGivesNoDoubledSlash) {
    mkdir(dir.file("base").c_str(), 0755);
    load_with_option(dir.file("base") + "/");
    ASSERT_EQ(extraction_dir_make(archive.status), 0);
    created.push_back(archive.status->extraction_dir);
    EXPECT_TRUE(is_extraction_dir_under(archive.status->extraction_dir, dir.file("base")))
        << archive.status->extraction_dir;
}

TEST_F(ExtractionDirectory, OptionIsTheOnlyCandidate) {
    load_with_option(dir.file("missing"));
    set_bases(dir.path().c_str(), nullptr, nullptr);
    testing::internal::CaptureStderr();
    EXPECT_EQ(extraction_dir_make(archive.status), -1);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Cannot create temporary directory!\n"), std::string::npos) << err;
    EXPECT_EQ(archive.status->extraction_dir_ready, 0);
}

TEST_F(ExtractionDirectory, WithoutTheOptionTheEnvironmentDecides) {
    std::string a = dir.file("a"), b = dir.file("b"), c = dir.file("c");
    for (const std::string &d : {a, b, c}) mkdir(d.c_str(), 0755);
    std::string missing = dir.file("missing");
    std::string too_long = "/" + std::string(4090, 'x');
    struct Case {
        const char *what;
        const char *tmpdir, *temp, *tmp;
        std::string expected_base;
    };
    const std::vector<Case> cases = {
        {"TMPDIR first", a.c_str(), b.c_str(), c.c_str(), a},
        {"missing TMPDIR, TEMP unset", missing.c_str(), nullptr, c.c_str(), c},
        {"empty TMPDIR is skipped", "", b.c_str(), nullptr, b},
        {"base too long for the template", too_long.c_str(), b.c_str(), nullptr, b},
        {"nothing usable set", missing.c_str(), "", nullptr, "/tmp"},
    };
    load_with_option(std::nullopt);
    for (const Case &test : cases) {
        SCOPED_TRACE(test.what);
        set_bases(test.tmpdir, test.temp, test.tmp);
        archive.status->extraction_dir_ready = 0;
        ASSERT_EQ(extraction_dir_make(archive.status), 0);
        created.push_back(archive.status->extraction_dir);
        EXPECT_TRUE(is_extraction_dir_under(archive.status->extraction_dir, test.expected_base))
            << archive.status->extraction_dir;
    }
}

// A directory made elsewhere (by the parent process, or by the main archive
// for a dependency archive) becomes the record's extraction and run
// directory; one that does not fit leaves the record as it was.
TEST(ExtractionDirUse, TakesAnExistingDirectoryOrLeavesTheRecordAlone) {
    ARCHIVE_STATUS *status = archive_status_create();
    ASSERT_NE(status, nullptr);
    std::strcpy(status->runtime_dir, "/home");
    std::string longest = "/" + std::string(QNZ_PATH_MAX - 2, 'd');
    EXPECT_FALSE(extraction_dir_use(status, (longest + "d").c_str()));
    EXPECT_FALSE(status->extraction_dir_ready);
    EXPECT_STREQ(status->runtime_dir, "/home");
    EXPECT_STREQ(status->extraction_dir, "");

    ASSERT_TRUE(extraction_dir_use(status, longest.c_str()));
    EXPECT_TRUE(status->extraction_dir_ready);
    EXPECT_EQ(std::string(status->extraction_dir), longest);
    EXPECT_EQ(std::string(status->runtime_dir), longest);

    extraction_dir_forget(status);
    EXPECT_FALSE(status->extraction_dir_ready);
    archive_status_destroy(status);
}

TEST(TempDirTry, NeverWritesPastTheBuffer) {
    struct Case {
        std::string base;
        std::optional<std::string> after;  // the buffer's text afterwards; nullopt: unchanged
    };
    std::string missing = "/nonexistent-quenza-base/";
    auto base_of_length = [&](std::size_t length, bool slash) {
        std::string base = missing + std::string(length - missing.size() - (slash ? 1 : 0), 'b');
        return slash ? base + "/" : base;
    };
    const std::vector<Case> cases = {
        {base_of_length(4084, false), base_of_length(4084, false) + "/_ZEBXXXXXX"},
        {base_of_length(4085, true), base_of_length(4085, true) + "_ZEBXXXXXX"},
        {base_of_length(4085, false), std::nullopt},
        {base_of_length(4095, false), std::nullopt},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.base.size());
        // On the heap and exactly 4096 bytes, so that the sanitizer sees any overrun.
        std::vector<char> buffer(4096, '\0');
        std::memcpy(buffer.data(), c.base.c_str(), c.base.size() + 1);
        EXPECT_FALSE(temp_dir_try(buffer.data()));
        // mkdtemp may leave its last attempt in place of the X's.
        std::string after = buffer.data();
        std::string expected = c.after.value_or(c.base);
        EXPECT_EQ(after.size(), expected.size());
        std::size_t fixed = c.after ? expected.size() - 6 : expected.size();
        EXPECT_TRUE(after.compare(0, fixed, expected, 0, fixed) == 0);
    }
}

class TreeRemoval : public ::testing::Test {
protected:
    TempDir dir;
    std::string tree = dir.file("tree");
    std::string kept = dir.file("kept");

    void SetUp() override {
        mkdir(tree.c_str(), 0700);
        mkdir(kept.c_str(), 0700);
        write_file(kept + "/precious", "keep me");
    }
};

TEST_F(TreeRemoval, RemovesEverythingWithoutFollowingLinks) {
    mkdir((tree + "/sub").c_str(), 0700);
    mkdir((tree + "/sub/.hidden-dir").c_str(), 0700);
    write_file(tree + "/.dotfile", "x");
    write_file(tree + "/..double-dot", "x");
    write_file(tree + "/sub/.hidden-dir/.f", "x");
    write_file(tree + "/sub/plain", "x", 0);
    symlink(kept.c_str(), (tree + "/link-to-dir").c_str());
    symlink((kept + "/precious").c_str(), (tree + "/sub/link-to-file").c_str());
    symlink("/nowhere", (tree + "/dangling").c_str());
    mkfifo((tree + "/fifo").c_str(), 0600);
    remove_directory_tree(tree.c_str());
    EXPECT_FALSE(exists(tree));
    EXPECT_EQ(read_file(kept + "/precious"), "keep me");
}

TEST_F(TreeRemoval, RemovesTreesDeeperThanAPathBuffer) {
    // About 6000 characters of path: more than any 4096-byte buffer holds.
    int fd = open(tree.c_str(), O_RDONLY | O_DIRECTORY);
    std::string component(60, 'd');
    for (int level = 0; level < 100 && fd >= 0; ++level) {
        mkdirat(fd, component.c_str(), 0700);
        int file = openat(fd, "file", O_WRONLY | O_CREAT, 0600);
        if (file >= 0) close(file);
        int next = openat(fd, component.c_str(), O_RDONLY | O_DIRECTORY);
        close(fd);
        fd = next;
    }
    ASSERT_GE(fd, 0);
    close(fd);
    remove_directory_tree((tree + "/").c_str());
    EXPECT_FALSE(exists(tree));
}

TEST_F(TreeRemoval, LeavesWhatItCannotListOrIsNotADirectory) {
    // The path itself being a link: neither the link's target nor its contents go.
    symlink(kept.c_str(), dir.file("link").c_str());
    remove_directory_tree(dir.file("link").c_str());
    EXPECT_TRUE(is_symlink(dir.file("link")));
    EXPECT_EQ(read_file(kept + "/precious"), "keep me");
    remove_directory_tree((kept + "/precious").c_str());
    remove_directory_tree(dir.file("missing").c_str());
    EXPECT_EQ(read_file(kept + "/precious"), "keep me");

    // A directory that cannot be listed stays with what is in it, and so does
    // everything above it; the rest goes. Root could list it, so the removal
    // runs without root's privileges.
    mkdir((tree + "/locked").c_str(), 0700);
    write_file(tree + "/locked/inside", "x");
    write_file(tree + "/loose", "x");
    for (const std::string &path : {tree, tree + "/locked", tree + "/locked/inside", tree + "/loose"})
        ASSERT_EQ(lchown(path.c_str(), 65534, 65534), 0);
    chmod(dir.path().c_str(), 0755);
    chmod((tree + "/locked").c_str(), 0300);  // writable and searchable, not listable
    ChildResult child = run_in_child([&] {
        if (drop_privileges() != 0) return 99;
        // Where a directory above the temporary one is closed to others (a
        // root of mode 0700), the unprivileged user reaches nothing.
        if (access(dir.path().c_str(), X_OK) != 0) return 98;
        remove_directory_tree(tree.c_str());
        return 0;
    });
    if (child.exit_code() == 98) GTEST_SKIP() << "uid 65534 cannot reach " << dir.path();
    ASSERT_EQ(child.exit_code(), 0) << "cannot drop privileges";
    EXPECT_FALSE(exists(tree + "/loose"));
    EXPECT_TRUE(exists(tree + "/locked/inside"));
    chmod((tree + "/locked").c_str(), 0700);
}

}  // namespace
