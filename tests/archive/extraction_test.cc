// Turning entries into memory buffers, files and links.

#include "archive/extraction.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "support/pids.h"
#include "support/scoped_env.h"
#include "unpack_test_support.h"

using namespace qnz_test;
using namespace unpack_test;

namespace {

// A linear congruential generator, so the same size and seed give the same bytes in each run and a
// failure can be repeated. The output hardly compresses, which the tests use to get compressed
// streams about as long as their data.
std::string random_bytes(std::size_t size, uint32_t seed) {
    std::string out(size, '\0');
    for (char &c : out) {
        // Unsigned arithmetic wraps modulo 2^32, which is the generator's modulus, so the overflow
        // is wanted.
        seed = seed * 1664525u + 1013904223u;
        // The top byte is taken because the low bits of such a generator repeat quickly:
        // multiplier and increment are both odd, so the lowest bit merely alternates.
        c = static_cast<char>(seed >> 24);
    }
    return out;
}

// Highly compressible counterpart of random_bytes. The phrase has 44 characters and is cut at the
// end: for 1000 bytes it is added 23 times, giving 1012, and resize drops the last 12. Size 0
// gives an empty string.
std::string text_bytes(std::size_t size) {
    std::string out;
    while (out.size() < size) out += "the quick brown fox jumps over the lazy dog ";
    out.resize(size);
    return out;
}

// Builds a valid zlib stream that needs a preset dictionary to be inflated. Its header says so,
// and a reader that has no dictionary to offer cannot get past that point.
std::string compress_with_dictionary(const std::string &data) {
    z_stream stream{};
    deflateInit(&stream, Z_DEFAULT_COMPRESSION);
    const char dictionary[] = "the quick brown fox";
    // For the zlib format the dictionary has to be set after deflateInit and before the first
    // deflate call, because its checksum goes into the header. The size leaves out the literal's
    // terminating NUL.
    deflateSetDictionary(&stream, reinterpret_cast<const Bytef *>(dictionary),
                         sizeof(dictionary) - 1);
    // The margin over compressBound makes room for the dictionary's checksum too, so that the
    // single deflate call with Z_FINISH below can complete the stream. The string is then cut to
    // the bytes produced.
    std::string out(compressBound(data.size()) + 64, '\0');
    stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data.data()));
    stream.avail_in = static_cast<uInt>(data.size());
    stream.next_out = reinterpret_cast<Bytef *>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    deflate(&stream, Z_FINISH);
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return out;
}

// An entry marked as compressed whose stored bytes and declared length are chosen independently,
// for streams that are damaged or lie about their size. The zeros serve to set the declared
// length, and raw then replaces what would be stored. They really are allocated, so this does not
// suit gigantic lengths.
TestEntry raw_entry(const std::string &name, const std::string &raw, uint32_t uncompressed_length) {
    TestEntry entry = make_entry(name, 'x', std::string(uncompressed_length, '\0'), true);
    entry.raw_data = raw;
    return entry;
}

// What one extraction returned and printed. The result is archive_extract_entry's own, or -2 when
// the archive has no entry of that name, so that a mistyped name cannot pass for an expected -1.
struct Outcome {
    int result;
    std::string err;
};

// Loads an archive made from test entries and takes them out again by the two routes under test:
// extract writes below out, read returns the content of a memory buffer. Most failure tests run
// both, since both have to refuse the same bad entry with the same kind of message.
class EntryExtraction : public ::testing::Test {
   protected:
    // Declared first because archive_path and out are initialised from it. Members are destroyed
    // in reverse order, so the archive goes before the temporary directory does.
    TempDir dir;
    std::string archive_path = dir.file("app");
    std::string out = dir.file("out");
    Attached archive;

    // An empty extraction_dir stands for out, so tests that pass out explicitly get the same setup
    // as those that leave it away.
    void load(const std::vector<TestEntry> &entries, const std::string &extraction_dir = "") {
        TestArchive a;
        a.entries = entries;
        archive.load(a, archive_path, extraction_dir.empty() ? out : extraction_dir);
    }

    /// copy_file_into with the extraction directory as the target.
    bool copy_into_out(const std::string &source, const char *relative_path) {
        // The target is closed whether or not the copy worked, but not when opening it failed.
        // Callers see false in both cases and cannot tell them apart.
        TARGET_DIR target;
        if (!target_dir_open(archive.status, &target)) return false;
        bool copied = copy_file_into(source.c_str(), target, relative_path);
        target_dir_close(&target);
        return copied;
    }

    Outcome extract(const char *name) {
        const TOC_ENTRY *entry = archive.entry(name);
        // Returning before the capture starts matters: GoogleTest allows one stderr capture at a
        // time, and one left open here would abort the next.
        if (!entry) return {-2, ""};
        testing::internal::CaptureStderr();
        int result = archive_extract_entry(archive.status, entry);
        return {result, testing::internal::GetCapturedStderr()};
    }

