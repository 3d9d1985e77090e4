#pragma once
// SHA-256 (FIPS 180-4), to tell an archive entry that was damaged on its way
// (a short copy, a bad disk, a flipped bit) from the one the packer wrote. It
// guards against damage, not against someone who rewrites the archive: they
// can rewrite the digests too.

#include <cstddef>
#include <cstdint>

constexpr std::size_t SHA256_SIZE = 32;

/// The running state of one digest.
struct SHA256 {
    uint32_t state[8];
    uint64_t length;          // bytes taken so far
    unsigned char block[64];  // the part of a block taken so far
    std::size_t used;         // bytes in block
};

/// Starts a digest.
void sha256_start(SHA256 *digest);

/// Takes the next size bytes of the message.
void sha256_add(SHA256 *digest, const void *data, std::size_t size);

/// Ends the message and writes its 32-byte digest.
void sha256_finish(SHA256 *digest, unsigned char out[SHA256_SIZE]);
