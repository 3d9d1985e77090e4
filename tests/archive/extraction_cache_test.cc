// The per-user extraction cache: published whole or not at all, shared by
// concurrent first starts, re-made when its stamp is damaged, refused when
// it is not the user's own, and cleaned of older entries.

#include "archive/extraction_cache.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "archive/extraction_dir.h"
#include "archive/format_names.h"
#include "support/scoped_env.h"
#include "unpack_test_support.h"

using namespace qnz_test;
using namespace unpack_test;

namespace {

// Exercises extraction_cache_take through whole starts of a small application. load packs the
// archive and attaches it with run as its extraction directory; take then plays one start, and on
// CACHE_READY the status names the cache directory instead. Between starts the tests damage, lock
// or remove entries and check what stands under base afterwards. Starts that must die, race,
// change user or alter the environment go through child processes, so the test process keeps its
// own state.
const char DIGEST_1[] = "0123456789abcdef0123456789abcdef";
const char DIGEST_2[] = "fedcba9876543210fedcba9876543210";

// A directory that cannot be opened gives an empty set, like an empty one. Names with a leading
// dot are kept, so leftover temporary directories are noticed.
std::set<std::string> names_in(const std::string &directory) {
    std::set<std::string> names;
    if (DIR *listing = opendir(directory.c_str())) {
        while (dirent *item = readdir(listing))
            if (std::string(item->d_name) != "." && std::string(item->d_name) != "..")
                names.insert(item->d_name);
        closedir(listing);
    }
    return names;
}

class ExtractionCache : public ::testing::Test {
   protected:
    TempDir dir;
    ScopedEnv env;
    std::string xdg = dir.file("xdg");
    std::string base = xdg + "/quenza/apps";
    Attached archive;

    void SetUp() override {
        mkdir(xdg.c_str(), 0700);
        env.set("XDG_CACHE_HOME", xdg);
    }

    /// Attaches an application "app" whose archive asks for the cache with
    /// digest (none: no option), holding a few files.
    void load(const char *digest, const std::string &payload = "version 1") {
        TestArchive a;
        if (digest)
            a.entries.push_back(make_entry(std::string("qnz-onefile-cache ") + digest, 'o'));
        a.entries.push_back(make_entry("lib/libfake.so", 'b', std::string(300000, 'l'), true));
        a.entries.push_back(make_entry("data/payload.txt", 'x', payload, true));
        a.entries.push_back(make_entry("data/link", 'n', "payload.txt"));
        a.entries.push_back(make_entry("main", 's', "code"));
        archive.load(a, dir.file("app"), dir.file("run"));
    }

    // app is the file name of the archive that load writes; the digest is what tells versions
    // apart.
    std::string entry_path(const char *digest) const { return base + "/app-" + digest; }