    /// The entry read into memory, or nullopt; err receives what was printed.
    std::optional<std::string> read(const char *name, std::string *err = nullptr) {
        const TOC_ENTRY *entry = archive.entry(name);
        if (!entry) return std::nullopt;
        testing::internal::CaptureStderr();
        unsigned char *data = archive_read_entry(archive.status, entry);
        std::string printed = testing::internal::GetCapturedStderr();
        // Handed over before the null check, because the tests want the message above all when no
        // buffer came back. For an unknown entry name err is left as it was.
        if (err) *err = printed;
        if (!data) return std::nullopt;
        // The length comes from the entry rather than from a terminator, as the content may hold
        // NUL bytes. The buffer belongs to the caller and is released with free.
        std::string content(reinterpret_cast<char *>(data), entry->uncompressed_length);
        std::free(data);
        return content;
    }
};

// The sizes probe the chunk boundary at 8192 bytes: exactly one chunk, and 3 * 8192 + 17 = 24593,
// which leaves a rest of 17. Compressed text turns little input into much output, while compressed
// random data needs several chunks of input.
TEST_F(EntryExtraction, EntriesArriveWholeOnDiskAndInMemory) {
    struct Case {
        const char *name;
        std::string data;
        bool compress;
    };
    const std::vector<Case> cases = {
        {"stored-empty", "", false},
        {"compressed-empty", "", true},
        {"stored-small", "hello", false},
        {"compressed-small", "hello", true},
        {"stored-chunks", random_bytes(3 * 8192 + 17, 1), false},
        {"stored-exact-chunk", random_bytes(8192, 2), false},
        {"compressed-text", text_bytes(200000), true},
        {"compressed-random", random_bytes(50000, 3), true},
    };
    std::vector<TestEntry> entries;
    for (const Case &c : cases) entries.push_back(make_entry(c.name, 'x', c.data, c.compress));
    load(entries);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Outcome written = extract(c.name);
        EXPECT_EQ(written.result, 0);
        EXPECT_EQ(written.err, "");
        EXPECT_EQ(read_file(out + "/" + c.name), c.data);
        std::optional<std::string> in_memory = read(c.name);
        ASSERT_TRUE(in_memory.has_value());  // an empty entry gives a buffer too
        EXPECT_EQ(*in_memory, c.data);
    }
}

// The declared length matches the data, so success has to be judged by the end of the stream and
// not by whether all stored bytes were consumed.
TEST_F(EntryExtraction, StreamThatEndsBeforeItsDataSucceeds) {
    const std::string data = text_bytes(30000);
    // Bytes after the stream's end are never looked at, also beyond a chunk.
    load({raw_entry("trailing", zlib_compress(data) + random_bytes(20000, 4),
                    static_cast<uint32_t>(data.size()))});
    Outcome written = extract("trailing");
    EXPECT_EQ(written.result, 0);
    EXPECT_EQ(read_file(out + "/trailing"), data);
    EXPECT_EQ(read("trailing"), data);
}

TEST_F(EntryExtraction, DataThatEndsBeforeTheStreamFails) {
    // Random data keeps the stream about as long as its 40000 bytes, so cutting it to 8192 bytes
    // really takes data away.
    const std::string stream = zlib_compress(random_bytes(40000, 5));
    struct Case {
        const char *name;
        // Leading bytes of the stream that are stored. The smallest value, 39, is the least that
        // passes the check on the declared length: 39 * 1032 = 40248 covers 40000, while 38 * 1032
        // = 39216 would be refused earlier with another message.
        std::size_t kept;
    };
    // Each keeps enough of the stream that 40000 bytes could come out of it.
    const std::vector<Case> cases = {
        {"one-chunk", 8192},
        {"half", stream.size() / 2},
        {"all-but-one", stream.size() - 1},
        {"header-only", 39},
    };
    std::vector<TestEntry> entries;
    for (const Case &c : cases)
        entries.push_back(raw_entry(c.name, stream.substr(0, c.kept), 40000));
    load(entries);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Outcome written = extract(c.name);
        EXPECT_EQ(written.result, -1);
        std::string prefix =
            std::string("Failed to extract ") + c.name + ": decompression resulted in return code ";
        // Either code is right for a cut stream: 0 is Z_OK, when the last inflate call still made
        // progress but saw no end, and -5 is Z_BUF_ERROR, when it could make none. Which one
        // appears depends on where the cut falls.
        EXPECT_TRUE(written.err.find(prefix + "0!\n") != std::string::npos ||
                    written.err.find(prefix + "-5!\n") != std::string::npos)
            << written.err;
        std::string err;
        EXPECT_FALSE(read(c.name, &err).has_value());
        EXPECT_NE(err.find(prefix), std::string::npos) << err;
    }
}

