// Inflating whole streams: libdeflate's verdicts, and zlib's naming of a
// failure, for streams that are sound, short, long, cut off or corrupt.

#include "archive/inflate_engine.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/archive_builder.h"

using namespace qnz_test;

namespace {

// The bytes come from a fixed seed, so two calls with the same size agree; the test relies on this
// to rebuild what cases() compressed. The generator's top four bits choose each piece: 0 to 3 out
// of 16 values add one varied byte, the others a 14-character phrase that compresses well.
std::string mixed_bytes(std::size_t size) {
    std::string out;
    uint32_t seed = 7;
    while (out.size() < size) {
        seed = seed * 1664525u + 1013904223u;
        out += (seed >> 28) < 4 ? std::string(1, static_cast<char>(seed >> 16)) : "spam and eggs ";
    }
    // The last phrase can run past the requested size, so the surplus is cut off.
    out.resize(size);
    return out;
}

struct Case {
    const char *name;
    std::string stream;
    // Output room offered to the inflater, which the stream need not fill exactly.
    std::size_t declared;
    INFLATE_OUTCOME outcome;
    std::vector<int> codes;  // zlib codes accepted for INFLATE_BROKEN
};

std::vector<Case> cases() {
    const std::string data = mixed_bytes(300000);
    const std::string stream = zlib_compress(data);
    std::string corrupt = stream;
    // Starting at 20 leaves the two-byte zlib header intact, so the failure has to come from the
    // compressed data.
    for (std::size_t i = 20; i < corrupt.size(); i += 11)
        corrupt[i] = static_cast<char>(~corrupt[i]);
    // Only the last byte of the Adler-32 trailer changes: the data still inflates to its full
    // length and the checksum alone gives it away.
    std::string bad_checksum = stream;
    bad_checksum.back() = static_cast<char>(bad_checksum.back() ^ 1);
    return {
        {"exact", stream, data.size(), INFLATE_DONE, {}},
        {"trailing-bytes-ignored", stream + "after the stream", data.size(), INFLATE_DONE, {}},
        {"empty-data", zlib_compress(""), 0, INFLATE_DONE, {}},
        {"inflates-short", stream, data.size() + 1, INFLATE_SHORT, {}},
        {"inflates-long", stream, data.size() - 1, INFLATE_LONG, {}},
        {"declared-empty", stream, 0, INFLATE_LONG, {}},
        {"cut-in-half", stream.substr(0, stream.size() / 2), data.size(), INFLATE_BROKEN, {0, -5}},
        {"nothing", "", data.size(), INFLATE_BROKEN, {-5}},
        {"corrupt", corrupt, data.size(), INFLATE_BROKEN, {-3}},
        {"bad-checksum", bad_checksum, data.size(), INFLATE_BROKEN, {-3}},
        {"not-zlib", "plain text, not a stream", 100, INFLATE_BROKEN, {-3}},
    };
}

// The code matters only for a broken stream, and one match in the list is enough: the half stream
// may report 0 or -5 (Z_OK or Z_BUF_ERROR).
void expect_verdict(const Case &c, INFLATE_RESULT result) {
    EXPECT_EQ(result.outcome, c.outcome);
    if (c.outcome == INFLATE_BROKEN) {
        bool known = false;
        for (int code : c.codes) known = known || result.code == code;
        EXPECT_TRUE(known) << "zlib code " << result.code;
    }
}

TEST(InflateEngine, LibdeflateAndZlibAgreeOnEveryKindOfStream) {
    // One inflater serves the whole table, so a stream that fails must not spoil the runs after
    // it.
    INFLATER *inflater = inflater_create();
    ASSERT_NE(inflater, nullptr);
    const std::string expected = mixed_bytes(300000);
    for (const Case &c : cases()) {
        SCOPED_TRACE(c.name);
        // One byte of slack after the declared room shows a write past it.
        std::vector<unsigned char> out(c.declared + 1, 0xA5);
        const auto *in = reinterpret_cast<const unsigned char *>(c.stream.data());
        INFLATE_RESULT fast = inflater_run(inflater, in, c.stream.size(), out.data(), c.declared);
        expect_verdict(c, fast);
        EXPECT_EQ(out[c.declared], 0xA5);
        if (c.outcome == INFLATE_DONE) {
            EXPECT_EQ(std::string(out.begin(), out.begin() + c.declared),
                      expected.substr(0, c.declared));
        }
        std::vector<unsigned char> again(c.declared + 1, 0xA5);
        expect_verdict(c, inflate_with_zlib(in, c.stream.size(), again.data(), c.declared));
        EXPECT_EQ(again[c.declared], 0xA5);
    }
    inflater_destroy(inflater);
}

}  // namespace
