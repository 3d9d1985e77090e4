// Unpacking entries whose zlib stream the chunk index cuts into chunks: the
// workers inflate the chunks at once, each into its place in the file, and
// what lands on disk and is printed does not depend on how many there are;
// an index that does not fit its entry makes the entry damaged.

#include <gtest/gtest.h>
#include <zlib.h>

#include <functional>
#include <string>
#include <vector>

#include "archive/bulk_extraction.h"
#include "archive/chunk_index.h"
#include "archive/extraction_dir.h"
#include "unpack_test_support.h"

using namespace qnz_test;
using namespace unpack_test;

namespace {

// Compresses one data block in pieces, packs it with a hand-built index into a small archive, and
// unpacks that with different worker counts. deflate_in_chunks notes offsets as it compresses,
// index_record turns them into the index entry's bytes, and make lays out the archive around both.
// The fixture's unpack loads and extracts it, then gathers result, messages and files in an
// Outcome. The tests compare sound outcomes with the original data and damaged ones with the run
// that has 0 workers.
std::string big_endian(uint32_t value) {
    std::string out(4, '\0');
    for (int i = 0; i < 4; ++i) out[i] = static_cast<char>(value >> (24 - 8 * i));
    return out;
}

/// Varied bytes that still compress: a few words in a pseudo-random order.
std::string sample(std::size_t size, uint32_t seed) {
    static const char *const words[] = {"spam ", "eggs ", "ham\n", "\x01\x02\x03", "bacon "};
    std::string out;
    while (out.size() < size) {
        // Unsigned arithmetic wraps at 32 bits, so a seed gives the same bytes on each run. The
        // upper bits are used because the low ones repeat after short periods.
        seed = seed * 1664525u + 1013904223u;
        out += words[(seed >> 24) % 5];
        out += static_cast<char>(seed >> 16);
    }
    out.resize(size);
    return out;
}

/// A zlib stream of data fully flushed every chunk_size bytes, and its chunks.
struct Chunked {
    std::string stream;
    std::vector<CHUNK> chunks;
};

// Compresses data piece by piece through one z_stream and notes where each piece lies in the
// output. A full flush ends on a byte boundary and drops the history, so the next piece refers to
// nothing before it and can be inflated alone. chunk_size must not be 0, since the loop advances
// by it.
Chunked deflate_in_chunks(const std::string &data, std::size_t chunk_size) {
    z_stream z = {};
    deflateInit(&z, 6);
    Chunked made;
    std::vector<unsigned char> out(deflateBound(&z, data.size()) + 1024);
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    for (std::size_t at = 0; at < data.size(); at += chunk_size) {
        std::size_t length = std::min(chunk_size, data.size() - at);
        // The first deflate call writes the zlib header, so total_out is still 0 here and the
        // header's size has to be put in by hand. Later pieces start exactly where the one before
        // ended.
        uint32_t start = at == 0 ? ZLIB_HEADER_SIZE : static_cast<uint32_t>(z.total_out);
        z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data.data() + at));
        z.avail_in = static_cast<uInt>(length);
        bool last = at + length == data.size();
        deflate(&z, last ? Z_FINISH : Z_FULL_FLUSH);
        // Finishing also writes the check value, which belongs to the whole stream and not to the
        // last chunk.
        uint32_t end = static_cast<uint32_t>(z.total_out) - (last ? ZLIB_TRAILER_SIZE : 0);
        made.chunks.push_back({start, end - start, static_cast<uint32_t>(length)});
    }
    made.stream.assign(reinterpret_cast<char *>(out.data()), z.total_out);
    deflateEnd(&z);
    return made;
}

// A record is the entry's TOC index, the number of chunks and three words per chunk, all of 32
// bits: 8 + 19 * 12 = 236 bytes for the fixture's chunks. Records can be joined end to end.
std::string index_record(uint32_t entry_index, const std::vector<CHUNK> &chunks) {
    std::string out = big_endian(entry_index) + big_endian(static_cast<uint32_t>(chunks.size()));
    for (const CHUNK &c : chunks)
        out += big_endian(c.offset) + big_endian(c.compressed_length) + big_endian(c.length);
    return out;
}

// The stream goes in as it stands and the length is given apart from it, so a broken stream can
// still claim the right size.
TestEntry stream_entry(const std::string &name, const std::string &stream, std::size_t length) {
    TestEntry entry = make_entry(name, 'b', "", true);
    entry.raw_data = stream;
    entry.uncompressed_length = static_cast<uint32_t>(length);
    return entry;
}