TEST_F(EntryExtraction, StreamThatEndsShortOfTheDeclaredLengthFails) {
    // A success would hand on a buffer whose tail was never written.
    const std::string data = text_bytes(20000);
    // The declared lengths must pass the check made before inflating, or another message would
    // appear. Even the stream of an empty string has a header and a checksum, at least 6 bytes, so
    // 7 declared bytes lie far below 1032 times its size.
    load({raw_entry("one-long", zlib_compress(data), 20001),
          raw_entry("far-too-long", zlib_compress(data), 100000),
          raw_entry("empty-stream", zlib_compress(""), 7)});
    struct Case {
        const char *name;
        const char *message;
    } cases[] = {
        {"one-long", "data inflates to 20000 bytes, 20001 declared!\n"},
        {"far-too-long", "data inflates to 20000 bytes, 100000 declared!\n"},
        {"empty-stream", "data inflates to 0 bytes, 7 declared!\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string expected = std::string("Failed to extract ") + c.name + ": " + c.message;
        Outcome written = extract(c.name);
        EXPECT_EQ(written.result, -1);
        // Compared for equality, unlike in tests that search for a fragment: apart from the
        // process ids this one message must be all that is printed.
        EXPECT_EQ(without_pids(written.err), expected);
        std::string err;
        EXPECT_FALSE(read(c.name, &err).has_value());
        EXPECT_EQ(without_pids(err), expected);
    }
}

TEST_F(EntryExtraction, DeclaredLengthsNoStreamCanReachAreRefusedBeforeAllocating) {
    // A few bytes of archive declaring 4 GiB must not cost 4 GiB of memory or
    // disk: zlib never inflates to more than 1032 times its input.
    const std::string small = zlib_compress("x");
    struct Case {
        const char *name;
        // The cases sit on both sides of plausible input. For a stream of 9 bytes the limit is 9 *
        // 1032 = 9288, so just-over would declare 9289. Two header bytes allow 2064 and no bytes
        // allow 0, both short of 40000.
        std::string stream;
        uint32_t declared;
    } cases[] = {
        {"four-gib", small, 0xFFFFFFFFu},
        {"just-over", small, static_cast<uint32_t>(1032 * small.size() + 1)},
        {"nothing-stored", "", 40000},
        {"header-only", small.substr(0, 2), 40000},
    };
    std::vector<TestEntry> entries;
    for (const Case &c : cases) {
        // The fields are set by hand because raw_entry would first build a string of the declared
        // length, 4 GiB in the first case.
        TestEntry entry = make_entry(c.name, 'x', "", true);
        entry.raw_data = c.stream;
        entry.uncompressed_length = c.declared;
        entries.push_back(entry);
    }
    load(entries);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string expected = std::string("Failed to extract ") + c.name + ": " +
                               std::to_string(c.declared) + " bytes declared, more than " +
                               std::to_string(c.stream.size()) + " compressed bytes can hold!\n";
        std::string err;
        EXPECT_FALSE(read(c.name, &err).has_value());
        EXPECT_EQ(without_pids(err), expected);
        Outcome written = extract(c.name);
        EXPECT_EQ(written.result, -1);
        EXPECT_EQ(without_pids(written.err), expected);
        // The refusal has to come before the target is opened. This differs from a stream that
        // fails while it is inflated, which leaves its file behind. lstat would also notice a
        // dangling link.
        struct stat ignored;
        EXPECT_NE(lstat((out + "/" + c.name).c_str(), &ignored), 0) << "nothing is written";
    }
}

// Four kinds of damage that must all end in -3, Z_DATA_ERROR. For the dictionary stream inflate
// itself answers Z_NEED_DICT, which is 2, so the extraction has to turn that into a failure and
// not take a positive code for progress.
TEST_F(EntryExtraction, CorruptStreamsFailWithDataError) {
    std::string flipped = zlib_compress(text_bytes(50000));
    // Starting at byte 10 leaves the two header bytes intact, so the stream is accepted at first
    // and the error lies in the compressed data.
    for (std::size_t i = 10; i < flipped.size(); i += 7)
        flipped[i] = static_cast<char>(~flipped[i]);
    std::string bad_checksum = zlib_compress(text_bytes(1000));
    // The stream ends with the checksum of its data. Changing one bit of the last byte lets all
    // 1000 bytes come out correctly before the mismatch shows, so a full buffer alone must not
    // count as success.
    bad_checksum.back() = static_cast<char>(bad_checksum.back() ^ 1);
    load({raw_entry("not-zlib", "this is not a zlib stream", 100),
          raw_entry("flipped", flipped, 50000), raw_entry("bad-checksum", bad_checksum, 1000),
          raw_entry("dictionary", compress_with_dictionary(text_bytes(1000)), 1000)});
    for (const char *name : {"not-zlib", "flipped", "bad-checksum", "dictionary"}) {
        SCOPED_TRACE(name);
        std::string expected = std::string("Failed to extract ") + name +
                               ": decompression resulted in return code -3!\n";
        Outcome written = extract(name);
        EXPECT_EQ(written.result, -1);
        EXPECT_NE(written.err.find(expected), std::string::npos) << written.err;
        std::string err;
        EXPECT_FALSE(read(name, &err).has_value());
        EXPECT_NE(err.find(expected), std::string::npos) << err;
    }
}

