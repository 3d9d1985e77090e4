// Creating the private extraction directory and removing a tree again.

#include "archive/extraction_dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "archive/extraction.h"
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
           lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode) &&
           (info.st_mode & 07777) == 0700;
}

class ExtractionDirectory : public ::testing::Test {
   protected:
    TempDir dir;
    Attached archive;
    ScopedEnv env;
    std::vector<std::string> created;

    void TearDown() override {
        for (const std::string &path : created) remove_directory_tree(path.c_str());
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
            if (values[i])
                env.set(BASE_VARIABLES[i], values[i]);
            else
                env.unset(BASE_VARIABLES[i]);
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
    testing::internal::CaptureStderr();
    for (const Case &test : cases) {
        SCOPED_TRACE(test.what);
        set_bases(test.tmpdir, test.temp, test.tmp);
        archive.status->extraction_dir_ready = 0;
        ASSERT_EQ(extraction_dir_make(archive.status), 0);
        created.push_back(archive.status->extraction_dir);
        EXPECT_TRUE(is_extraction_dir_under(archive.status->extraction_dir, test.expected_base))
            << archive.status->extraction_dir;
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "no base here was unsafe";
}

/// Whether reading a directory on the file system of base moves its access
/// time forward (no noatime mount), so that a test can tell a read from none.
bool reads_show_in_access_time(const std::string &base) {
    std::string probe = base + "/atime-probe";
    mkdir(probe.c_str(), 0700);
    const struct timespec old_times[2] = {{1000000000, 0}, {0, UTIME_OMIT}};
    utimensat(AT_FDCWD, probe.c_str(), old_times, 0);
    if (DIR *listing = opendir(probe.c_str())) {
        while (readdir(listing) != nullptr) {
        }
        closedir(listing);
    }
    struct stat info;
    bool moved = stat(probe.c_str(), &info) == 0 && info.st_atim.tv_sec != 1000000000;
    rmdir(probe.c_str());
    return moved;
}

// The sweep after the start reads the base only when the base's link count
// says it holds a directory other than this start's own: a TMPDIR crowded
// with files costs no read, and a stale directory is still found.
TEST_F(ExtractionDirectory, SweepReadsTheBaseOnlyWhenItHoldsAnotherDirectory) {
    if (!reads_show_in_access_time(dir.path()))
        GTEST_SKIP() << "the file system of " << dir.path() << " keeps no access times";
    struct Case {
        const char *what;
        bool with_stale, with_other_dir;
        bool read;
        std::size_t removed;
    };
    const std::vector<Case> cases = {
        {"files only", false, false, false, 0},
        {"files and a stale extraction directory", true, false, true, 1},
        {"files and a directory of another program", false, true, true, 0},
    };
    int number = 0;
    for (const Case &test : cases) {
        SCOPED_TRACE(test.what);
        std::string base = dir.file("base" + std::to_string(number++));
        mkdir(base.c_str(), 0700);
        for (int i = 0; i < 50; ++i) write_file(base + "/file" + std::to_string(i), "");
        std::string stale = base + "/_ZEBstale1";
        if (test.with_stale) {
            mkdir(stale.c_str(), 0700);
            write_file(stale + "/" + LOCK_FILE_NAME, "");
        }
        if (test.with_other_dir) mkdir((base + "/other").c_str(), 0700);
        const struct timespec old_times[2] = {{1000000000, 0}, {0, UTIME_OMIT}};
        ASSERT_EQ(utimensat(AT_FDCWD, base.c_str(), old_times, 0), 0);
        load_with_option(base);
        ASSERT_EQ(extraction_dir_make(archive.status), 0);
        created.push_back(archive.status->extraction_dir);

        EXPECT_EQ(extraction_dirs_sweep(), test.removed);
        struct stat info;
        ASSERT_EQ(stat(base.c_str(), &info), 0);
        EXPECT_EQ(info.st_atim.tv_sec != 1000000000, test.read);
        EXPECT_EQ(exists(stale), false);
        EXPECT_TRUE(exists(base + "/file49"));
    }
}

// The descriptor kept for a made directory serves only while the record names
// it: a directory taken by name afterwards (an extraction cache's) receives
// the entries, and removal still finds the made one.
TEST_F(ExtractionDirectory, EntriesFollowTheDirectoryTheRecordNames) {
    mkdir(dir.file("base").c_str(), 0700);
    mkdir(dir.file("taken").c_str(), 0700);
    TestArchive a;
    a.entries.push_back(make_entry("sub/f", 'x', "content"));
    a.entries.push_back(make_entry("qnz-runtime-tmpdir " + dir.file("base"), 'o'));
    archive.load(a, dir.file("app"), "");
    ASSERT_EQ(extraction_dir_make(archive.status), 0);
    std::string made = archive.status->extraction_dir;
    ASSERT_TRUE(extraction_dir_use(archive.status, dir.file("taken").c_str()));
    ASSERT_EQ(archive_extract_entry(archive.status, archive.entry("sub/f")), 0);
    EXPECT_EQ(read_file(dir.file("taken/sub/f")), "content");
    EXPECT_FALSE(exists(made + "/sub"));
    extraction_dir_remove(archive.status, made.c_str());
    EXPECT_FALSE(exists(made));
    EXPECT_TRUE(exists(dir.file("taken/sub/f")));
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

    archive_status_forget_extraction_dir(status);
    EXPECT_FALSE(status->extraction_dir_ready);
    archive_status_destroy(status);
}

// A base near the length limit: the directory fits up to 4084 characters of
// base (4085 with its own trailing slash); a longer one is refused before
// anything is made, and the buffer keeps its text.
TEST_F(ExtractionDirectory, BaseTooLongForTheTemplateIsRefusedWithoutOverrun) {
    // Real directories of the exact lengths, made one level at a time.
    std::string base = dir.path();
    while (base.size() < 4085 - 201) {
        base += "/" + std::string(200, 'b');
        ASSERT_EQ(mkdir(base.c_str(), 0700), 0) << base.size();
    }
    std::string fits = base + "/" + std::string(4084 - base.size() - 1, 'f');
    std::string too_long = base + "/" + std::string(4085 - base.size() - 1, 'l');
    ASSERT_EQ(mkdir(fits.c_str(), 0700), 0);
    ASSERT_EQ(mkdir(too_long.c_str(), 0700), 0);
    struct Case {
        std::string base;
        bool made;
    };
    const std::vector<Case> cases = {
        {fits, true}, {fits + "/", true}, {too_long, false}, {too_long + "/", false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.base.size());
        // On the heap and exactly 4096 bytes, so that the sanitizer sees any overrun.
        std::vector<char> buffer(4096, '\0');
        std::memcpy(buffer.data(), c.base.c_str(), c.base.size() + 1);
        PRIVATE_DIR made;
        DIR_REFUSAL refusal;
        EXPECT_EQ(temp_dir_try(buffer.data(), &made, &refusal), c.made);
        std::string after = buffer.data();
        if (c.made) {
            std::string stripped =
                c.base.back() == '/' ? c.base.substr(0, c.base.size() - 1) : c.base;
            EXPECT_TRUE(is_extraction_dir_under(after, stripped)) << after;
            EXPECT_EQ(after.size(), 4095u);
            private_dir_close(&made);
            remove_directory_tree(after.c_str());
        } else {
            EXPECT_EQ(after, c.base);
            EXPECT_EQ(refusal.error, ENAMETOOLONG);
            EXPECT_EQ(entries_of(too_long).size(), 0u);
        }
    }
}

// Whoever can write to the base or to a directory above it could rename the
// fresh directory while it is filled and put their own in its place; such a
// base is refused, and the message names the directory at fault and why.
TEST_F(ExtractionDirectory, BaseThatAnotherUserCouldChangeIsRefused) {
    std::string good = dir.file("good");
    struct Case {
        const char *what;
        std::string base;  // made with mode and owner below
        unsigned mode;
        uid_t owner;
        std::string at_fault;  // "" when the base is accepted
        const char *cause;
    };
    std::string open_parent = dir.file("open");
    mkdir(open_parent.c_str(), 0777);
    chmod(open_parent.c_str(), 0777);
    const std::vector<Case> cases = {
        {"own, private", dir.file("own"), 0700, 0, "", ""},
        {"sticky and writable by all, like /tmp", dir.file("sticky"), 01777, 0, "", ""},
        {"another user's", dir.file("theirs"), 0755, 65534, dir.file("theirs"),
         "is owned by another user"},
        {"another user's, sticky", dir.file("theirs-sticky"), 01777, 65534,
         dir.file("theirs-sticky"), "is owned by another user"},
        {"root's, writable by all, not sticky", dir.file("open-base"), 0777, 0,
         dir.file("open-base"), "is writable by other users and not sticky"},
        {"writable by the group", dir.file("group"), 0770, 0, dir.file("group"),
         "is writable by other users and not sticky"},
        {"own, under a directory writable by all", open_parent + "/inner", 0700, 0, open_parent,
         "is writable by other users and not sticky"},
    };
    load_with_option(std::nullopt);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(mkdir(c.base.c_str(), 0700), 0);
        ASSERT_EQ(chmod(c.base.c_str(), c.mode), 0);
        ASSERT_EQ(chown(c.base.c_str(), c.owner, c.owner), 0);
        load_with_option(c.base);
        testing::internal::CaptureStderr();
        int result = extraction_dir_make(archive.status);
        std::string err = testing::internal::GetCapturedStderr();
        if (c.at_fault.empty()) {
            ASSERT_EQ(result, 0) << err;
            EXPECT_TRUE(is_extraction_dir_under(archive.status->extraction_dir, c.base));
            extraction_dir_remove(archive.status, archive.status->extraction_dir);
            EXPECT_EQ(entries_of(c.base).size(), 0u);
            continue;
        }
        EXPECT_EQ(result, -1);
        std::string line = c.at_fault == c.base ? c.base + ": " + c.cause
                                                : c.base + ": " + c.at_fault + " " + c.cause;
        EXPECT_NE(err.find("Cannot create temporary directory!\n"), std::string::npos) << err;
        EXPECT_NE(err.find("  " + line + "\n"), std::string::npos) << err;
        EXPECT_EQ(entries_of(c.base).size(), 0u) << "nothing is made in a refused base";
    }
}

// Without the option a refused TMPDIR is passed over for the next candidate,
// with a warning, so that the user learns why their choice was not used.
TEST_F(ExtractionDirectory, RefusedEnvironmentBaseIsSkippedWithAWarning) {
    std::string theirs = dir.file("theirs"), mine = dir.file("mine");
    mkdir(theirs.c_str(), 0755);
    ASSERT_EQ(chown(theirs.c_str(), 65534, 65534), 0);
    mkdir(mine.c_str(), 0700);
    load_with_option(std::nullopt);
    set_bases(theirs.c_str(), dir.file("missing").c_str(), mine.c_str());
    testing::internal::CaptureStderr();
    ASSERT_EQ(extraction_dir_make(archive.status), 0);
    std::string err = testing::internal::GetCapturedStderr();
    created.push_back(archive.status->extraction_dir);
    EXPECT_TRUE(is_extraction_dir_under(archive.status->extraction_dir, mine));
    EXPECT_NE(err.find("WARNING: temporary directory not made under " + theirs +
                       ": is owned by another user\n"),
              std::string::npos)
        << err;
    EXPECT_EQ(err.find("missing"), std::string::npos) << "a missing base is passed over silently";
}

// The whole list when nothing works: each candidate with its cause.
TEST_F(ExtractionDirectory, FailureNamesEveryBaseTriedAndWhy) {
    std::string file = dir.file("a-file");
    write_file(file, "x");
    load_with_option(std::nullopt);
    set_bases(dir.file("missing").c_str(), file.c_str(), nullptr);
    // The fixed bases still work here, so only the option's single candidate
    // can show the whole failure; the environment's are checked one by one.
    for (const auto &[base, cause] : std::vector<std::pair<std::string, std::string>>{
             {dir.file("missing"), "No such file or directory"},
             {file, "Not a directory"},
         }) {
        load_with_option(base);
        testing::internal::CaptureStderr();
        EXPECT_EQ(extraction_dir_make(archive.status), -1);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("Cannot create temporary directory!\n"), std::string::npos) << err;
        EXPECT_NE(err.find("]   " + base + ": " + cause + "\n"), std::string::npos) << err;
    }
}

