// Nothing an archive names may be written outside the extraction directory:
// not through its own names, and not through links that it created itself.

#include "archive/entry_name.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "archive/bulk_extraction.h"
#include "archive/extraction.h"
#include "unpack_test_support.h"

using namespace qnz_test;
using namespace unpack_test;

namespace {

// Checks three stages in turn: the name as a string, the directories on its path as they stand on
// disk, and a full unpacking whose messages tell the two refusals apart. UnsafeEntries keeps a
// victim file in a directory beside the output one; its unpack packs the given entries, extracts
// them and returns result and messages. The refusal tests then require that the victim is
// untouched. The last test shows the limit of the rule: links themselves may have targets outside.
TEST(EntryName, SafeNamesStayBelowTheirDirectory) {
    struct Case {
        const char *name;
        int safe;
    };
    // Dots matter only as a whole component of exactly two, so a..b and ... pass. a/../b is
    // refused although it would stay inside: components are not resolved against each other. An
    // empty component does not hide the dots after it, as a//../x shows.
    for (const Case &c : std::vector<Case>{{"lib/libz.so.1", 1},
                                           {"a", 1},
                                           {"a..b/..c/d..", 1},
                                           {".../x", 1},
                                           {"./x", 1},
                                           {"a//b", 1},
                                           {".hidden", 1},
                                           {"", 0},
                                           {"/etc/passwd", 0},
                                           {"//x", 0},
                                           {"..", 0},
                                           {"../x", 0},
                                           {"a/..", 0},
                                           {"a/../b", 0},
                                           {"a/b/../../../x", 0},
                                           {"a//../x", 0}})
        EXPECT_EQ(entry_name_is_safe(c.name), c.safe) << c.name;
}

// A missing directory is no link, so paths yet to be made pass. The last component may be a link
// here, since an entry can be that link itself; writing a file over it fails later, when the
// target is opened, which AFinalLinkIsNotWrittenThrough covers.
TEST(EntryName, LeadingLinksAreFoundButTheLastComponentIsLeftAlone) {
    TempDir dir;
    mkdir(dir.file("real").c_str(), 0700);
    symlink("/", dir.file("link").c_str());
    const char *base = dir.path().c_str();
    EXPECT_TRUE(entry_path_avoids_links(base, "real/x"));
    EXPECT_TRUE(entry_path_avoids_links(base, "missing/deeper/x"));
    EXPECT_TRUE(entry_path_avoids_links(base, "link"));
    EXPECT_FALSE(entry_path_avoids_links(base, "link/x"));
    EXPECT_FALSE(entry_path_avoids_links(base, "real//../link/x"));
    EXPECT_FALSE(entry_path_avoids_links(base, "./link/etc/x"));
}

class UnsafeEntries : public ::testing::Test {
   protected:
    TempDir dir;
    std::string archive_path = dir.file("app");
    // Not const, since tests point it at a fresh directory between unpackings.
    std::string out = dir.file("out");
    // A sibling of out, so that ../outside/victim seen from out leads to the file SetUp writes.
    std::string outside = dir.file("outside");
    Attached archive;

    void SetUp() override {
        mkdir(outside.c_str(), 0700);
        write_file(outside + "/victim", "untouched");
    }