class ChunkedExtraction : public ::testing::Test {
   protected:
    TempDir dir;
    Attached archive;
    // Chunks of 256 KiB keep the fixture small and still give the workers
    // nineteen chunks to share, the last one short.
    std::string data = sample((19u << 18) - 1000, 7);
    // data is 19 * 262144 - 1000 = 4979736 bytes: eighteen full chunks and a last one of 261144.
    // Initialisers run in order of declaration, so data must stand above this line, as old_style
    // must above old_stream.
    Chunked chunked = deflate_in_chunks(data, 1u << 18);
    std::string old_style = sample(3u << 20, 11);  // one stream, no record
    std::string old_stream = zlib_compress(old_style);

    /// The archive: a small file, the chunked one (TOC index 1), a large
    /// entry written as one stream, the index, and a file after them all.
    TestArchive make(const std::string &stream, const std::string &index) const {
        TestArchive a;
        // The damage cases depend on this order: index 1 is the chunked file, 3 the index itself,
        // and nothing above 4 exists.
        a.entries.push_back(make_entry("first.py", 'x', "print(1)\n", true));
        a.entries.push_back(stream_entry("lib/libbig.so", stream, data.size()));
        a.entries.push_back(stream_entry("lib/libold.so", old_stream, old_style.size()));
        a.entries.push_back(make_entry("qnz-chunks", 'k', index));
        a.entries.push_back(make_entry("last.py", 'x', "print(2)\n", true));
        return a;
    }

    struct Outcome {
        int result;
        std::string err;
        std::string big;  // what stands in lib/libbig.so, or "missing"
        bool last_written;
    };

    // Unpacks into a directory of its own and removes it afterwards, so the same worker count can
    // be used case after case. The path holds that count, so it is replaced by OUT to let messages
    // of different runs be compared.
    Outcome unpack(const TestArchive &a, int workers) {
        std::string target = dir.file("out-" + std::to_string(workers));
        archive.load(a, dir.file("app"), target);
        testing::internal::CaptureStderr();
        int result = unpack_required_entries_on(archive.status, nullptr, workers);
        std::string err = replaced(testing::internal::GetCapturedStderr(), target, "OUT");
        Outcome outcome = {
            result, err,
            exists(target + "/lib/libbig.so") ? read_file(target + "/lib/libbig.so") : "missing",
            exists(target + "/last.py")};
        if (result == 0) {
            EXPECT_EQ(read_file(target + "/lib/libold.so"), old_style);
            EXPECT_EQ(mode_of(target + "/lib/libbig.so"), 0700u);
        }
        remove_directory_tree(target.c_str());
        return outcome;
    }
};

TEST_F(ChunkedExtraction, ChunksUnpackBitIdenticalWithAnyNumberOfWorkers) {
    ASSERT_EQ(chunked.chunks.size(), 19u);
    TestArchive a = make(chunked.stream, index_record(1, chunked.chunks));
    for (int workers : {0, 1, 2, 4, 8}) {
        SCOPED_TRACE(workers);
        Outcome outcome = unpack(a, workers);
        EXPECT_EQ(outcome.result, 0) << outcome.err;
        // Compared through EXPECT_TRUE, since EXPECT_EQ would print megabytes of data on a
        // mismatch.
        EXPECT_TRUE(outcome.big == data);
        EXPECT_TRUE(outcome.last_written);
    }
}

// An archive without an index, as earlier packers wrote it, and the same
// stream read whole by a bootloader that knows no index: the cuts are
// full flushes inside one sound stream.
TEST_F(ChunkedExtraction, TheStreamStillInflatesWholeWithoutItsIndex) {
    for (int workers : {0, 4}) {
        Outcome outcome = unpack(make(chunked.stream, ""), workers);
        EXPECT_EQ(outcome.result, 0) << outcome.err;
        EXPECT_TRUE(outcome.big == data);
    }
    std::string whole(data.size(), '\0');
    uLongf length = whole.size();
    ASSERT_EQ(
        uncompress(reinterpret_cast<Bytef *>(whole.data()), &length,
                   reinterpret_cast<const Bytef *>(chunked.stream.data()), chunked.stream.size()),
        Z_OK);
    EXPECT_TRUE(whole == data);
}