// One byte too many is enough to fail: 20000 bytes against 19999 declared. A declared length of 0
// passes any upper limit on the length, yet the stream still has to be inflated to find that it
// holds data. The exact entry shows that the limit itself is allowed.
TEST_F(EntryExtraction, InflatingPastTheDeclaredLengthFails) {
    const std::string data = text_bytes(20000);
    load({raw_entry("one-short", zlib_compress(data), 19999),
          raw_entry("declared-empty", zlib_compress(data), 0),
          raw_entry("exact", zlib_compress(data), 20000)});
    for (const char *name : {"one-short", "declared-empty"}) {
        SCOPED_TRACE(name);
        std::string expected =
            std::string("Failed to extract ") + name + ": data inflates to more than";
        std::string err;
        EXPECT_FALSE(read(name, &err).has_value());
        EXPECT_NE(err.find(expected), std::string::npos) << err;
        Outcome written = extract(name);
        EXPECT_EQ(written.result, -1);
        EXPECT_NE(written.err.find(expected), std::string::npos) << written.err;
    }
    EXPECT_EQ(extract("exact").result, 0);
    EXPECT_EQ(read_file(out + "/exact"), data);
}

TEST_F(EntryExtraction, DataLyingOutsideTheArchiveIsRefused) {
    TestEntry far_offset = make_entry("far-offset", 'x', "abc");
    // Close to the top of the 32-bit range: adding 256 or more to it in 32 bits would wrap to a
    // small offset that looks valid, so the bounds check needs wider arithmetic.
    far_offset.data_offset = 0xFFFFFF00u;
    TestEntry long_stream = make_entry("long-stream", 'x', "abc", true);
    long_stream.data_length = 1000000;
    TestEntry long_stored = make_entry("long-stored", 'x', "abc");
    // For entries that are not compressed, links included, the uncompressed length decides how
    // much is read, so it has to be checked against the archive's end too. A check of data_length
    // alone would let this entry and long-link through.
    long_stored.uncompressed_length = 1000000;
    TestEntry long_link = make_entry("long-link", 'n', "target");
    long_link.uncompressed_length = 1000000;
    load({far_offset, long_stream, long_stored, long_link});
    for (const char *name : {"far-offset", "long-stream", "long-stored", "long-link"}) {
        SCOPED_TRACE(name);
        std::string expected =
            std::string("Failed to extract ") + name + ": entry data lies outside the archive!\n";
        Outcome written = extract(name);
        EXPECT_EQ(written.result, -1);
        EXPECT_NE(written.err.find(expected), std::string::npos) << written.err;
        EXPECT_FALSE(exists(out + "/" + name));
        std::string err;
        EXPECT_FALSE(read(name, &err).has_value());
        EXPECT_NE(err.find(expected), std::string::npos) << err;
    }
}

// Type b gives an executable file of mode 0700, while x and Z give 0600. Missing parent
// directories are made with 0700. Repeated slashes count as one, so d//e///f arrives at d/e/f.
TEST_F(EntryExtraction, ParentDirectoriesAndPermissionBits) {
    load({make_entry("a/b/c", 'x', "c"), make_entry("bin/tool", 'b', "t", true),
          make_entry("m/module", 'Z', "m"), make_entry("d//e///f", 'x', "f", true)});
    for (const char *name : {"a/b/c", "bin/tool", "m/module", "d//e///f"})
        EXPECT_EQ(extract(name).result, 0) << name;
    struct Expected {
        const char *path;
        unsigned mode;
    };
    for (const Expected &e : std::vector<Expected>{{"a", 0700},
                                                   {"a/b", 0700},
                                                   {"a/b/c", 0600},
                                                   {"bin", 0700},
                                                   {"bin/tool", 0700},
                                                   {"m/module", 0600},
                                                   {"d/e", 0700},
                                                   {"d/e/f", 0600}})
        EXPECT_EQ(mode_of(out + "/" + e.path), e.mode) << e.path;
    EXPECT_EQ(read_file(out + "/d/e/f"), "f");
}

TEST_F(EntryExtraction, PermissionBitsAreSetAlsoWhenWritingFails) {
    // The 21 bytes of garbage could hold 21 * 1032 = 21672 bytes by the length check, so 100
    // declared bytes pass it. The failure therefore comes after the file was created, and the file
    // that stays behind must have its proper mode.
    TestEntry program = raw_entry("program", "garbage, not a stream", 100);
    program.type_code = 'b';
    TestEntry data = raw_entry("data", "garbage, not a stream", 100);
    load({program, data});
    EXPECT_EQ(extract("program").result, -1);
    EXPECT_EQ(extract("data").result, -1);
    EXPECT_EQ(mode_of(out + "/program"), 0700u);
    EXPECT_EQ(mode_of(out + "/data"), 0600u);
}

