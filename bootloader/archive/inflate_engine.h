#pragma once
// Inflating one zlib stream whose compressed and uncompressed sizes are both
// known, from one whole buffer into another. libdeflate does the work: given
// the whole stream it inflates about twice as fast as zlib's streaming loop
// (bench/run_unpack_bench.sh measures both); zlib is kept to name a failure
// with the return code the streaming loop has always reported.

#include <cstddef>

/// How one stream turned out.
enum INFLATE_OUTCOME {
    INFLATE_DONE,    // exactly the declared number of bytes
    INFLATE_SHORT,   // a sound stream that ends before the declared length
    INFLATE_LONG,    // a stream that would inflate past the declared length
    INFLATE_BROKEN,  // corrupt or truncated: `code` holds zlib's return code
    INFLATE_NO_MEMORY,
};

struct INFLATE_RESULT {
    INFLATE_OUTCOME outcome;
    int code;              // zlib's return code for INFLATE_BROKEN, else 0
    std::size_t produced;  // bytes inflated, for INFLATE_SHORT
};

/// One thread's decompression state; a thread may not share it.
struct INFLATER;

/// A new inflater, or null when memory runs out.
INFLATER *inflater_create();
void inflater_destroy(INFLATER *inflater);

/// Inflates the stream at the start of in (bytes after its end are ignored)
/// into exactly out_length bytes at out.
INFLATE_RESULT inflater_run(INFLATER *inflater, const unsigned char *in, std::size_t in_length,
                            unsigned char *out, std::size_t out_length);

/// Inflates the raw deflate stream (no zlib header or trailer) at the start
/// of in into exactly out_length bytes at out; *consumed gets the number of
/// bytes of in that the stream took. A corrupt stream is INFLATE_BROKEN with
/// zlib's Z_DATA_ERROR.
INFLATE_RESULT inflater_run_raw(INFLATER *inflater, const unsigned char *in, std::size_t in_length,
                                unsigned char *out, std::size_t out_length, std::size_t *consumed);

/// The same with zlib alone, in one call: what the benchmark compares with,
/// and what names a failure.
INFLATE_RESULT inflate_with_zlib(const unsigned char *in, std::size_t in_length, unsigned char *out,
                                 std::size_t out_length);
