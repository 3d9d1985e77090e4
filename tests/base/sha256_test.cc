/*
 * Hashes each known message through the start, add, finish sequence, once per piece size, and
 * compares the hex text with the expected digest, so buffering between calls is tested along with
 * the hash itself.
 */
#include "base/sha256.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>

namespace {

// piece must not be 0, or a non-empty message would loop forever.
std::string hex_digest(const std::string &message, std::size_t piece) {
    SHA256 digest;
    sha256_start(&digest);
    // An empty message skips sha256_add entirely; 64 bytes in pieces of 7 make nine full calls and
    // a last one of 1 byte.
    for (std::size_t at = 0; at < message.size(); at += piece)
        sha256_add(&digest, message.data() + at, std::min(piece, message.size() - at));
    unsigned char out[SHA256_SIZE];
    sha256_finish(&digest, out);
    std::string text;
    // Two hex digits and the null that snprintf appends.
    char two[3];
    for (unsigned char byte : out) {
        snprintf(two, sizeof two, "%02x", byte);
        text += two;
    }
    return text;
}

// The examples of FIPS 180-4's companion (NIST's SHA-256 example values),
// and lengths around the 55/56/64-byte padding boundaries checked against
// sha256sum.
TEST(Sha256, KnownDigestsWhateverThePiecesTheMessageComesIn) {
    struct Case {
        std::string message;
        const char *digest;
    } cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(55, 'a'), "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
        {std::string(56, 'a'), "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a"},
        {std::string(64, 'a'), "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
        {std::string(1000000, 'a'),
         "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const Case &c : cases) {
        // 7 does not divide the 64-byte block, so pieces straddle block boundaries; 1 << 20
        // exceeds the longest message, which then arrives whole.
        for (std::size_t piece :
             {std::size_t{1}, std::size_t{7}, std::size_t{64}, std::size_t{1} << 20}) {
            SCOPED_TRACE(testing::Message() << c.message.size() << " bytes in pieces of " << piece);
            EXPECT_EQ(hex_digest(c.message, piece), c.digest);
        }
    }
}

}  // namespace