// strict_unpack_mode is process-wide and read once, so each case runs in a
// child that starts from the unread state.
TEST_F(EntryExtraction, ExistingTargetWarnsOrFailsByStrictMode) {
    load({make_entry("f", 'x', "new")});
    struct Case {
        const char *value;  // null: unset
        // Strict means set, not empty and not exactly "0". The text is compared, not its numeric
        // value, which is why "00" counts as strict.
        bool strict;
    };
    for (const Case &c : std::vector<Case>{{nullptr, false},
                                           {"", false},
                                           {"0", false},
                                           {"1", true},
                                           {"00", true},
                                           {"yes", true}}) {
        SCOPED_TRACE(c.value ? c.value : "(unset)");
        // Written anew for each case, because a lenient run before it has replaced the content
        // with "new".
        write_file(out + "/f", "old");
        ChildResult child = run_in_child([&] {
            strict_unpack_mode = STRICT_UNPACK_UNREAD;
            ScopedEnv env;
            if (c.value)
                env.set("QUENZA_STRICT_UNPACK_MODE", c.value);
            else
                env.unset("QUENZA_STRICT_UNPACK_MODE");
            return archive_extract_entry(archive.status,
                                         archive_entry_by_name(archive.status, "f")) == 0
                       ? 0
                       : 1;
        });
        std::string path = out + "/f";
        if (c.strict) {
            EXPECT_EQ(child.exit_code(), 1);
            EXPECT_NE(child.err.find("ERROR: file already exists but should not: " + path + "\n"),
                      std::string::npos)
                << child.err;
            EXPECT_NE(child.err.find("Failed to extract f: failed to open target file!\n"),
                      std::string::npos)
                << child.err;
            // A strict refusal must come before the old file is truncated, so its content has to
            // survive.
            EXPECT_EQ(read_file(path), "old");
        } else {
            EXPECT_EQ(child.exit_code(), 0);
            EXPECT_NE(child.err.find("WARNING: file already exists but should not: " + path + "\n"),
                      std::string::npos)
                << child.err;
            EXPECT_EQ(read_file(path), "new");
        }
    }
}

TEST_F(EntryExtraction, StrictModeIsReadOnlyAtTheFirstConflict) {
    load({make_entry("fresh", 'x', "1"), make_entry("f", 'x', "2"), make_entry("g", 'x', "3")});
    write_file(out + "/f", "old");
    write_file(out + "/g", "old");
    // Each step has its own exit code, so a failure tells which extraction went wrong: 10 for the
    // one without a conflict, 11 for the first conflict, 12 for the second.
    ChildResult child = run_in_child([&] {
        strict_unpack_mode = STRICT_UNPACK_UNREAD;
        ScopedEnv env;
        env.set("QUENZA_STRICT_UNPACK_MODE", "1");
        // No conflict yet: the variable is not consulted, so changing it now counts.
        if (archive_extract_entry(archive.status, archive_entry_by_name(archive.status, "fresh")) !=
            0)
            return 10;
        env.set("QUENZA_STRICT_UNPACK_MODE", "0");
        if (archive_extract_entry(archive.status, archive_entry_by_name(archive.status, "f")) != 0)
            return 11;
        // After the first conflict the variable has no effect any more.
        env.set("QUENZA_STRICT_UNPACK_MODE", "1");
        if (archive_extract_entry(archive.status, archive_entry_by_name(archive.status, "g")) != 0)
            return 12;
        return 0;
    });
    EXPECT_EQ(child.exit_code(), 0) << child.err;
    EXPECT_EQ(child.err.find("ERROR"), std::string::npos) << child.err;
    EXPECT_EQ(read_file(out + "/g"), "3");

    // The child shares the file system, so its lenient run has overwritten f. The second half
    // checks the opposite direction: a strict setting, once read, also outlasts the removal of the
    // variable.
    write_file(out + "/f", "old");
    child = run_in_child([&] {
        strict_unpack_mode = STRICT_UNPACK_UNREAD;
        ScopedEnv env;
        env.set("QUENZA_STRICT_UNPACK_MODE", "1");
        int first =
            archive_extract_entry(archive.status, archive_entry_by_name(archive.status, "f"));
        env.unset("QUENZA_STRICT_UNPACK_MODE");
        int second =
            archive_extract_entry(archive.status, archive_entry_by_name(archive.status, "f"));
        return first == -1 && second == -1 ? 0 : 1;
    });
    EXPECT_EQ(child.exit_code(), 0) << child.err;
    EXPECT_EQ(read_file(out + "/f"), "old");
}