    // Plays one start with no status sink. The messages are caught even if err is null, and then
    // dropped. A take that succeeds changes the extraction directory in archive.status, so a
    // further start in the same process begins with load.
    CACHE_USE take(std::string *err = nullptr) {
        testing::internal::CaptureStderr();
        CACHE_USE use = extraction_cache_take(archive.status, nullptr);
        std::string printed = testing::internal::GetCapturedStderr();
        if (err) *err = printed;
        return use;
    }
};

TEST_F(ExtractionCache, WithoutTheOptionNothingIsMade) {
    load(nullptr);
    EXPECT_EQ(take(), CACHE_NOT_WANTED);
    EXPECT_EQ(std::string(archive.status->extraction_dir), dir.file("run"));
    EXPECT_TRUE(names_in(xdg).empty());
}

TEST_F(ExtractionCache, FirstStartPublishesAndLaterStartsRunFromTheCache) {
    load(DIGEST_1);
    EXPECT_EQ(take(), CACHE_READY);
    std::string cached = entry_path(DIGEST_1);
    EXPECT_EQ(std::string(archive.status->extraction_dir), cached);
    EXPECT_EQ(std::string(archive.status->runtime_dir), cached);
    EXPECT_EQ(read_file(cached + "/data/payload.txt"), "version 1");
    EXPECT_EQ(mode_of(cached + "/lib/libfake.so"), 0700u);
    EXPECT_EQ(link_target(cached + "/data/link"), "payload.txt");
    EXPECT_EQ(mode_of(cached), 0700u);
    EXPECT_EQ(mode_of(base), 0700u);
    EXPECT_EQ(names_in(base), std::set<std::string>{"app-" + std::string(DIGEST_1)});
    EXPECT_TRUE(exists(cached + "/" + CACHE_STAMP_NAME));

    // A later start checks the stamp and each file's type and size only: a
    // file changed in the cache to the same size stays changed, nothing is
    // unpacked again.
    write_file(cached + "/data/payload.txt", "changed 1", 0600);
    // The file now holds nine bytes, just as version 1 did, so this start finds nothing amiss in
    // its size.
    load(DIGEST_1);
    std::string err;
    EXPECT_EQ(take(&err), CACHE_READY);
    EXPECT_EQ(read_file(cached + "/data/payload.txt"), "changed 1");
    EXPECT_EQ(err, "");
}

// Each case makes three starts: the first publishes, the second meets the damage and must say so
// once, the third must find the new entry whole and say nothing.
TEST_F(ExtractionCache, DamagedFilesAreUnpackedAgainBesideTheDamagedEntry) {
    struct Case {
        const char *label;
        std::function<void(const std::string &)> damage;
        const char *described;
        bool in_use;  // a start still runs from the damaged entry
    };
    const std::vector<Case> cases = {
        {"truncated library",
         [](const std::string &cached) { truncate((cached + "/lib/libfake.so").c_str(), 4096); },
         "(lib/libfake.so: 4096 bytes instead of 300000)", false},
        {"removed directory",
         [](const std::string &cached) { remove_directory_tree((cached + "/data").c_str()); },
         "(data/payload.txt: missing)", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        load(DIGEST_1);
        ASSERT_EQ(take(), CACHE_READY);
        std::string cached = entry_path(DIGEST_1);
        c.damage(cached);
        int in_use = open(cached.c_str(), O_RDONLY | O_DIRECTORY);
        // An flock belongs to the open file, not to the process, so this descriptor stands for
        // another start even within the test. LOCK_UN without a lock does nothing and succeeds,
        // which lets both cases share the line.
        ASSERT_EQ(flock(in_use, c.in_use ? LOCK_SH : LOCK_UN), 0);
        load(DIGEST_1);
        std::string err;
        EXPECT_EQ(take(&err), CACHE_READY);
        std::string said = "] WARNING: the extraction cache entry " + cached + " was damaged " +
                           c.described + "; unpacking it again\n";
        // The text ahead of the first ] is left out of the comparison; the rest must match to the
        // end, so a second message would fail.
        EXPECT_EQ(err.substr(err.find(']')), said);
        // cached is the same path as before, so the new entry has taken the damaged one's place. A
        // damaged directory still in use survives under another name, which makes two names in the
        // count below.
        EXPECT_EQ(read_file(cached + "/data/payload.txt"), "version 1");
        EXPECT_EQ(read_file(cached + "/lib/libfake.so"), std::string(300000, 'l'));
        // The damaged entry goes at once unless it is in use.
        EXPECT_EQ(names_in(base).size(), c.in_use ? 2u : 1u);
        close(in_use);

        load(DIGEST_1);
        EXPECT_EQ(take(&err), CACHE_READY);
        EXPECT_EQ(err, "");
        remove_directory_tree(base.c_str());
    }
}

TEST_F(ExtractionCache, DamagedOrMissingStampUnpacksAgain) {
    for (const char *damage : {"truncated", "other text", "missing"}) {
        SCOPED_TRACE(damage);
        load(DIGEST_1);
        ASSERT_EQ(take(), CACHE_READY);
        std::string cached = entry_path(DIGEST_1);
        std::string stamp = cached + "/" + CACHE_STAMP_NAME;
        std::string text = read_file(stamp);
        if (std::string(damage) == "missing")
            unlink(stamp.c_str());
        else
            write_file(
                stamp,
                std::string(damage) == "truncated" ? text.substr(0, text.size() / 2) : "other\n",
                0600);
        // So far the stamp alone is damaged; this altered file shows whether the contents are
        // unpacked again or just the stamp is written anew.
        write_file(cached + "/data/payload.txt", "half written", 0600);
        load(DIGEST_1);
        EXPECT_EQ(take(), CACHE_READY);
        EXPECT_EQ(read_file(cached + "/data/payload.txt"), "version 1");
        EXPECT_EQ(read_file(stamp), text);
        EXPECT_EQ(names_in(base), std::set<std::string>{"app-" + std::string(DIGEST_1)});
    }
}

TEST_F(ExtractionCache, InterruptedFirstStartLeavesNoDirectoryInUse) {
    load(DIGEST_1);
    // The start is killed while it unpacks: after the first file is shown.
    ChildResult killed = run_in_child([&] {
        // SIGKILL cannot be caught, so no cleanup runs in the child and the temporary directory
        // stays as it was at the first message.
        STATUS_SINK die{[](void *, const char *) { raise(SIGKILL); }, nullptr};
        extraction_cache_take(archive.status, &die);
        return 0;
    });
    // The child changed only its own copy of archive.status, so this process still stands before
    // its first start and needs no new load.
    ASSERT_EQ(killed.term_signal(), SIGKILL);
    EXPECT_FALSE(exists(entry_path(DIGEST_1)));
    ASSERT_EQ(names_in(base).size(), 1u);  // the abandoned temporary directory
    // Searching backwards from position 0 tests for a prefix. The leading dot keeps the unfinished
    // directory apart from published names, which begin with app-.
    EXPECT_EQ(names_in(base).begin()->rfind(".app-", 0), 0u);

    // The next start unpacks anew and removes what was abandoned.
    EXPECT_EQ(take(), CACHE_READY);
    EXPECT_EQ(read_file(entry_path(DIGEST_1) + "/data/payload.txt"), "version 1");
    EXPECT_EQ(names_in(base), std::set<std::string>{"app-" + std::string(DIGEST_1)});
}

TEST_F(ExtractionCache, ConcurrentFirstStartsAllRunFromOneDirectory) {
    load(DIGEST_1);
    std::vector<pid_t> starts;
    int go[2];
    ASSERT_EQ(pipe(go), 0);
    for (int i = 0; i < 8; ++i) {
        pid_t pid = fork();
        if (pid == 0) {
            char byte;
            // read returns 0 only when the last write end is closed, so each child has to give up
            // its own copy here; otherwise it would wait for itself.
            close(go[1]);
            if (read(go[0], &byte, 1) != 0) _exit(3);  // all start when the pipe closes
            CACHE_USE use = extraction_cache_take(archive.status, nullptr);
            bool right = use == CACHE_READY &&
                         std::string(archive.status->extraction_dir) == entry_path(DIGEST_1) &&
                         read_file(entry_path(DIGEST_1) + "/data/payload.txt") == "version 1";
            // _exit skips the exit handlers and unflushed buffers inherited from the test process.
            _exit(right ? 0 : 1);
        }
        starts.push_back(pid);
    }
    close(go[0]);
    close(go[1]);
    for (pid_t pid : starts) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    EXPECT_EQ(names_in(base), std::set<std::string>{"app-" + std::string(DIGEST_1)});
    EXPECT_EQ(read_file(entry_path(DIGEST_1) + "/data/payload.txt"), "version 1");
}

TEST_F(ExtractionCache, NewVersionRemovesOlderEntriesNotInUse) {
    load(DIGEST_1);
    ASSERT_EQ(take(), CACHE_READY);
    // Both names resemble an older entry of app: one shares the prefix app- but has more than a
    // digest after it, the other lacks the dash in its place. Nothing here locks them, so it is
    // the name that must spare them.
    mkdir((base + "/app-extra-" + DIGEST_1).c_str(), 0700);  // another application's
    mkdir((base + "/appx-" + std::string(DIGEST_1)).c_str(), 0700);
    load(DIGEST_2, "version 2");
    ASSERT_EQ(take(), CACHE_READY);
    EXPECT_EQ(read_file(entry_path(DIGEST_2) + "/data/payload.txt"), "version 2");
    EXPECT_EQ(names_in(base), (std::set<std::string>{"app-" + std::string(DIGEST_2),
                                                     "app-extra-" + std::string(DIGEST_1),
                                                     "appx-" + std::string(DIGEST_1)}));

    // An entry some start still runs from (it holds a shared lock) stays.
    load(DIGEST_1);
    ASSERT_EQ(take(), CACHE_READY);
    int in_use = open(entry_path(DIGEST_1).c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(in_use, 0);
    ASSERT_EQ(flock(in_use, LOCK_SH), 0);
    load(DIGEST_2, "version 2");
    rmdir(entry_path(DIGEST_2).c_str());
    // Makes sure the take below has to publish version 2 anew and does not just find it.
    remove_directory_tree(entry_path(DIGEST_2).c_str());
    ASSERT_EQ(take(), CACHE_READY);
    EXPECT_TRUE(exists(entry_path(DIGEST_1)));
    close(in_use);
}

// A restart in place keeps the cache directory's lock through the exec: the
// descriptor taken loses close-on-exec and the marker names it. With nothing
// taken there is nothing to hand over, which is reported.
TEST_F(ExtractionCache, HandOverPassesTheTakenLockAcrossExec) {
    load(DIGEST_1);
    // Runs in a child, because the hand-over alters the environment and descriptor flags. Each
    // exit code from 1 to 7 names the step that failed.
    ChildResult child = run_in_child([&] {
        // This call comes before any take, so it must fail, leave the marker unset and print the
        // message looked for at the end.
        if (extraction_cache_hand_over() != -1) return 1;
        if (getenv(ENV_CACHE_LOCK_FD) != nullptr) return 2;
        if (extraction_cache_take(archive.status, nullptr) != CACHE_READY) return 3;
        if (extraction_cache_hand_over() != 0) return 4;
        const char *named = getenv(ENV_CACHE_LOCK_FD);
        int fd = named != nullptr ? atoi(named) : -1;
        int flags = fd >= 0 ? fcntl(fd, F_GETFD) : -1;
        if (flags < 0 || (flags & FD_CLOEXEC) != 0) return 5;
        // The descriptor handed over is the entry's, which its shared lock
        // keeps from being taken exclusively.
        struct stat handed, entry;
        if (fstat(fd, &handed) != 0 || stat(entry_path(DIGEST_1).c_str(), &entry) != 0 ||
            handed.st_ino != entry.st_ino)
            return 6;
        // Opened separately, this descriptor has a lock state of its own, so the exclusive request
        // collides with the lock held through fd although both are in one process. LOCK_NB makes
        // it fail at once instead of waiting.
        int other = open(entry_path(DIGEST_1).c_str(), O_RDONLY | O_DIRECTORY);
        return flock(other, LOCK_EX | LOCK_NB) != 0 ? 0 : 7;
    });
    EXPECT_EQ(child.exit_code(), 0) << child.err;
    EXPECT_NE(child.err.find("] LOADER: failed to hand the lock of the extraction cache over!\n"),
              std::string::npos)
        << child.err;
}

TEST_F(ExtractionCache, AnotherUsersCacheIsRefused) {
    load(DIGEST_1);
    ASSERT_EQ(take(), CACHE_READY);  // made by root
    load(DIGEST_1);
    // Lets the unprivileged child reach xdg at all; the cache levels below it stay root's own.
    chmod(dir.path().c_str(), 0755);
    chmod(xdg.c_str(), 0755);
    struct Case {
        const char *name;
        std::function<void()> arrange;
    };
    std::string mine = dir.file("nobody");
    const std::vector<Case> cases = {
        // The whole cache is root's.
        {"base", [&] { env.set("XDG_CACHE_HOME", xdg); }},
        // Own cache root and base, but the entry itself is root's.
        {"entry",
         [&] {
             mkdir(mine.c_str(), 0700);
             mkdir((mine + "/quenza").c_str(), 0700);
             mkdir((mine + "/quenza/apps").c_str(), 0700);
             mkdir((mine + "/quenza/apps/app-" + std::string(DIGEST_1)).c_str(), 0700);
             // The stamp is copied from the entry root published, so a missing or damaged stamp is
             // not what this case tests.
             write_file(mine + "/quenza/apps/app-" + std::string(DIGEST_1) + "/" + CACHE_STAMP_NAME,
                        read_file(entry_path(DIGEST_1) + "/" + CACHE_STAMP_NAME), 0600);
             // The entry directory is not among these levels, so it stays root's while those above
             // it, up to mine, go to the unprivileged user.
             for (const char *level : {"", "/quenza", "/quenza/apps"})
                 chown((mine + level).c_str(), 65534, 65534);
             env.set("XDG_CACHE_HOME", mine);
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Runs in the parent, which still has the rights to change owners; the child inherits the
        // environment set here.
        c.arrange();
        ChildResult child = run_in_child([&] {
            if (drop_privileges() != 0) return 99;
            return extraction_cache_take(archive.status, nullptr) == CACHE_REFUSED &&
                           std::string(archive.status->extraction_dir) == dir.file("run")
                       ? 0
                       : 1;
        });
        ASSERT_NE(child.exit_code(), 99) << "cannot drop privileges";
        EXPECT_EQ(child.exit_code(), 0) << child.err << child.out;
        EXPECT_NE(child.err.find("WARNING: cannot use the extraction cache"), std::string::npos)
            << child.err;
    }
}

}  // namespace
