#include "base/big_endian.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

// Each byte lands in its own place, the top bit included, and nothing is read
// around the four bytes: the cases sit at every alignment of one buffer
// whose other bytes would change the result.
TEST(ReadBigEndian32, MostSignificantByteFirstAtAnyAlignment) {
    struct Case {
        unsigned char bytes[4];
        uint32_t expected;
    } cases[] = {
        {{0x00, 0x00, 0x00, 0x00}, 0},           {{0x00, 0x00, 0x00, 0x01}, 1},
        {{0x01, 0x00, 0x00, 0x00}, 0x01000000u}, {{0x12, 0x34, 0x56, 0x78}, 0x12345678u},
        {{0x80, 0x00, 0x00, 0x00}, 0x80000000u}, {{0xFF, 0xFF, 0xFF, 0xFE}, 0xFFFFFFFEu},
    };
    for (const Case &c : cases) {
        for (int offset = 0; offset < 4; ++offset) {
            unsigned char buffer[12];
            for (unsigned char &byte : buffer) byte = 0xA5;
            for (int i = 0; i < 4; ++i) buffer[offset + i] = c.bytes[i];
            EXPECT_EQ(read_big_endian32(buffer + offset), c.expected)
                << std::hex << c.expected << " at offset " << offset;
        }
    }
}

}  // namespace
