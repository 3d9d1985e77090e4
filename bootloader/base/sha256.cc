#include "base/sha256.h"

#include <cstring>

#include "base/big_endian.h"

namespace {

// The first 32 bits of the fractional parts of the cube roots of the first
// 64 primes (FIPS 180-4, 4.2.2).
constexpr uint32_t ROUND_CONSTANTS[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

// The first 32 bits of the fractional parts of the square roots of the first
// 8 primes (5.3.3).
constexpr uint32_t INITIAL_STATE[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                       0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

// n must be 1 to 31: at 0 the left shift would be by 32, which is undefined for a 32-bit value.
constexpr uint32_t rotate_right(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

// The hash computation of one 512-bit block (6.2.2).
void compress(uint32_t state[8], const unsigned char block[64]) {
    uint32_t w[64];
    for (int t = 0; t < 16; ++t) w[t] = read_big_endian32(block + 4 * t);
    for (int t = 16; t < 64; ++t) {
        uint32_t s0 = rotate_right(w[t - 15], 7) ^ rotate_right(w[t - 15], 18) ^ (w[t - 15] >> 3);
        uint32_t s1 = rotate_right(w[t - 2], 17) ^ rotate_right(w[t - 2], 19) ^ (w[t - 2] >> 10);
        w[t] = s1 + w[t - 7] + s0 + w[t - 16];
    }
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
    for (int t = 0; t < 64; ++t) {
        uint32_t sum1 = rotate_right(e, 6) ^ rotate_right(e, 11) ^ rotate_right(e, 25);
        uint32_t choose = (e & f) ^ (~e & g);
        uint32_t t1 = h + sum1 + choose + ROUND_CONSTANTS[t] + w[t];
        uint32_t sum0 = rotate_right(a, 2) ^ rotate_right(a, 13) ^ rotate_right(a, 22);
        uint32_t majority = (a & b) ^ (a & c) ^ (b & c);
        uint32_t t2 = sum0 + majority;
        h = g;
        g = f;
        f = e;
        e = d + t1;
        d = c;
        c = b;
        b = a;
        a = t1 + t2;
    }
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
    state[5] += f;
    state[6] += g;
    state[7] += h;
}

}  // namespace

void sha256_start(SHA256 *digest) {
    std::memcpy(digest->state, INITIAL_STATE, sizeof digest->state);
    digest->length = 0;
    digest->used = 0;
}

void sha256_add(SHA256 *digest, const void *data, std::size_t size) {
    const unsigned char *bytes = static_cast<const unsigned char *>(data);
    digest->length += size;
    // A partly filled block is topped up first: with 60 bytes held and 10 arriving, 4 complete it
    // and 6 are left for the code below.
    if (digest->used > 0) {
        std::size_t take = sizeof digest->block - digest->used;
        if (take > size) take = size;
        std::memcpy(digest->block + digest->used, bytes, take);
        digest->used += take;
        bytes += take;
        size -= take;
        if (digest->used < sizeof digest->block) return;
        compress(digest->state, digest->block);
        digest->used = 0;
    }
    for (; size >= sizeof digest->block; bytes += 64, size -= 64) compress(digest->state, bytes);
    // Fewer than 64 bytes remain here, so used stays below 64 between calls.
    std::memcpy(digest->block, bytes, size);
    digest->used = size;
}

void sha256_finish(SHA256 *digest, unsigned char out[SHA256_SIZE]) {
    // Padding (5.1.1): a 1 bit, zeros up to 56 bytes into a block, then the
    // message length in bits, big-endian.
    uint64_t bits = digest->length * 8;
    unsigned char pad[72] = {0x80};
    std::size_t pad_size = (digest->used < 56 ? 56 : 120) - digest->used;
    for (std::size_t i = 0; i < 8; ++i)
        pad[pad_size + i] = static_cast<unsigned char>(bits >> (56 - 8 * i));
    sha256_add(digest, pad, pad_size + 8);
    for (int i = 0; i < 8; ++i) {
        out[4 * i] = static_cast<unsigned char>(digest->state[i] >> 24);
        out[4 * i + 1] = static_cast<unsigned char>(digest->state[i] >> 16);
        out[4 * i + 2] = static_cast<unsigned char>(digest->state[i] >> 8);
        out[4 * i + 3] = static_cast<unsigned char>(digest->state[i]);
    }
}
