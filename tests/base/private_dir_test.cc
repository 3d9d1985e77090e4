// Private directories: made 0700 with a held lock, and removed by a later
// process only when the lock tells that their maker is gone.

#include "base/private_dir.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "support/archive_builder.h"
#include "support/run_in_child.h"

namespace {

using qnz_test::ChildResult;
using qnz_test::exists;
using qnz_test::run_in_child;
using qnz_test::TempDir;
using qnz_test::write_file;

TEST(PrivateDir, IsMade0700AndLockedWhateverTheUmask) {
    TempDir dir;
    int base = open(dir.path().c_str(), O_PATH | O_DIRECTORY);
    // This mask strips all permission bits from newly created files, so the 0700 found below
    // cannot come from the mode given to mkdir alone.
    mode_t saved = umask(0777);
    // A writable array, because private_dir_create puts the chosen name in place of the X's; the
    // lock path below is built from it.
    char name[] = "_ZEBXXXXXX";
    PRIVATE_DIR made;
    ASSERT_TRUE(private_dir_create(base, name, &made));
    umask(saved);
    EXPECT_TRUE(private_dir_name_matches(name, "_ZEB")) << name;
    struct stat info;
    ASSERT_EQ(fstat(made.fd, &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0700u);
    // Another process cannot take the lock while this one holds it.
    std::string lock = dir.file(std::string(name) + "/" + LOCK_FILE_NAME);
    // A flock lock belongs to the open file description, so the child opens the file anew. Through
    // an inherited descriptor it would share the parent's lock and the attempt would succeed. Exit
    // code 0 needs both a working open and a refused lock.
    ChildResult child = run_in_child([&] {
        int fd = open(lock.c_str(), O_RDWR);
        return fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) != 0 ? 0 : 1;
    });
    EXPECT_EQ(child.exit_code(), 0) << "the lock was not held";
    private_dir_close(&made);
    EXPECT_EQ(made.fd, -1);
    close(base);
}

TEST(PrivateDir, NamesMatchOnlyTheTemplate) {
    struct Case {
        const char *name;
        bool matches;
    } cases[] = {{"_ZEBabc123", true},   {"_ZEBABCDEF", true},  {"_ZEBabc12", false},
                 {"_ZEBabc1234", false}, {"_ZEBab-c12", false}, {"_ZEBab.c12", false},
                 {"xZEBabc123", false},  {"_ZEB", false}};
    for (const Case &c : cases)
        EXPECT_EQ(private_dir_name_matches(c.name, "_ZEB"), c.matches) << c.name;
}

// Only what a dead run of this user left is removed: a directory of the
// template whose lock file exists and can be taken.
TEST(StaleDirs, OnlyDirectoriesOfAGoneOwnerAreRemoved) {
    TempDir dir;
    int base = open(dir.path().c_str(), O_PATH | O_DIRECTORY);
    auto make = [&](const std::string &name, bool with_lock) {
        std::string path = dir.file(name);
        mkdir(path.c_str(), 0700);
        write_file(path + "/payload", "x");
        mkdir((path + "/sub").c_str(), 0700);
        if (with_lock) write_file(path + "/" + LOCK_FILE_NAME, "");
        return path;
    };
    std::string outside = dir.file("outside");
    mkdir(outside.c_str(), 0700);
    write_file(outside + "/precious", "keep");

    struct Case {
        const char *what;
        std::string path;
        bool removed;
    };
    // A live directory: its lock is held by a process that stays until the
    // cleaning is over.
    std::string live = make("_ZEBlive01", true);
    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    pid_t holder = fork();
    if (holder == 0) {
        int fd = open((live + "/" + LOCK_FILE_NAME).c_str(), O_RDWR);
        flock(fd, LOCK_EX);
        char byte = 0;
        if (write(pipe_fds[1], &byte, 1) != 1) _exit(1);
        pause();
        _exit(0);
    }
    char byte;
    ASSERT_EQ(read(pipe_fds[0], &byte, 1), 1);

    std::string theirs = make("_ZEBtheirs", true);
    ASSERT_EQ(chown(theirs.c_str(), 65534, 65534), 0);
    std::string link = dir.file("_ZEBlinked");
    ASSERT_EQ(symlink(outside.c_str(), link.c_str()), 0);
    std::string file = dir.file("_ZEBafile0");
    write_file(file, "x");
    std::string fifo_lock = make("_ZEBfifo01", false);
    ASSERT_EQ(mkfifo((fifo_lock + "/" + LOCK_FILE_NAME).c_str(), 0600), 0);
    std::string linked_lock = make("_ZEBlinkl0", false);
    write_file(outside + "/a-lock", "");
    ASSERT_EQ(symlink((outside + "/a-lock").c_str(), (linked_lock + "/" + LOCK_FILE_NAME).c_str()),
              0);
    const std::vector<Case> cases = {
        {"gone owner", make("_ZEBstale1", true), true},
        {"gone owner, deep", make("_ZEBstale2", true), true},
        {"live owner", live, false},
        {"no lock file (being made, or an older version's)", make("_ZEBnolock", false), false},
        {"another user's", theirs, false},
        {"name off the template", make("_ZEBstale", true), false},
        {"other prefix", make("_MEIstale1", true), false},
        {"a link with a matching name", link, false},
        {"a file with a matching name", file, false},
        {"lock file a FIFO", fifo_lock, false},
        {"lock file a link", linked_lock, false},
    };
    ASSERT_EQ(symlink(outside.c_str(), (dir.file("_ZEBstale2") + "/sub/link").c_str()), 0);

    private_dirs_remove_stale(base, "_ZEB");
    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);
    for (const Case &c : cases) EXPECT_EQ(exists(c.path), !c.removed) << c.what;
    EXPECT_TRUE(exists(outside + "/precious"));
    EXPECT_TRUE(exists(outside + "/a-lock"));
    close(base);
}

// A sweep examines at most the given number of matching names, so that a
// crowded base costs each start a bounded amount; names off the template
// do not count, and what one sweep leaves the next one removes.
TEST(StaleDirs, ASweepExaminesAtMostItsLimitAndTheNextGoesOn) {
    TempDir dir;
    int base = open(dir.path().c_str(), O_PATH | O_DIRECTORY);
    for (int i = 0; i < 40; ++i) write_file(dir.file("unrelated" + std::to_string(i)), "");
    for (int i = 0; i < 10; ++i) {
        std::string path = dir.file("_ZEBstal" + std::string(1, 'a' + i) + "0");
        mkdir(path.c_str(), 0700);
        write_file(path + "/" + LOCK_FILE_NAME, "");
    }
    auto stale_left = [&] {
        int count = 0;
        for (int i = 0; i < 10; ++i)
            count += exists(dir.file("_ZEBstal" + std::string(1, 'a' + i) + "0")) ? 1 : 0;
        return count;
    };
    EXPECT_EQ(private_dirs_remove_stale(base, "_ZEB", 4), 4u);
    EXPECT_EQ(stale_left(), 6);
    EXPECT_EQ(private_dirs_remove_stale(base, "_ZEB", 4), 4u);
    EXPECT_EQ(private_dirs_remove_stale(base, "_ZEB", 4), 2u);
    EXPECT_EQ(stale_left(), 0);
    EXPECT_TRUE(exists(dir.file("unrelated39")));
    close(base);
}

}  // namespace