// A relative base gives an absolute directory, so that the application can
// change its working directory and still find its files.
TEST_F(ExtractionDirectory, RelativeBaseGivesAnAbsoluteDirectory) {
    mkdir(dir.file("rel").c_str(), 0700);
    mkdir(dir.file("rel/tmp").c_str(), 0700);
    for (const char *relative : {"tmp", "./tmp/", "../rel/tmp"}) {
        SCOPED_TRACE(relative);
        ChildResult child = run_in_child([&] {
            if (chdir(dir.file("rel").c_str()) != 0) return 98;
            ScopedEnv child_env;
            child_env.set("TMPDIR", relative);
            load_with_option(std::nullopt);
            if (extraction_dir_make(archive.status) != 0) return 97;
            child_say(archive.status->extraction_dir);
            extraction_dir_remove(archive.status, archive.status->extraction_dir);
            return 0;
        });
        ASSERT_EQ(child.exit_code(), 0) << child.err;
        EXPECT_TRUE(child.out.rfind(dir.file("rel/tmp/_ZEB"), 0) == 0) << child.out;
        EXPECT_EQ(entries_of(dir.file("rel/tmp")).size(), 0u);
    }
}

// In an accepted base no other user can take the directory's name: the test
// tries as uid 65534 what the attacker would do while the files are written.
TEST_F(ExtractionDirectory, NoOtherUserCanSwapADirectoryMadeInAnAcceptedBase) {
    std::string base = dir.file("shared");
    mkdir(base.c_str(), 0700);
    chmod(base.c_str(), 01777);
    chmod(dir.path().c_str(), 0755);
    load_with_option(base);
    ASSERT_EQ(extraction_dir_make(archive.status), 0);
    std::string made = archive.status->extraction_dir;
    created.push_back(made);
    ChildResult child = run_in_child([&] {
        if (drop_privileges() != 0) return 99;
        std::string decoy = base + "/decoy";
        if (mkdir(decoy.c_str(), 0777) != 0) return 98;
        if (rename(made.c_str(), (base + "/moved").c_str()) == 0) return 1;
        if (rename(decoy.c_str(), made.c_str()) == 0) return 2;
        if (rmdir(made.c_str()) == 0) return 3;
        return 0;
    });
    if (child.exit_code() == 99) GTEST_SKIP() << "cannot drop privileges to uid 65534";
    EXPECT_EQ(child.exit_code(), 0)
        << "the other user changed the directory (step " << child.exit_code() << ")";
    struct stat info;
    ASSERT_EQ(lstat(made.c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, 0u);
    EXPECT_EQ(info.st_mode & 07777, 0700u);
    rmdir((base + "/decoy").c_str());
    extraction_dir_remove(archive.status, archive.status->extraction_dir);
    created.clear();
}

// The child runs only from a directory a parent of this user made: it checks
// the name it is handed as the parent checked the base, and the directory
// itself as private to this user.
TEST_F(ExtractionDirectory, ChildAdoptsOnlyAPrivateDirectoryOfThisUser) {
    std::string open_parent = dir.file("open");
    mkdir(open_parent.c_str(), 0777);
    chmod(open_parent.c_str(), 0777);
    struct Case {
        const char *what;
        std::string path;
        unsigned mode;
        uid_t owner;
        bool adopted;
    };
    const std::vector<Case> cases = {
        {"own, 0700", dir.file("mine"), 0700, 0, true},
        {"own, open to others", dir.file("readable"), 0755, 0, false},
        {"another user's", dir.file("theirs"), 0700, 65534, false},
        {"under a directory writable by all", open_parent + "/inner", 0700, 0, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(mkdir(c.path.c_str(), 0700), 0);
        chmod(c.path.c_str(), c.mode);
        ASSERT_EQ(chown(c.path.c_str(), c.owner, c.owner), 0);
        ARCHIVE_STATUS *status = archive_status_create();
        testing::internal::CaptureStderr();
        int result = extraction_dir_adopt(status, c.path.c_str());
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(result, c.adopted ? 0 : -1) << err;
        EXPECT_EQ(status->extraction_dir_ready, c.adopted);
        if (c.adopted) {
            EXPECT_EQ(std::string(status->runtime_dir), c.path);
            EXPECT_EQ(err, "");
        } else {
            EXPECT_NE(err.find("LOADER: refusing to run from " + c.path + ": "), std::string::npos)
                << err;
        }
        archive_status_destroy(status);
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
    for (const std::string &path :
         {tree, tree + "/locked", tree + "/locked/inside", tree + "/loose"})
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
