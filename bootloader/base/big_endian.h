#pragma once
// The byte order of every integer that crosses a file or a pipe: the
// archive's TOC, the splash channel's message headers, SHA-256's words.

#include <cstdint>

/// The unsigned 32-bit integer stored most significant byte first in the four
/// bytes at bytes, which need not be aligned.
inline uint32_t read_big_endian32(const unsigned char *bytes) {
    return static_cast<uint32_t>(bytes[0]) << 24 | static_cast<uint32_t>(bytes[1]) << 16 |
           static_cast<uint32_t>(bytes[2]) << 8 | static_cast<uint32_t>(bytes[3]);
}