TEST_F(EntryExtraction, TargetPathMayHaveAtMost4094Characters) {
    // Components of at most 200 characters, so each stays a legal file name.
    auto name_of_length = [](std::size_t length) {
        // The loop stops while at least one character is left for the file name. For length 500 it
        // adds two directories, 402 characters with their slashes, and the name gets 98. The rest
        // is at most 201 characters, within the 255 that Linux file systems commonly allow.
        std::string name;
        while (name.size() + 201 < length) name += std::string(200, 'd') + "/";
        name += std::string(length - name.size(), 'f');
        return name;
    };
    // The 1 is the slash between out and the name. With an out of 20 characters the room is 4073,
    // and 20 + 1 + 4073 = 4094. The two longer names give paths of 4095 and 4104 characters.
    std::size_t room = 4094 - out.size() - 1;
    std::string fits = name_of_length(room);
    std::string too_long = name_of_length(room + 1);
    std::string far_too_long = name_of_length(room + 10);
    load({make_entry(fits, 'x', "x"), make_entry(too_long, 'x', "y"),
          make_entry(far_too_long, 'x', "z")});
    Outcome ok = extract(fits.c_str());
    EXPECT_EQ(ok.result, 0) << ok.err;
    EXPECT_EQ(read_file(out + "/" + fits), "x");
    for (const std::string &name : {too_long, far_too_long}) {
        Outcome refused = extract(name.c_str());
        EXPECT_EQ(refused.result, -1);
        EXPECT_NE(refused.err.find("Failed to extract " + name + ": failed to open target file!\n"),
                  std::string::npos);
    }
}

// The link's target is the entry's data up to the first NUL, or all of it when there is none, so
// the code may not rely on a terminator in the archive. The target need not exist and is stored as
// given, absolute or relative.
TEST_F(EntryExtraction, LinkEntriesBecomeSymbolicLinks) {
    struct Case {
        const char *name;
        // The explicit lengths count the literal's terminating NUL where the entry is to contain
        // one: "libz.so.1" has 9 characters and is stored as 10 bytes.
        std::string data;
        bool compress;
        std::string target;
    };
    const std::vector<Case> cases = {
        {"plain", std::string("libz.so.1", 10), false, "libz.so.1"},
        {"sub/dir/compressed", std::string("/absolute/elsewhere", 20), true, "/absolute/elsewhere"},
        {"without-nul", "no-terminator", false, "no-terminator"},
        {"stops-at-nul", std::string("first\0second", 12), false, "first"},
        {"dangling", std::string("../missing", 11), false, "../missing"},
    };
    std::vector<TestEntry> entries;
    for (const Case &c : cases) entries.push_back(make_entry(c.name, 'n', c.data, c.compress));
    load(entries);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(extract(c.name).result, 0);
        EXPECT_TRUE(is_symlink(out + "/" + c.name));
        EXPECT_EQ(link_target(out + "/" + c.name), c.target);
    }
    EXPECT_EQ(mode_of(out + "/sub/dir"), 0700u);
}

