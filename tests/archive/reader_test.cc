/*
 * Checks how an archive appended to another file is found, validated, searched and attached. The
 * search tests work on bare temporary files; the others describe an archive as a TestArchive,
 * write it to a temporary directory and read it back into a status record. ReaderTest holds that
 * directory, the record and the captured stderr text, and the malformed, lookup and attach
 * fixtures build on it. Loading or attaching through a fixture replaces the record, so pointers
 * into an earlier TOC must not be kept across those calls.
 */
#include "archive/reader.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/archive_builder.h"
#include "support/pids.h"

namespace {

using qnz_test::make_entry;
using qnz_test::TempDir;
using qnz_test::TestArchive;
using qnz_test::TestEntry;

using qnz_test::pid_prefix;

// Lets a Status free its record through the library's own destroy function, also when a fixture
// assigns a new record over an old one.
struct StatusDeleter {
    void operator()(ARCHIVE_STATUS *status) const { archive_status_destroy(status); }
};
using Status = std::unique_ptr<ARCHIVE_STATUS, StatusDeleter>;

Status new_status() { return Status(archive_status_create()); }

// Names and types of the entries, walked the way every consumer walks them.
std::vector<std::string> walk(const ARCHIVE_STATUS *status) {
    std::vector<std::string> seen;
    // The bounds check runs before each entry is read, so the walk ends at the TOC's end and
    // yields nothing for a record without a loaded TOC. The name is read as a C string, which
    // relies on the loader having refused names without a NUL.
    for (const TOC_ENTRY *e = archive_first_entry(status); archive_entry_in_toc(status, e);
         e = archive_next_entry(status, e))
        seen.push_back(std::string(1, e->type_code) + ":" + e->name);
    return seen;
}

// ---------------------------------------------------------------- find_last_pattern

struct SearchCase {
    const char *what;
    std::string content;
    // Offset from the start of the file; 0 stands for "not found".
    uint64_t expected;
};

// The file is handed over positioned at its end, just after the write, so the search has to do its
// own seeking. tmpfile() removes the file when it is closed.
uint64_t search(const std::string &content, const std::string &pattern) {
    FILE *file = std::tmpfile();
    std::fwrite(content.data(), 1, content.size(), file);
    uint64_t found = find_last_pattern(
        file, reinterpret_cast<const unsigned char *>(pattern.data()), pattern.size());
    std::fclose(file);
    return found;
}

std::string x(std::size_t count) { return std::string(count, 'x'); }

TEST(FindLastPattern, FindsTheLastOccurrenceAcrossWindows) {
    // The signature is 8 bytes long, and the fillers of the boundary cases bring the file to
    // exactly 24576 bytes: 16380 + 8 + 8188, for example. The second window starts at 16384 + 7 -
    // 8192 = 8199, so a copy at 8195 to 8202 is cut by that window's start. In the case with two
    // copies the later one lies at 10 + 8 + 20000 = 20018.
    const std::string p = qnz_test::cookie_signature();
    // Windows of 8192 bytes are read from the end; in a file of 3 * 8192 bytes
    // the first starts at 16384 and the second ends at 16384 + 7.
    const SearchCase cases[] = {
        {"inside the last window", x(4) + p + x(4), 4},
        {"last bytes of the file", x(100) + p, 100},
        {"straddles the first boundary", x(16380) + p + x(24576 - 16388), 16380},
        {"first byte of the last window", x(16384) + p + x(24576 - 16392), 16384},
        {"straddles the second boundary", x(8195) + p + x(24576 - 8203), 8195},
        {"later of two wins", x(10) + p + x(20000) + p + x(10), 20018},
        {"a cut-off copy at the end is skipped", x(9000) + p + x(5) + p.substr(0, 7), 9000},
        {"only at offset 0 counts as absent", p + x(30000), 0},
        {"absent", x(20000), 0},
        {"file shorter than the pattern", "ZEB", 0},
        {"empty file", "", 0},
    };
    for (const SearchCase &c : cases) EXPECT_EQ(search(c.content, p), c.expected) << c.what;
}

TEST(FindLastPattern, PatternLongerThanAWindowIsNeverFound) {
    // One byte more than a window holds. The pattern really is in the file, at offset 1 behind the
    // "y", so a result of 0 cannot be mistaken for a match at the start.
    std::string pattern = x(8193);
    EXPECT_EQ(search("y" + pattern + "y", pattern), 0u);
}

// ---------------------------------------------------------------- archive_load_toc

uint32_t natural_entry_length(const TestEntry &e) {
    // 19 is the size of an entry with an empty name, its NUL included. "pyimod01" gives 19 + 8 =
    // 27.
    return static_cast<uint32_t>(19 + e.name.size() + e.padding);
}

// TOC size when no length is overridden. For sample() it is 27 + 35 + 45 = 107, the middle entry
// including its 5 bytes of padding.
uint32_t natural_toc_length(const TestArchive &a) {
    uint32_t total = 0;
    for (const TestEntry &e : a.entries) total += natural_entry_length(e);
    return total;
}

class ReaderTest : public testing::Test {
   protected:
    // Returns the path for passing straight to load() or attach(). A second write under the same
    // name replaces the archive the earlier call made.
    std::string write(const TestArchive &archive, const std::string &name = "app") {
        archive.write(dir.file(name));
        return dir.file(name);
    }
    // Loads the file's TOC into a fresh record; the message printed goes to err.
    int load(const std::string &path) {
        status = new_status();
        // archive_load_toc() gets nothing but the record, so the path has to be in place before
        // the call.
        std::strcpy(status->archive_path, path.c_str());
        // Set to a wrong value on purpose, so that a test can see the load reset it to 0.
        status->python_loaded = 1;
        testing::internal::CaptureStderr();
        int result = archive_load_toc(status.get());
        err = testing::internal::GetCapturedStderr();
        return result;
    }
    // The valid archive that many tests start from and then alter. Its 1000-byte prefix makes the
    // archive start differ from the file start, and the compressed, padded second entry makes
    // stored size, inflated size and entry length differ from one another.
    static TestArchive sample() {
        TestArchive a;
        a.prefix = std::string(1000, '\x7f');
        a.python_version = 309;
        a.python_library_name = "libpython3.9.so.1.0";
        a.entries = {make_entry("pyimod01", 'm', "abc"), make_entry("lib/libx.so", 'b', "ELF..."),
                     make_entry("qnz-contents-directory app", 'o')};
        a.entries[1].compress = true;
        a.entries[1].padding = 5;
        return a;
    }
    TempDir dir;
    Status status;
    std::string err;
};

TEST_F(ReaderTest, LoadsCookieAndTocInHostOrder) {
    TestArchive a = sample();
    ASSERT_EQ(load(write(a)), 0);
    EXPECT_EQ(err, "");
    const COOKIE &cookie = status->cookie;
    EXPECT_EQ(status->archive_start, 1000u);
    // The length runs from the first data byte to the cookie's end; the 1000 prefix bytes are not
    // part of it.
    EXPECT_EQ(cookie.archive_length, a.archive_bytes().size());
    EXPECT_EQ(cookie.python_version, 309u);
    EXPECT_STREQ(cookie.python_library_name, "libpython3.9.so.1.0");
    EXPECT_EQ(status->python_loaded, 0);
    // toc_end points one past the last TOC byte, so the difference is the length itself.
    EXPECT_EQ(status->toc_end - status->toc, static_cast<long>(cookie.toc_length));
    EXPECT_EQ(walk(status.get()), (std::vector<std::string>{"m:pyimod01", "b:lib/libx.so",
                                                            "o:qnz-contents-directory app"}));

    const TOC_ENTRY *first = archive_first_entry(status.get());
    EXPECT_EQ(first->entry_length, 19u + 8);
    EXPECT_EQ(first->data_offset, 0u);
    EXPECT_EQ(first->data_length, 3u);
    EXPECT_EQ(first->uncompressed_length, 3u);
    EXPECT_EQ(first->compression_flag, 0);
    const TOC_ENTRY *second = archive_next_entry(status.get(), first);
    // Compressing the same text again gives the bytes the archive should hold, and so the stored
    // length to expect.
    std::string stored = qnz_test::zlib_compress("ELF...");
    EXPECT_EQ(second->entry_length, 19u + 11 + 5);  // padding counts
    // Offsets count from the start of the data area, where the first entry's "abc" takes up 0 to
    // 2.
    EXPECT_EQ(second->data_offset, 3u);
    EXPECT_EQ(second->data_length, stored.size());
    EXPECT_EQ(second->uncompressed_length, 6u);
    EXPECT_EQ(second->compression_flag, 1);
    // The data really lies where the offsets say, relative to archive_start.
    std::string file = qnz_test::read_file(dir.file("app"));
    // The absolute position is 1000 + 3 = 1003; leaving out archive_start would read prefix bytes.
    EXPECT_EQ(file.substr(status->archive_start + second->data_offset, second->data_length),
              stored);
}

TEST_F(ReaderTest, BytesAfterTheCookieAreIgnored) {
    TestArchive a = sample();
    // The suffix must not contain the signature, because the last occurrence in the file decides
    // where the cookie is.
    a.suffix = "trailing bytes without a signature";
    ASSERT_EQ(load(write(a)), 0);
    EXPECT_EQ(status->archive_start, 1000u);
    EXPECT_EQ(walk(status.get()).size(), 3u);
}

TEST_F(ReaderTest, TheLaterOfTwoArchivesWins) {
    TestArchive first = sample(), second;
    second.entries = {make_entry("second-only", 's')};
    second.python_version = 311;
    // The whole first file, cookie included, becomes the prefix of the second, so the result holds
    // two valid signatures. The start found must equal the first file's full size.
    second.prefix = first.bytes();
    ASSERT_EQ(load(write(second)), 0);
    EXPECT_EQ(status->archive_start, first.bytes().size());
    EXPECT_EQ(walk(status.get()), std::vector<std::string>{"s:second-only"});
    EXPECT_EQ(status->cookie.python_version, 311u);
}

TEST_F(ReaderTest, ArchiveMayBeginAtTheFilesFirstByte) {
    TestArchive a = sample();
    // Claim the prefix as part of the archive: the TOC offset then counts
    // from the file's first byte.
    uint32_t natural_length = static_cast<uint32_t>(a.archive_bytes().size());
    // The archive is laid out as data, TOC, cookie. Taking the 88-byte cookie and the TOC off the
    // total leaves the data size, which is also the TOC's normal offset.
    uint32_t data_area = natural_length - 88 - natural_toc_length(a);
    // The start is the cookie's end minus this length: (1000 + natural_length) - (natural_length +
    // 1000) = 0. This is the largest length that can be accepted; one more would put the start
    // before the file.
    a.archive_length = natural_length + 1000;
    a.toc_offset = 1000 + data_area;
    ASSERT_EQ(load(write(a)), 0) << err;
    EXPECT_EQ(status->archive_start, 0u);
    EXPECT_EQ(walk(status.get()).size(), 3u);
}

// A file without a signature and a file that does not exist both give -1 and no message, unlike a
// damaged archive, which is reported.
TEST_F(ReaderTest, NoArchiveIsASilentFailure) {
    qnz_test::write_file(dir.file("plain"), x(20000));
    EXPECT_EQ(load(dir.file("plain")), -1);
    EXPECT_EQ(err, "");
    EXPECT_EQ(load(dir.file("missing")), -1);
    EXPECT_EQ(err, "");
}

TEST_F(ReaderTest, ShortReadsOfCookieOrToc) {
    TestArchive a = sample();
    // sample() has no suffix, so the cookie is the last thing in the file and cutting the end cuts
    // the cookie. Removing 1, 40 or 80 of its 88 bytes leaves 87, 48 or 8; even the last keeps the
    // 8-byte signature, so the cookie is still found and only reading it fails.
    std::string bytes = a.bytes();
    // Cut anywhere in the cookie after its signature: the file is named and
    // said to be truncated, not followed by "fread: Success".
    for (std::size_t cut : {1, 40, 80}) {
        SCOPED_TRACE(cut);
        qnz_test::write_file(dir.file("cut"), bytes.substr(0, bytes.size() - cut));
        EXPECT_EQ(load(dir.file("cut")), -1);
        EXPECT_EQ(qnz_test::without_pids(err),
                  "Failed to read cookie from " + dir.file("cut") + ": the file is truncated!\n");
    }

    // Here the cookie is whole but declares a TOC of no bytes, which is an error with its own
    // wording and not an archive with zero entries.
    a.toc_length = 0;
    EXPECT_EQ(load(write(a)), -1);
    EXPECT_EQ(qnz_test::without_pids(err),
              "Could not read full TOC of " + dir.file("app") + ": it is empty!\n");
    EXPECT_EQ(walk(status.get()).size(), 0u);
}

struct MalformedCase {
    const char *what;
    // Edits a fresh sample() before it is written, so each case departs from a valid archive in
    // just the fields it sets.
    std::function<void(TestArchive &)> spoil;
    // The end of the expected message, after the file's path; it shows which check refused the
    // archive.
    const char *reason;
};

// GoogleTest finds this overload by argument-dependent lookup and uses it to print the parameter
// by its description instead of dumping the struct's bytes.
void PrintTo(const MalformedCase &c, std::ostream *os) { *os << c.what; }

class MalformedArchiveTest : public ReaderTest,
                             public testing::WithParamInterface<MalformedCase> {};

TEST_P(MalformedArchiveTest, RefusedWithAMessageNamingTheFile) {
    TestArchive a = sample();
    GetParam().spoil(a);
    std::string path = write(a);
    EXPECT_EQ(load(path), -1);
    // The whole text is compared, process id prefix included, so a second message or a different
    // reason fails the test.
    EXPECT_EQ(err, pid_prefix() + "Malformed archive in " + path + ": " + GetParam().reason + "\n");
    EXPECT_EQ(walk(status.get()).size(), 0u);  // nothing unchecked is left to walk
}

constexpr const char *BAD_LENGTH = "TOC entry length out of range!";
constexpr const char *NO_NUL = "TOC entry name is not terminated!";
constexpr const char *TOO_LONG = "archive length exceeds the cookie's end!";
constexpr const char *TOC_OUTSIDE = "TOC lies outside the archive!";

INSTANTIATE_TEST_SUITE_P(
    Cases, MalformedArchiveTest,
    testing::Values(
        MalformedCase{"entry length 0", [](TestArchive &a) { a.entries[1].entry_length = 0; },
                      BAD_LENGTH},
        MalformedCase{"entry length 18", [](TestArchive &a) { a.entries[0].entry_length = 18; },
                      BAD_LENGTH},
        MalformedCase{"last entry runs past the TOC's end",
                      [](TestArchive &a) {
                          // The last entry has 45 bytes left in the TOC and claims 46, the
                          // smallest overrun possible.
                          a.entries[2].entry_length = natural_entry_length(a.entries[2]) + 1;
                      },
                      BAD_LENGTH},
        MalformedCase{"huge entry length",
                      [](TestArchive &a) { a.entries[0].entry_length = 0xFFFFFFF0u; }, BAD_LENGTH},
        MalformedCase{"TOC ends three bytes into an entry",
                      [](TestArchive &a) {
                          // For the sample this is 107 - 45 + 3 = 65: two whole entries, then 3
                          // bytes, too few even for the fixed part of a third. The loader must
                          // check what remains before it reads an entry's fields.
                          a.toc_length =
                              natural_toc_length(a) - natural_entry_length(a.entries[2]) + 3;
                      },
                      BAD_LENGTH},
        MalformedCase{"name without NUL before another entry",
                      [](TestArchive &a) { a.entries[0].omit_nul = true; }, NO_NUL},
        MalformedCase{"last name without NUL", [](TestArchive &a) { a.entries[2].omit_nul = true; },
                      NO_NUL},
        MalformedCase{"archive longer than the file up to its cookie",
                      [](TestArchive &a) {
                          // One byte more than the file holds up to the cookie's end, so the
                          // archive would have to start at offset -1. A length one smaller is
                          // accepted, as ArchiveMayBeginAtTheFilesFirstByte shows.
                          a.archive_length =
                              static_cast<uint32_t>(a.prefix.size() + a.archive_bytes().size() + 1);
                      },
                      TOO_LONG},
        MalformedCase{"archive length at its maximum",
                      [](TestArchive &a) { a.archive_length = 0xFFFFFFFFu; }, TOO_LONG},
        MalformedCase{"TOC reaches into the cookie",
                      [](TestArchive &a) { a.toc_length = natural_toc_length(a) + 1; },
                      TOC_OUTSIDE},
        MalformedCase{"TOC offset past the archive",
                      [](TestArchive &a) { a.toc_offset = 0x7FFFFFFFu; }, TOC_OUTSIDE},
        MalformedCase{"TOC offset and length overflow 32 bits",
                      [](TestArchive &a) {
                          // Added in 32 bits, 0xFFFFFFFF + 1 wraps to 0 and would look like a TOC
                          // inside the archive. The refusal depends on a comparison that cannot
                          // wrap.
                          a.toc_offset = 0xFFFFFFFFu;
                          a.toc_length = 1;
                      },
                      TOC_OUTSIDE},
        MalformedCase{"archive shorter than its cookie",
                      [](TestArchive &a) { a.archive_length = 10; }, TOC_OUTSIDE}));

// Both attaches use the same record. The first must leave no entries behind, and the second must
// replace what the first attempt had stored.
TEST_F(ReaderTest, AFailedAttachLeavesTheRecordUsableForTheNext) {
    TestArchive bad = sample(), good = sample();
    bad.entries[0].entry_length = 0;
    good.entries = {make_entry("from-good", 's')};
    write(bad, "bad");
    write(good, "good");
    Status s = new_status();
    testing::internal::CaptureStderr();
    EXPECT_EQ(archive_attach(s.get(), dir.file("bad").c_str(), dir.file("bad").c_str()), -1);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(walk(s.get()).size(), 0u);
    // The two paths differ here, so mixing up the archive's path and the executable's would show
    // in the checks below.
    ASSERT_EQ(archive_attach(s.get(), dir.file("good").c_str(), dir.file("bad").c_str()), 0);
    EXPECT_EQ(walk(s.get()), std::vector<std::string>{"s:from-good"});
    EXPECT_EQ(std::string(s->archive_path), dir.file("good"));
    EXPECT_EQ(std::string(s->executable_path), dir.file("bad"));
}

// ---------------------------------------------------------------- lookups

class LookupTest : public ReaderTest {
   protected:
    // Returns void because ASSERT_EQ leaves the function with a plain return. That ends only this
    // helper: the calling test is marked failed but carries on.
    void with_entries(std::vector<TestEntry> entries) {
        TestArchive a;
        a.entries = std::move(entries);
        ASSERT_EQ(load(write(a)), 0) << err;
    }
    // Keeps a missing option (nullopt) apart from one present without a value (an empty string).
    std::optional<std::string> option(const char *key) {
        const char *value = archive_option_value(status.get(), key);
        if (value == nullptr) return std::nullopt;
        // The value must point into the record's own TOC, not to a copy, so it is usable only
        // while that TOC is kept.
        EXPECT_GE(reinterpret_cast<const unsigned char *>(value), status->toc);
        EXPECT_LT(reinterpret_cast<const unsigned char *>(value), status->toc_end);
        return std::string(value);
    }
};

// The entry's name has to start with the key, and the value begins one character after it,
// whatever that character is. A name that ends with the key has no separator to skip and gives an
// empty value; a name shorter than the key does not match. With two matches the first in TOC order
// is used.
TEST_F(LookupTest, OptionValueAfterOneSeparatorCharacter) {
    struct Case {
        std::vector<std::string> options;
        std::optional<std::string> expected;
    } cases[] = {
        {{"qnz-runtime-tmpdir"}, ""},  // bare key: empty value, not null
        {{"qnz-runtime-tmpdir /x"}, "/x"},
        {{"qnz-runtime-tmpdir=/x"}, "/x"},
        {{"qnz-runtime-tmpdir  /x"}, " /x"},      // only one separator is skipped
        {{"qnz-runtime-tmpdirectory"}, "ctory"},  // prefix match: 'e' is the separator
        {{"qnz-runtime-tmpdir=/a", "qnz-runtime-tmpdir=/b"}, "/a"},
        {{"qnz-runtime", "other"}, std::nullopt},
        {{}, std::nullopt},
    };
    for (const Case &c : cases) {
        // An archive needs at least one entry: an empty TOC does not load.
        std::vector<TestEntry> entries = {make_entry("script", 's')};
        for (const std::string &o : c.options) entries.push_back(make_entry(o, 'o'));
        with_entries(entries);
        EXPECT_EQ(option("qnz-runtime-tmpdir"), c.expected)
            << (c.options.empty() ? "(none)" : c.options[0]);
    }
}

TEST_F(LookupTest, OnlyOptionEntriesAreOptions) {
    // The entry of the wrong type comes first, so a lookup that ignored types would return its
    // value.
    with_entries({make_entry("qnz-runtime-tmpdir=/not-an-option", 'x'),
                  make_entry("qnz-runtime-tmpdir=/option", 'o')});
    EXPECT_EQ(option("qnz-runtime-tmpdir"), "/option");
}

TEST_F(LookupTest, EntryByNameMatchesAnyTypeExactlyAndTheFirstWins) {
    // The data sizes 1, 2 and 3 tell the entries apart: a length of 2 proves that the first "lib"
    // was returned. The failing lookups below cover a shortened name, a lengthened one and an
    // empty one.
    with_entries({make_entry("base_library.zip", 'z', "1"), make_entry("lib", 'd', "22"),
                  make_entry("lib", 'x', "333"), make_entry("script", 's')});
    const TOC_ENTRY *lib = archive_entry_by_name(status.get(), "lib");
    ASSERT_NE(lib, nullptr);
    EXPECT_EQ(lib->type_code, 'd');
    EXPECT_EQ(lib->data_length, 2u);
    const TOC_ENTRY *zip = archive_entry_by_name(status.get(), "base_library.zip");
    ASSERT_NE(zip, nullptr);
    EXPECT_EQ(zip->type_code, 'z');
    EXPECT_EQ(archive_entry_by_name(status.get(), "base_library"), nullptr);
    EXPECT_EQ(archive_entry_by_name(status.get(), "scripts"), nullptr);
    EXPECT_EQ(archive_entry_by_name(status.get(), ""), nullptr);
}

// ---------------------------------------------------------------- archive_attach

class AttachTest : public ReaderTest {
   protected:
    int attach(const std::string &archive_path, const std::string &executable_path) {
        status = new_status();
        // Starts out set, so that a test can see a successful attach clear it.
        status->extraction_dir_ready = true;
        testing::internal::CaptureStderr();
        int attached = archive_attach(status.get(), archive_path.c_str(), executable_path.c_str());
        err = testing::internal::GetCapturedStderr();
        return attached;
    }
};

TEST_F(AttachTest, NeedsExtractionWhenAnyEntryGoesToDisk) {
    struct Case {
        // One entry is made per character. "sdm" and "ooooob" put the deciding type in the middle
        // and at the end, so looking at the first entry is not enough; "?" shows that an unknown
        // type does not ask for extraction.
        std::string types;
        int expected;
    } cases[] = {{"s", 0}, {"smMozl?", 0}, {"Z", 1},   {"b", 1},     {"x", 1},
                 {"n", 1}, {"d", 1},       {"sdm", 1}, {"ooooob", 1}};
    for (const Case &c : cases) {
        TestArchive a;
        for (char t : c.types) a.entries.push_back(make_entry(std::string("e") + t, t));
        std::string path = write(a);
        ASSERT_EQ(attach(path, path), 0) << c.types;
        EXPECT_EQ(status->needs_extraction, c.expected) << c.types;
    }
}

TEST_F(AttachTest, HomeDirComesFromTheArchivesDirectory) {
    // Has to exist before the loop writes sub/app.pkg into it.
    ASSERT_EQ(mkdir(dir.file("sub").c_str(), 0755), 0);
    const std::string sub = dir.file("sub");
    // The home directory is the archive's directory joined with the contents option's value. A
    // slash at the end of the value is dropped ("lib/" gives sub/lib), while an option without a
    // value still adds the joining slash.
    struct Case {
        std::vector<TestEntry> entries;
        std::string expected_home;
    } cases[] = {
        {{make_entry("script", 's')}, sub},
        {{make_entry("qnz-contents-directory _internal", 'o')}, sub + "/_internal"},
        {{make_entry("qnz-contents-directory=lib/", 'o')}, sub + "/lib"},
        {{make_entry("qnz-contents-directory", 'o')}, sub + "/"},
        // Files that are unpacked make the contents directory irrelevant.
        {{make_entry("qnz-contents-directory _internal", 'o'), make_entry("x.so", 'b')}, sub},
        {{make_entry("qnz-contents-directory _internal", 'o'), make_entry("other:x.so", 'd')}, sub},
    };
    for (const Case &c : cases) {
        TestArchive a;
        a.entries = c.entries;
        std::string archive = write(a, "sub/app.pkg");
        // The executable's own directory plays no part.
        ASSERT_EQ(attach(archive, dir.file("exe-elsewhere")), 0);
        EXPECT_EQ(std::string(status->home_dir), c.expected_home);
        EXPECT_EQ(std::string(status->runtime_dir), c.expected_home);
        EXPECT_EQ(status->extraction_dir_ready, 0);
        EXPECT_EQ(std::string(status->archive_path), archive);
        EXPECT_EQ(std::string(status->executable_path), dir.file("exe-elsewhere"));
    }
}

TEST_F(AttachTest, HomeDirThatDoesNotFitFailsTheAttach) {
    TestArchive a;
    // The archive itself is valid. The directory, a slash and 4090 more characters together exceed
    // the 4095 that fit, so the attach fails when it builds the home path, and it does so without
    // a message.
    a.entries = {make_entry("qnz-contents-directory " + std::string(4090, 'c'), 'o')};
    std::string path = write(a);
    EXPECT_EQ(attach(path, path), -1);
    EXPECT_EQ(err, "");
}

// A path of exactly `length` characters under base, made of directories short
// enough for the file system.
std::string path_of_length(const std::string &base, std::size_t length) {
    std::string path = base;
    // length must exceed the base by at least two, or the unsigned subtraction wraps or the last
    // name comes out empty. Each turn adds 151 characters and needs more than 200 missing, so 50
    // to 200 remain after the last turn, and the final name has 49 to 199 characters.
    while (length - path.size() > 200) {
        path += "/" + std::string(150, 'd');
        // mkdir() creates one level at a time, so each directory is made before the next is added.
        // The final name is left for the caller to create.
        mkdir(path.c_str(), 0755);
    }
    return path + "/" + std::string(length - path.size() - 1, 'f');
}

TEST_F(AttachTest, PathArgumentsOf4095CharactersFitAnd4096DoNot) {
    TestArchive a;
    a.entries = {make_entry("s", 's')};
    // 4095 characters and the closing NUL make 4096 bytes, the Linux PATH_MAX, so this file can
    // still be opened by its full path.
    std::string longest = path_of_length(dir.path(), 4095);
    a.write(longest);
    ASSERT_EQ(longest.size(), 4095u);
    EXPECT_EQ(attach(longest, longest), 0);
    EXPECT_EQ(std::string(status->archive_path), longest);

    std::string short_archive = write(a);
    // Strings of slashes will do, because the executable's path is only stored; length is all that
    // matters here.
    std::string exe_4095(4095, '/'), exe_4096(4096, '/');
    EXPECT_EQ(attach(short_archive, exe_4095), 0);
    EXPECT_EQ(attach(short_archive, exe_4096), -1);
    EXPECT_EQ(err, "");
    // The added slashes bring the archive's path to exactly 4096 characters, one too many, while
    // the executable's path stays short. This shows that each argument has its own length check.
    EXPECT_EQ(attach(std::string(4096 - short_archive.size(), '/') + short_archive, short_archive),
              -1);
    EXPECT_EQ(err, "");
    // The archive on disk is valid, so a record without entries shows that the refused attach left
    // nothing loaded.
    EXPECT_EQ(walk(status.get()).size(), 0u);
}

}  // namespace