    /// Unpacks entries in order; the result and what was printed.
    std::pair<int, std::string> unpack(const std::vector<TestEntry> &entries) {
        TestArchive a;
        a.entries = entries;
        archive.load(a, archive_path, out);
        testing::internal::CaptureStderr();
        int result = unpack_required_entries(archive.status, nullptr);
        return {result, testing::internal::GetCapturedStderr()};
    }
};

// The target is stored with a closing zero byte. It is built as a string of length 1, because
// appending a literal that holds just a zero byte would add nothing.
TestEntry link_of(const std::string &name, const std::string &target) {
    return make_entry(name, 'n', target + std::string(1, '\0'));
}

TEST_F(UnsafeEntries, NamesThatLeaveTheDirectoryAreRefused) {
    for (const std::string &name :
         {std::string("../outside/victim"), std::string("sub/../../outside/victim"),
          outside + "/victim", std::string("")}) {
        for (char type : {'x', 'b', 'n'}) {
            SCOPED_TRACE(name + " type " + type);
            auto [result, err] = unpack({make_entry(name, type, "overwritten")});
            EXPECT_EQ(result, -1);
            EXPECT_NE(err.find("Failed to extract " + name +
                               ": entry name is not a safe relative path!\n"),
                      std::string::npos)
                << err;
            EXPECT_EQ(read_file(outside + "/victim"), "untouched");
            // An entry of type n could put a link in the victim's place, which reading the content
            // alone need not reveal.
            EXPECT_FALSE(is_symlink(outside + "/victim"));
        }
    }
}

TEST_F(UnsafeEntries, WritingThroughALinkOfTheSameArchiveIsRefused) {
    struct Case {
        const char *what;
        std::vector<TestEntry> entries;
        const char *refused;
    };
    // The leading link entries are accepted; the refusal has to come from the last entry. In the
    // chain, a leads to b and b to outside, and a being a link is already enough. lib/newdir/file
    // checks that no missing directory is created through the link before the refusal.
    const std::vector<Case> cases = {
        {"file below a link",
         {link_of("lib", outside), make_entry("lib/victim", 'x', "overwritten")},
         "lib/victim"},
        {"new directory below a link",
         {link_of("lib", outside), make_entry("lib/newdir/file", 'b', "x")},
         "lib/newdir/file"},
        {"link below a link",
         {link_of("lib", outside), link_of("lib/newlink", "/")},
         "lib/newlink"},
        {"link in a chain",
         {link_of("a", "b"), link_of("b", outside), make_entry("a/victim", 'x', "x")},
         "a/victim"},
        {"doubled slashes",
         {link_of("lib", outside), make_entry("lib//victim", 'x', "x")},
         "lib//victim"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Each case needs an output directory without the links of the case before; outside stays
        // the same for them all.
        TempDir fresh;
        out = fresh.file("out");
        auto [result, err] = unpack(c.entries);
        EXPECT_EQ(result, -1);
        EXPECT_NE(err.find(std::string("Failed to extract ") + c.refused +
                           ": a directory on its path is a symbolic link!\n"),
                  std::string::npos)
            << err;
        // Nothing is said about what lies beyond the link, not even that it exists.
        EXPECT_EQ(err.find("already exists"), std::string::npos) << err;
        EXPECT_EQ(read_file(outside + "/victim"), "untouched");
        EXPECT_FALSE(exists(outside + "/newdir"));
        EXPECT_FALSE(exists(outside + "/newlink"));
    }
}

TEST_F(UnsafeEntries, AFinalLinkIsNotWrittenThrough) {
    // Made by the archive itself, or already there: either way the file the
    // link points to keeps its content.
    auto [result, err] =
        unpack({link_of("lib", outside + "/victim"), make_entry("lib", 'x', "overwritten")});
    EXPECT_EQ(result, -1);
    EXPECT_NE(err.find("Failed to extract lib: failed to open target file!\n"), std::string::npos)
        << err;
    EXPECT_EQ(read_file(outside + "/victim"), "untouched");

    TempDir fresh;
    out = fresh.file("out");
    mkdir(out.c_str(), 0700);
    symlink((outside + "/victim").c_str(), (out + "/planted").c_str());
    std::tie(result, err) = unpack({make_entry("planted", 'x', "overwritten")});
    EXPECT_EQ(result, -1);
    EXPECT_EQ(read_file(outside + "/victim"), "untouched");
}

// A link's target is not restricted; the rule is about writing through links. sub/dir/file is
// accepted beside the link sub/dir/lib, because the directories on its own path are real.
TEST_F(UnsafeEntries, LinksMayStillPointAnywhere) {
    auto [result, err] =
        unpack({link_of("abs", "/etc"), link_of("up", "../../outside"),
                link_of("sub/dir/lib", outside), make_entry("sub/dir/file", 'x', "ok")});
    EXPECT_EQ(result, 0) << err;
    EXPECT_EQ(link_target(out + "/abs"), "/etc");
    EXPECT_EQ(link_target(out + "/up"), "../../outside");
    EXPECT_EQ(link_target(out + "/sub/dir/lib"), outside);
    EXPECT_EQ(read_file(out + "/sub/dir/file"), "ok");
}

}  // namespace
