#include "archive/inflate_engine.h"

#include <libdeflate.h>
#include <zlib.h>

#include <climits>
#include <cstring>
#include <new>

struct INFLATER {
    libdeflate_decompressor *decompressor;
};

INFLATER *inflater_create() {
    libdeflate_decompressor *decompressor = libdeflate_alloc_decompressor();
    if (decompressor == nullptr) return nullptr;
    INFLATER *inflater = new (std::nothrow) INFLATER{decompressor};
    if (inflater == nullptr) libdeflate_free_decompressor(decompressor);
    return inflater;
}

void inflater_destroy(INFLATER *inflater) {
    if (inflater == nullptr) return;
    libdeflate_free_decompressor(inflater->decompressor);
    delete inflater;
}

namespace {

/// What a libdeflate call's result means; every failure on the data itself
/// is INFLATE_BROKEN.
INFLATE_RESULT libdeflate_outcome(libdeflate_result result, std::size_t produced,
                                  std::size_t out_length) {
    if (result == LIBDEFLATE_INSUFFICIENT_SPACE) return {INFLATE_LONG, 0, 0};
    if (result != LIBDEFLATE_SUCCESS) return {INFLATE_BROKEN, Z_DATA_ERROR, 0};
    if (produced < out_length) return {INFLATE_SHORT, 0, produced};
    return {INFLATE_DONE, 0, produced};
}

}  // namespace

INFLATE_RESULT inflater_run(INFLATER *inflater, const unsigned char *in, std::size_t in_length,
                            unsigned char *out, std::size_t out_length) {
    // actual_in_nbytes_ret given: bytes after the stream's end are allowed.
    // actual_out_nbytes_ret given: a stream that ends early says how early.
    std::size_t consumed = 0, produced = 0;
    libdeflate_result result = libdeflate_zlib_decompress_ex(inflater->decompressor, in, in_length,
                                                             out, out_length, &consumed, &produced);
    INFLATE_RESULT mapped = libdeflate_outcome(result, produced, out_length);
    // libdeflate does not tell a truncated stream from a corrupt one;
    // zlib does, and a failure may cost a second pass.
    if (mapped.outcome == INFLATE_BROKEN) return inflate_with_zlib(in, in_length, out, out_length);
    return mapped;
}

INFLATE_RESULT inflater_run_raw(INFLATER *inflater, const unsigned char *in, std::size_t in_length,
                                unsigned char *out, std::size_t out_length, std::size_t *consumed) {
    std::size_t produced = 0;
    *consumed = 0;
    libdeflate_result result = libdeflate_deflate_decompress_ex(
        inflater->decompressor, in, in_length, out, out_length, consumed, &produced);
    return libdeflate_outcome(result, produced, out_length);
}

namespace {

/// Feeds at most UINT_MAX bytes per call, zlib's counters being unsigned int.
uInt clamp(std::size_t length) { return length > UINT_MAX ? UINT_MAX : static_cast<uInt>(length); }

/// A call that asks for one byte beyond the declared length: whether the
/// stream goes on there, or what it says instead.
int probe_past_end(z_stream *stream, bool *long_output) {
    unsigned char probe;
    stream->next_out = &probe;
    stream->avail_out = 1;
    int code = inflate(stream, Z_NO_FLUSH);
    if (stream->avail_out == 0) *long_output = true;
    return code == Z_NEED_DICT ? Z_DATA_ERROR : code;
}

int inflate_all(z_stream *stream, std::size_t in_left, std::size_t out_left, bool *long_output) {
    for (;;) {
        uInt in_now = clamp(in_left), out_now = clamp(out_left);
        stream->avail_in = in_now;
        stream->avail_out = out_now;
        int code = inflate(stream, Z_NO_FLUSH);
        in_left -= in_now - stream->avail_in;
        out_left -= out_now - stream->avail_out;
        if (code == Z_NEED_DICT) return Z_DATA_ERROR;
        if (code != Z_OK && code != Z_BUF_ERROR) return code;
        if (out_left == 0) return probe_past_end(stream, long_output);
        // Input used up, or no progress possible: the stream is cut short.
        if (in_left == 0 || code == Z_BUF_ERROR) return code;
    }
}

}  // namespace

INFLATE_RESULT inflate_with_zlib(const unsigned char *in, std::size_t in_length, unsigned char *out,
                                 std::size_t out_length) {
    z_stream stream;
    std::memset(&stream, 0, sizeof stream);
    if (inflateInit(&stream) != Z_OK) return {INFLATE_NO_MEMORY, 0, 0};
    stream.next_in = const_cast<unsigned char *>(in);
    stream.next_out = out;
    bool long_output = false;
    int code = inflate_all(&stream, in_length, out_length, &long_output);
    std::size_t produced = stream.total_out;
    inflateEnd(&stream);
    if (long_output) return {INFLATE_LONG, 0, 0};
    if (code == Z_STREAM_END)
        return {produced == out_length ? INFLATE_DONE : INFLATE_SHORT, 0, produced};
    if (code == Z_MEM_ERROR) return {INFLATE_NO_MEMORY, 0, 0};
    // Input used up before the stream's end: Z_OK, or Z_BUF_ERROR when the
    // last call made no progress (an empty input); corrupt data Z_DATA_ERROR.
    return {INFLATE_BROKEN, code, 0};
}