TEST_F(ChunkedExtraction, ADamagedIndexMakesTheEntryDamaged) {
    using Chunks = std::vector<CHUNK>;
    const Chunks good = chunked.chunks;
    auto edited = [&good](const std::function<void(Chunks &)> &edit) {
        Chunks chunks = good;
        edit(chunks);
        return index_record(1, chunks);
    };
    std::string flipped = chunked.stream;
    // One byte in the middle of the sixth chunk changes; offsets and lengths still fit, so the
    // damage can only show when the chunk is inflated.
    flipped[good[5].offset + good[5].compressed_length / 2] ^= 0x55;
    std::string bad_trailer = chunked.stream;
    bad_trailer[bad_trailer.size() - 1] ^= 1;
    std::string preset_dictionary = chunked.stream;  // FDICT set, check bits kept
    preset_dictionary[1] = static_cast<char>(preset_dictionary[1] ^ 0x20);
    // A zlib header read as a big-endian number must be divisible by 31. For the usual 78 9C,
    // setting the bit gives 78 BC = 30908, remainder 1, so BB is stored. Otherwise the header
    // would be refused for its check bits and not for the dictionary.
    preset_dictionary[1] = static_cast<char>(
        preset_dictionary[1] - (static_cast<unsigned char>(preset_dictionary[0]) * 256 +
                                static_cast<unsigned char>(preset_dictionary[1])) %
                                   31);
    struct Case {
        const char *what;
        std::string stream;
        std::string index;
        const char *message;
    };
    const char *entry_damaged = "Failed to extract lib/libbig.so: its chunk index is damaged (";
    const char *index_damaged = "Failed to read qnz-chunks: the chunk index is damaged (";
    const char *chunk_damaged = "Failed to extract lib/libbig.so: chunk ";
    // The messages differ by where the damage shows. A gap or a wrong sum is seen from one entry's
    // numbers; an unknown index, descending records or a record cut to 30 bytes, inside its second
    // chunk, spoil the index as a whole. Swapping the lengths 262144 and 261144 keeps the sum, so
    // only inflating reveals it.
    const std::vector<Case> cases = {
        {"gap", chunked.stream, edited([](Chunks &c) { c[3].offset += 1; }), entry_damaged},
        {"overlap", chunked.stream, edited([](Chunks &c) { c[3].offset -= 1; }), entry_damaged},
        {"no header", chunked.stream, edited([](Chunks &c) { c[0].offset = 0; }), entry_damaged},
        {"past the entry", chunked.stream,
         edited([](Chunks &c) { c.back().compressed_length += 1u << 20; }), entry_damaged},
        {"short of the stream", chunked.stream, edited([](Chunks &c) { c.pop_back(); }),
         entry_damaged},
        {"lengths add up to more", chunked.stream, edited([](Chunks &c) { c.back().length += 1; }),
         entry_damaged},
        {"empty chunk", chunked.stream, edited([](Chunks &c) { c[2].length = 0; }), entry_damaged},
        {"chunk too large", chunked.stream,
         edited([](Chunks &c) { c[2].length = CHUNK_MAX_LENGTH + 1; }), entry_damaged},
        {"names the index itself", chunked.stream, index_record(3, good),
         "Failed to extract qnz-chunks: its chunk index is damaged (it names an entry that is not "
         "a compressed file)!"},
        {"names no entry", chunked.stream, index_record(99, good), index_damaged},
        {"records out of order", chunked.stream,
         index_record(1, good) + index_record(0, {{2, 10, 9}}), index_damaged},
        {"cut short", chunked.stream, index_record(1, good).substr(0, 30), index_damaged},
        {"no chunks", chunked.stream, index_record(1, {}), index_damaged},
        {"lengths swapped", chunked.stream,
         edited([](Chunks &c) { std::swap(c[0].length, c.back().length); }), chunk_damaged},
        {"data corrupt", flipped, index_record(1, good), chunk_damaged},
        {"check value wrong", bad_trailer, index_record(1, good),
         "Failed to extract lib/libbig.so: decompression resulted in return code -3!"},
        {"header asks for a dictionary", preset_dictionary, index_record(1, good),
         "Failed to extract lib/libbig.so: decompression resulted in return code -3!"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TestArchive a = make(c.stream, c.index);
        // The run with 0 workers sets the reference: the others must print the very same text,
        // even with several chunks in work when the damage is found.
        Outcome one = unpack(a, 0);
        EXPECT_EQ(one.result, -1);
        EXPECT_NE(one.err.find(c.message), std::string::npos) << one.err;
        EXPECT_FALSE(one.last_written);
        for (int workers : {1, 4}) {
            Outcome many = unpack(a, workers);
            EXPECT_EQ(many.result, -1);
            EXPECT_EQ(many.err, one.err);
            EXPECT_FALSE(many.last_written);
        }
    }
}

}  // namespace