// Extracting under another name: files, compressed files and links land at
// the target (its directories made), nothing appears at the entry's own name,
// the target is checked as an entry name would be, and messages name it.
TEST_F(EntryExtraction, ExtractAsWritesUnderTheTargetName) {
    load({make_entry("lib.so", 'b', "elf", true), make_entry("data", 'x', "text"),
          make_entry("link", 'n', std::string("lib.so", 7)),
          raw_entry("broken", "not a zlib stream", 10)});
    struct Case {
        const char *name, *target;
        int result;
        std::string err;
    };
    const std::vector<Case> cases = {
        {"lib.so", "__splash/lib.so", 0, ""},
        {"data", "__splash/sub/data", 0, ""},
        {"link", "__splash/link", 0, ""},
        {"data", "../escaped", -1,
         "Failed to extract ../escaped: entry name is not a safe relative path!\n"},
        {"broken", "__splash/broken", -1,
         "Failed to extract __splash/broken: decompression resulted in return code -3!\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.name) + " as " + c.target);
        const TOC_ENTRY *entry = archive.entry(c.name);
        ASSERT_NE(entry, nullptr);
        testing::internal::CaptureStderr();
        EXPECT_EQ(archive_extract_as(archive.status, entry, c.target), c.result);
        std::string err = testing::internal::GetCapturedStderr();
        if (c.err.empty())
            EXPECT_EQ(err, "");
        else
            EXPECT_NE(err.find(c.err), std::string::npos) << err;
        // Checked for failures as well: neither a success nor a refusal may leave something at the
        // entry's own name.
        EXPECT_FALSE(exists(out + "/" + c.name));
    }
    EXPECT_EQ(read_file(out + "/__splash/lib.so"), "elf");
    EXPECT_EQ(mode_of(out + "/__splash/lib.so"), 0700u);
    EXPECT_EQ(read_file(out + "/__splash/sub/data"), "text");
    // The text of the link is not adapted to the new place. It still resolves, because lib.so was
    // extracted into the same directory under __splash.
    EXPECT_EQ(link_target(out + "/__splash/link"), "lib.so");
    EXPECT_FALSE(exists(dir.file("escaped")));
}

// Unlike a file entry, which may replace an existing file with a warning, a link entry does not
// displace what is already there, and the file keeps its content.
TEST_F(EntryExtraction, LinkOverAnExistingPathFails) {
    load({make_entry("taken", 'n', std::string("target", 7))});
    write_file(out + "/taken", "already here");
    Outcome result = extract("taken");
    EXPECT_EQ(result.result, -1);
    EXPECT_NE(result.err.find("Failed to create symbolic link taken!\n"), std::string::npos);
    EXPECT_EQ(read_file(out + "/taken"), "already here");
}

TEST_F(EntryExtraction, NothingIsWrittenBeforeTheDirectoryIsReady) {
    load({make_entry("f", 'x', "data"), make_entry("l", 'n', std::string("t", 2))});
    // load has made the directory ready, so the flag is cleared afterwards. The path in the record
    // stays valid, which shows that the flag alone decides.
    archive.status->extraction_dir_ready = 0;
    for (const char *name : {"f", "l"}) {
        Outcome result = extract(name);
        EXPECT_EQ(result.result, -1);
        EXPECT_NE(result.err.find("qnz_arch_extract2fs was called before temporary directory was "
                                  "initialized!\n"),
                  std::string::npos);
        EXPECT_FALSE(exists(out + "/" + name));
    }
}

// Two ways the target cannot be opened: the name is already a directory, or a parent component is
// a plain file, so that the directory for it cannot be made.
TEST_F(EntryExtraction, TargetThatIsADirectoryOrUnderAFileFails) {
    load({make_entry("dir", 'x', "data"), make_entry("file/below", 'x', "data")});
    mkdir((out + "/dir").c_str(), 0700);
    write_file(out + "/file", "plain file");
    for (const char *name : {"dir", "file/below"}) {
        Outcome result = extract(name);
        EXPECT_EQ(result.result, -1);
        EXPECT_NE(result.err.find(std::string("Failed to extract ") + name +
                                  ": failed to open target file!\n"),
                  std::string::npos)
            << result.err;
    }
}

TEST_F(EntryExtraction, MissingOrUnwritableBaseFails) {
    load({make_entry("f", 'x', "data"), make_entry("sub/f", 'x', "data"),
          make_entry("l", 'n', std::string("t", 2))},
         out);
    // Parent directories of an entry are made on demand, but the extraction directory itself is
    // not: sub/f has to fail here just as f does.
    std::strcpy(archive.status->extraction_dir, (out + "/missing").c_str());
    for (const char *name : {"f", "sub/f"}) {
        Outcome result = extract(name);
        EXPECT_EQ(result.result, -1);
        EXPECT_NE(result.err.find("failed to open target file!\n"), std::string::npos);
    }
    EXPECT_NE(extract("l").err.find("Failed to create symbolic link l!\n"), std::string::npos);

    // Without root, a directory that belongs to root cannot be written to.
    std::strcpy(archive.status->extraction_dir, out.c_str());
    // These modes let the unprivileged child reach the directory and read the archive, so that the
    // refusal can be put down to the missing write permission.
    chmod(dir.path().c_str(), 0755);
    chmod(out.c_str(), 0755);
    chmod(archive_path.c_str(), 0644);
    for (const char *name : {"f", "sub/f", "l"}) {
        ChildResult child = run_in_child([&] {
            // Code 99 keeps a child that could not change its user apart from one whose extraction
            // wrongly succeeded, which gives 1.
            if (drop_privileges() != 0) return 99;
            return archive_extract_entry(archive.status,
                                         archive_entry_by_name(archive.status, name)) == -1
                       ? 0
                       : 1;
        });
        ASSERT_NE(child.exit_code(), 99) << "cannot drop privileges";
        EXPECT_EQ(child.exit_code(), 0) << name << child.err;
        EXPECT_FALSE(exists(out + "/" + name));
    }
}

/// A 64 KiB tmpfs mounted for the test (read-only if asked); unmounted at the end.
class SmallFileSystem {
   public:
    explicit SmallFileSystem(const std::string &path, unsigned long flags = 0) : path_(path) {
        mkdir(path.c_str(), 0700);
        // Mounting needs privileges the test may lack, so failure is recorded instead of reported
        // and the tests skip themselves. The result of mkdir is not needed: a path that exists can
        // be mounted over, and a missing one makes the mount fail.
        mounted_ = mount("tmpfs", path.c_str(), "tmpfs", flags, "size=64k,mode=0700") == 0;
    }
    ~SmallFileSystem() {
        // MNT_DETACH takes the mount out of the tree even if something in it is still open. As a
        // local of the test body the object is destroyed before the fixture, so the temporary
        // directory is no longer a mount point when it is cleaned up.
        if (mounted_) umount2(path_.c_str(), MNT_DETACH);
    }
    bool mounted() const { return mounted_; }

    /// Writes filler until the file system refuses more.
    void fill() {
        FILE *filler = std::fopen((path_ + "/filler").c_str(), "wb");
        if (!filler) return;
        std::string block(4096, 'f');
        // The flush after each block brings a full file system to light at once. Without it fwrite
        // could report success for bytes that still sit in the stream's buffer.
        while (std::fwrite(block.data(), 1, block.size(), filler) == block.size() &&
               std::fflush(filler) == 0) {
        }
        std::fclose(filler);
        // Whatever a last partial page left room for is taken too.
        int fd = open((path_ + "/filler2").c_str(), O_WRONLY | O_CREAT, 0600);
        while (fd >= 0 && write(fd, "x", 1) == 1) {
        }
        if (fd >= 0) close(fd);
    }

   private:
    std::string path_;
    bool mounted_ = false;
};

TEST_F(EntryExtraction, ReadOnlyFileSystemFailsTheEntry) {
    // A read-only mount is used because root, whom the tests need for mounting, is not stopped by
    // permission bits. It has to be in place before the extraction, and it covers whatever out
    // held.
    SmallFileSystem read_only(out, MS_RDONLY);
    if (!read_only.mounted())
        GTEST_SKIP() << "cannot mount a tmpfs here (needs root): " << std::strerror(errno);
    load({make_entry("f", 'x', "data"), make_entry("sub/f", 'x', "data", true),
          make_entry("l", 'n', std::string("t", 2))},
         out);
    for (const char *name : {"f", "sub/f"}) {
        Outcome result = extract(name);
        EXPECT_EQ(result.result, -1);
        EXPECT_NE(result.err.find(std::string("Failed to extract ") + name +
                                  ": failed to open target file!\n"),
                  std::string::npos)
            << result.err;
    }
    EXPECT_NE(extract("l").err.find("Failed to create symbolic link l!\n"), std::string::npos);
}

TEST_F(EntryExtraction, FullFileSystemFailsTheEntry) {
    SmallFileSystem small(out);
    if (!small.mounted())
        GTEST_SKIP() << "cannot mount a tmpfs here (needs root): " << std::strerror(errno);
    load({make_entry("stored-large", 'x', random_bytes(200000, 6)),
          make_entry("compressed-large", 'x', random_bytes(200000, 7), true),
          make_entry("stored-small", 'x', "a few bytes"),
          make_entry("compressed-small", 'x', "a few bytes", true)},
         out);
    // Accepts both messages for either kind of entry: a stored one reports the failed chunk, a
    // compressed one a return code of -1, which is Z_ERRNO.
    auto expect_write_failure = [&](const char *name) {
        Outcome result = extract(name);
        EXPECT_EQ(result.result, -1) << name;
        std::string prefix = std::string("Failed to extract ") + name + ": ";
        EXPECT_TRUE(result.err.find(prefix + "failed to write data chunk!\n") !=
                        std::string::npos ||
                    result.err.find(prefix + "decompression resulted in return code -1!\n") !=
                        std::string::npos)
            << result.err;
    };
    // Too big for the file system: fails while writing.
    for (const char *name : {"stored-large", "compressed-large"}) {
        expect_write_failure(name);
        // Removes the partial file so that its space is free again and the next large entry fails
        // by its own writing: 200000 bytes do not fit into 65536.
        unlink((out + "/" + name).c_str());
    }
    // Small enough to sit in a stream buffer until it is flushed, if the
    // target were buffered; a full disk must still fail the entry.
    small.fill();
    for (const char *name : {"stored-small", "compressed-small"}) expect_write_failure(name);
    testing::internal::CaptureStderr();
    // The copy shares the rule that a full disk is a failure, but reports it by its result alone
    // and prints nothing. Any readable regular file would do as the source.
    EXPECT_FALSE(copy_into_out(archive_path, "copied"));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// The copy gets mode 0700 whatever the source has, here 0644, and its missing parent directories
// are made. The archive's content does not matter, as it is loaded to obtain a record with an
// extraction directory.
TEST_F(EntryExtraction, CopyFileIntoCopiesWithMode0700) {
    load({make_entry("an-option", 'o')});
    std::string content = random_bytes(10000, 8);
    write_file(dir.file("source"), content, 0644);
    mkdir(dir.file("a-directory").c_str(), 0700);
    testing::internal::CaptureStderr();
    EXPECT_TRUE(copy_into_out(dir.file("source"), "lib/deep/copy.so"));
    EXPECT_FALSE(copy_into_out(dir.file("missing"), "from-missing"));
    EXPECT_FALSE(copy_into_out(dir.file("a-directory"), "from-directory"));
    // Stands for the FIFOs and terminals that would block and the devices
    // that never end: only regular files are copied.
    EXPECT_FALSE(copy_into_out("/dev/null", "from-device"));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(read_file(out + "/lib/deep/copy.so"), content);
    EXPECT_EQ(mode_of(out + "/lib/deep/copy.so"), 0700u);
    EXPECT_EQ(mode_of(out + "/lib/deep"), 0700u);
    // A source that is refused must be noticed before the target is created, so no empty file may
    // be left under these names.
    for (const char *name : {"from-missing", "from-directory", "from-device"})
        EXPECT_FALSE(exists(out + "/" + name)) << name;
}

}  // namespace
