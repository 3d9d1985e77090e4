// The warm start's check of an extraction cache entry: every unpacked file
// there with its recorded type and size, on a small unpacked fixture.

#include "archive/cache_entry_check.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "archive/bulk_extraction.h"
#include "archive/extraction_dir.h"
#include "unpack_test_support.h"

using namespace qnz_test;
using namespace unpack_test;

namespace {

// Tests the check that decides whether an already unpacked directory still matches its archive.
// The fixture writes and loads an archive, really unpacks it and opens the result as a directory
// descriptor; the tests then alter files below that directory and hand the archive's status and
// the descriptor to the check. A test that rebuilds the directory has to close the descriptor and
// open a new one. On damage the check fills in a record, whose kind, file name and printed form
// are compared with what was done to the files.
class CacheEntryCheck : public ::testing::Test {
   protected:
    TempDir dir;
    std::string entry = dir.file("entry");
    Attached archive;
    int entry_fd = -1;

    /// Unpacks a library, a data file, an empty file, a link and a file two
    /// levels down, next to entries that put nothing on disk.
    void SetUp() override {
        TestArchive a;
        // Options and scripts leave nothing on disk, so an untouched entry can pass only if the
        // check does not look for them.
        a.entries.push_back(make_entry("qnz-onefile-cache 0123456789abcdef", 'o'));
        a.entries.push_back(make_entry("libfake.so", 'b', std::string(5000, 'l'), true));
        a.entries.push_back(make_entry("data/payload.txt", 'x', "version 1"));
        a.entries.push_back(make_entry("data/empty", 'x', ""));
        a.entries.push_back(make_entry("data/link", 'n', "payload.txt"));
        a.entries.push_back(make_entry("lib-dynload/_m.so", 'b', "module"));
        a.entries.push_back(make_entry("main", 's', "code"));
        archive.load(a, dir.file("app"), entry);
        ASSERT_EQ(unpack_required_entries_on(archive.status, nullptr, 0), 0);
        // The descriptor stays bound to this very directory even after its path is removed, which
        // is why a rebuilt entry needs a new one.
        entry_fd = open(entry.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(entry_fd, 0);
    }

    void TearDown() override { close(entry_fd); }

    std::string path(const char *name) const { return entry + "/" + name; }
};

TEST_F(CacheEntryCheck, AnUntouchedEntryIsWholeAndSameSizeEditsAreNotSeen) {
    ENTRY_DAMAGE damage;
    EXPECT_TRUE(cache_entry_is_whole(archive.status, entry_fd, &damage));
    EXPECT_EQ(damage.kind, ENTRY_WHOLE);
    // Files the application adds beside the unpacked ones are its own.
    write_file(path("data/added"), "new", 0600);
    // Contents are never read: an edit of the same size passes.
    write_file(path("data/payload.txt"), "version 2", 0600);
    // Both texts are 9 bytes long, so neither the edit nor the added file changes anything that
    // the check compares.
    EXPECT_TRUE(cache_entry_is_whole(archive.status, entry_fd, &damage));
}

TEST_F(CacheEntryCheck, EachKindOfDamageNamesTheFirstDamagedFile) {
    struct Case {
        const char *label;
        std::function<void()> damage;
        ENTRY_DAMAGE_KIND kind;
        const char *name;
        const char *described;
    };
    const std::vector<Case> cases = {
        {"truncated library", [&] { ASSERT_EQ(truncate(path("libfake.so").c_str(), 100), 0); },
         ENTRY_WRONG_SIZE, "libfake.so", "libfake.so: 100 bytes instead of 5000"},
        {"grown file", [&] { write_file(path("data/empty"), "x", 0600); }, ENTRY_WRONG_SIZE,
         "data/empty", "data/empty: 1 bytes instead of 0"},
        {"removed file", [&] { unlink(path("data/payload.txt").c_str()); }, ENTRY_MISSING,
         "data/payload.txt", "data/payload.txt: missing"},
        {"removed directory", [&] { remove_directory_tree(path("lib-dynload").c_str()); },
         ENTRY_MISSING, "lib-dynload/_m.so", "lib-dynload/_m.so: missing"},
        {"directory made a file",
         [&] {
             // With a file where the directory was, _m.so can no longer be reached and counts as
             // missing. The wrong type is reported when the unpacked name itself is there as
             // something else.
             remove_directory_tree(path("lib-dynload").c_str());
             write_file(path("lib-dynload"), "", 0600);
         },
         ENTRY_MISSING, "lib-dynload/_m.so", "lib-dynload/_m.so: missing"},
        {"link made a file",
         [&] {
             unlink(path("data/link").c_str());
             // The content is as long as the link target, 11 bytes, so only the type can give the
             // replacement away.
             write_file(path("data/link"), "payload.txt", 0600);
         },
         ENTRY_WRONG_TYPE, "data/link", "data/link: not the file or link unpacked"},
        // A link to a file of the right size is still not the file unpacked.
        {"file made a link",
         [&] {
             unlink(path("data/payload.txt").c_str());
             ASSERT_EQ(symlink("../data/link", path("data/payload.txt").c_str()), 0);
         },
         ENTRY_WRONG_TYPE, "data/payload.txt", "data/payload.txt: not the file or link unpacked"},
        {"file made a directory",
         [&] {
             unlink(path("libfake.so").c_str());
             mkdir(path("libfake.so").c_str(), 0700);
         },
         ENTRY_WRONG_TYPE, "libfake.so", "libfake.so: not the file or link unpacked"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        // Each case starts from a whole entry: the current descriptor is closed, the tree removed
        // and SetUp run again. The framework's own TearDown later closes the descriptor of the
        // last case.
        TearDown();
        remove_directory_tree(entry.c_str());
        SetUp();
        c.damage();
        ENTRY_DAMAGE damage;
        EXPECT_FALSE(cache_entry_is_whole(archive.status, entry_fd, &damage));
        EXPECT_EQ(damage.kind, c.kind);
        EXPECT_STREQ(damage.name, c.name);
        char described[256];
        cache_entry_describe(&damage, described, sizeof described);
        EXPECT_STREQ(described, c.described);
    }
}

// A file taken from a neighbouring application has no size recorded here;
// a name unpacking refuses can have put nothing there.
TEST_F(CacheEntryCheck, DependencyFilesNeedOnlyBeThereAndUnsafeNamesNeverAre) {
    TestArchive a;
    a.entries.push_back(make_entry("other:data/payload.txt", 'd'));
    // Only the loaded archive changes here. The descriptor still refers to the directory unpacked
    // in SetUp, where data/payload.txt lies, and no output directory is given because nothing is
    // unpacked.
    archive.load(a, dir.file("app2"), "");
    ENTRY_DAMAGE damage;
    EXPECT_TRUE(cache_entry_is_whole(archive.status, entry_fd, &damage));
    unlink(path("data/payload.txt").c_str());
    EXPECT_FALSE(cache_entry_is_whole(archive.status, entry_fd, &damage));
    EXPECT_EQ(damage.kind, ENTRY_MISSING);
    // The report gives the entry's full name, archive part included, though only the part after
    // the colon is looked for in the directory.
    EXPECT_STREQ(damage.name, "other:data/payload.txt");

    // This file lies beside the entry and is 1 byte long, the size the x entries below record.
    // Following the absolute name or ../outside would find a match, so the refusal must come from
    // the name.
    write_file(dir.file("outside"), "x", 0600);
    const std::vector<std::pair<std::string, char>> unsafe_names = {
        {dir.file("outside"), 'x'},
        {"../outside", 'x'},
        {"nocolon", 'd'},
        {"other:../outside", 'd'},
    };
    for (const auto &[name, type_code] : unsafe_names) {
        SCOPED_TRACE(name);
        TestArchive unsafe;
        unsafe.entries.push_back(make_entry(name, type_code, "x"));
        archive.load(unsafe, dir.file("app3"), "");
        EXPECT_FALSE(cache_entry_is_whole(archive.status, entry_fd, &damage));
        EXPECT_EQ(damage.kind, ENTRY_MISSING);
    }
}

}  // namespace
