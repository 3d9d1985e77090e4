#include "archive/entry_data.h"

#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/big_endian.h"
#include "base/messages.h"

namespace {

/// Entries up to this size (compressed plus uncompressed) are inflated
/// whole; larger ones are streamed, so that memory stays bounded whatever
/// an entry declares.
constexpr std::size_t WHOLE_LIMIT = 64u * 1024 * 1024;

constexpr ENTRY_DATA_RESULT OK = {ENTRY_DATA_OK, 0, 0, 0};

ENTRY_DATA_RESULT failed(ENTRY_DATA_FAULT fault, int error_number = 0) {
    return {fault, 0, error_number, 0};
}

/// Marks a read that met the end of the file: the archive is truncated.
constexpr int END_OF_FILE = -1;

/// Reads length bytes at position; a file that ends early fails with
/// END_OF_FILE as its error number.
bool read_at(int fd, unsigned char *into, std::size_t length, uint64_t position,
             int *error_number) {
    while (length > 0) {
        ssize_t got = pread(fd, into, length, static_cast<off_t>(position));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            *error_number = got < 0 ? errno : END_OF_FILE;
            return false;
        }
        into += got;
        length -= static_cast<std::size_t>(got);
        position += static_cast<uint64_t>(got);
    }
    return true;
}

// Repeats after short writes and interrupted calls until everything is out. A write that returns 0
// sets no errno, so EIO stands in and the loop cannot spin for ever.
bool write_all(int fd, const unsigned char *from, std::size_t length, int *error_number) {
    while (length > 0) {
        ssize_t put = write(fd, from, length);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) {
            *error_number = put < 0 ? errno : EIO;
            return false;
        }
        from += put;
        length -= static_cast<std::size_t>(put);
    }
    return true;
}

bool ensure_chunks(ENTRY_BUFFERS *buffers) {
    if (!buffers->chunk_in)
        buffers->chunk_in = static_cast<unsigned char *>(std::malloc(ENTRY_CHUNK_SIZE));
    if (!buffers->chunk_out)
        buffers->chunk_out = static_cast<unsigned char *>(std::malloc(ENTRY_CHUNK_SIZE));
    return buffers->chunk_in && buffers->chunk_out;
}

/// Grows *buffer to hold at least size bytes (one byte at least).
bool ensure_size(unsigned char **buffer, std::size_t *capacity, std::size_t size) {
    // malloc(0) may return null, which would look like a failed allocation for an empty entry.
    if (size == 0) size = 1;
    if (*capacity >= size) return true;
    // The old contents are dropped, not copied, since each entry overwrites the buffer. After a
    // failed malloc the pointer is null and the capacity 0, so a later call can try again.
    std::free(*buffer);
    *buffer = static_cast<unsigned char *>(std::malloc(size));
    *capacity = *buffer ? size : 0;
    return *buffer != nullptr;
}

ENTRY_DATA_RESULT read_failure(int error_number) {
    return error_number == END_OF_FILE ? failed(ENTRY_DATA_TRUNCATED)
                                       : failed(ENTRY_DATA_READ_FAILED, error_number);
}

ENTRY_DATA_RESULT from_inflate(INFLATE_RESULT result) {
    switch (result.outcome) {
        case INFLATE_DONE:
            return OK;
        case INFLATE_SHORT:
            return {ENTRY_DATA_TOO_SHORT, 0, 0, result.produced};
        case INFLATE_LONG:
            return failed(ENTRY_DATA_TOO_LONG);
        case INFLATE_NO_MEMORY:
            return failed(ENTRY_DATA_NO_MEMORY, ENOMEM);
        default:
            return {ENTRY_DATA_BROKEN, result.code, 0, 0};
    }
}

/// Inflates the whole stream into out (uncompressed_length bytes).
ENTRY_DATA_RESULT inflate_whole(ENTRY_BUFFERS *buffers, int archive_fd, uint64_t position,
                                const TOC_ENTRY *entry, unsigned char *out) {
    // The inflater is created for the first compressed entry that is inflated whole and then kept
    // in buffers for the following ones.
    if (!buffers->inflater && !(buffers->inflater = inflater_create()))
        return failed(ENTRY_DATA_NO_MEMORY, ENOMEM);
    if (!ensure_size(&buffers->whole_in, &buffers->whole_in_size, entry->data_length))
        return failed(ENTRY_DATA_NO_MEMORY, ENOMEM);
    int error_number = 0;
    if (!read_at(archive_fd, buffers->whole_in, entry->data_length, position, &error_number))
        return read_failure(error_number);
    return from_inflate(inflater_run(buffers->inflater, buffers->whole_in, entry->data_length, out,
                                     entry->uncompressed_length));
}

/// Where streamed output goes: a descriptor, or else a buffer.
struct SINK {
    int fd;
    unsigned char *buffer;
};

// Has no bound of its own for the memory case: the caller must have checked that length still
// fits. The buffer pointer moves on so that successive chunks land end to end.
bool sink_put(SINK *sink, const unsigned char *bytes, std::size_t length, int *error_number) {
    if (sink->fd >= 0) return write_all(sink->fd, bytes, length, error_number);
    std::memcpy(sink->buffer, bytes, length);
    sink->buffer += length;
    return true;
}

// The outer loop feeds compressed chunks and the inner one drains their output. room counts the
// declared bytes not yet produced, and the stream must end with it at exactly 0.
ENTRY_DATA_RESULT stream_chunks(z_stream *stream, ENTRY_BUFFERS *buffers, int archive_fd,
                                uint64_t position, const TOC_ENTRY *entry, SINK *sink) {
    uint64_t remaining = entry->data_length;
    std::size_t room = entry->uncompressed_length;
    int error_number = 0;
    for (;;) {
        std::size_t chunk = remaining < ENTRY_CHUNK_SIZE ? remaining : ENTRY_CHUNK_SIZE;
        if (!read_at(archive_fd, buffers->chunk_in, chunk, position, &error_number))
            return read_failure(error_number);
        position += chunk;
        remaining -= chunk;
        stream->next_in = buffers->chunk_in;
        stream->avail_in = static_cast<uInt>(chunk);
        int code;
        // A full output chunk may leave more output pending inside zlib, so inflate is called
        // again until it leaves space. That extra call may find nothing to do and return
        // Z_BUF_ERROR, which is not fatal and is therefore not tested for below.
        do {
            stream->next_out = buffers->chunk_out;
            stream->avail_out = ENTRY_CHUNK_SIZE;
            code = inflate(stream, Z_NO_FLUSH);
            // No preset dictionary is available, and Z_NEED_DICT is a positive code, so it is
            // turned into an error that the next test catches.
            if (code == Z_NEED_DICT) code = Z_DATA_ERROR;
            if (code == Z_STREAM_ERROR || code == Z_DATA_ERROR || code == Z_MEM_ERROR)
                return {ENTRY_DATA_BROKEN, code, 0, 0};
            std::size_t have = ENTRY_CHUNK_SIZE - stream->avail_out;
            // Tested before the bytes reach the sink, which keeps a memory target from
            // overrunning. With 300000 bytes declared, a first full chunk of 262144 leaves room
            // for 37856; a second one of 40000 fails here.
            if (have > room) return failed(ENTRY_DATA_TOO_LONG);
            room -= have;
            if (!sink_put(sink, buffers->chunk_out, have, &error_number))
                return failed(ENTRY_DATA_WRITE_FAILED, error_number);
        } while (stream->avail_out == 0);
        // Leftover room means a short stream: if the 300000-byte entry ended after its first
        // 262144 bytes, room would be 37856 and produced 300000 - 37856 = 262144.
        if (code == Z_STREAM_END)
            return room == 0 ? OK
                             : ENTRY_DATA_RESULT{ENTRY_DATA_TOO_SHORT, 0, 0,
                                                 entry->uncompressed_length - room};
        // The input is used up without an end marker, so the stream was cut short. Compressed data
        // of length 0 also ends here, after one inflate call without input.
        if (remaining == 0) return {ENTRY_DATA_BROKEN, code, 0, 0};
    }
}

/// zlib's streaming loop through the chunk buffers, for entries too large
/// to inflate whole.
ENTRY_DATA_RESULT inflate_streaming(ENTRY_BUFFERS *buffers, int archive_fd, uint64_t position,
                                    const TOC_ENTRY *entry, SINK sink) {
    if (!ensure_chunks(buffers)) return failed(ENTRY_DATA_NO_MEMORY, ENOMEM);
    z_stream stream;
    // Null allocator fields make zlib use its default allocator, and inflateInit reads them, so
    // the clearing must come first.
    std::memset(&stream, 0, sizeof stream);
    if (inflateInit(&stream) != Z_OK) return failed(ENTRY_DATA_NO_MEMORY, ENOMEM);
    ENTRY_DATA_RESULT result = stream_chunks(&stream, buffers, archive_fd, position, entry, &sink);
    // stream_chunks returns from many places; releasing zlib's state here covers them all.
    inflateEnd(&stream);
    return result;
}

// Stored data is measured by uncompressed_length; data_length is not consulted. An entry of 600000
// bytes goes through in chunks of 262144, 262144 and 75712.
ENTRY_DATA_RESULT copy_stored(ENTRY_BUFFERS *buffers, int archive_fd, uint64_t position,
                              const TOC_ENTRY *entry, int target_fd) {
    if (!ensure_chunks(buffers)) return failed(ENTRY_DATA_NO_MEMORY, ENOMEM);
    uint64_t remaining = entry->uncompressed_length;
    int error_number = 0;
    while (remaining > 0) {
        std::size_t chunk = remaining < ENTRY_CHUNK_SIZE ? remaining : ENTRY_CHUNK_SIZE;
        if (!read_at(archive_fd, buffers->chunk_in, chunk, position, &error_number))
            return read_failure(error_number);
        if (!write_all(target_fd, buffers->chunk_in, chunk, &error_number))
            return failed(ENTRY_DATA_WRITE_FAILED, error_number);
        position += chunk;
        remaining -= chunk;
    }
    return OK;
}

bool write_all_at(int fd, const unsigned char *from, std::size_t length, uint64_t offset,
                  int *error_number) {
    while (length > 0) {
        ssize_t put = pwrite(fd, from, length, static_cast<off_t>(offset));
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) {
            *error_number = put < 0 ? errno : EIO;
            return false;
        }
        from += put;
        length -= static_cast<std::size_t>(put);
        offset += static_cast<uint64_t>(put);
    }
    return true;
}

ENTRY_DATA_RESULT bad_chunk(uint32_t number, int code) {
    return {ENTRY_DATA_BAD_CHUNK, code, 0, number};
}

/// A final, empty stored block: put after a chunk that is not the last (it
/// ends on a byte boundary, with the empty block of its full flush), it makes
/// the chunk a complete raw deflate stream that libdeflate inflates whole.
constexpr unsigned char FINAL_EMPTY_BLOCK[] = {0x01, 0x00, 0x00, 0xff, 0xff};

bool ensure_inflater(ENTRY_BUFFERS *buffers) {
    return buffers->inflater != nullptr || (buffers->inflater = inflater_create()) != nullptr;
}

}  // namespace

// A chunk is inflated whole, in and out held at once: chunk_index.h bounds
// both, and libdeflate given whole buffers is about twice as fast as zlib's
// streaming loop. Only the last chunk may end the stream with a block of its
// own, and it must: every other one ends exactly with the block put after it.
ENTRY_DATA_RESULT entry_data_chunk(ENTRY_BUFFERS *buffers, int archive_fd, uint64_t position,
                                   const CHUNK_LIST *list, uint32_t number, uint64_t out_offset,
                                   int target_fd, unsigned long *adler) {
    CHUNK chunk = chunk_at(list, number);
    bool last = number + 1 == list->count;
    std::size_t in_length = chunk.compressed_length + (last ? 0 : sizeof FINAL_EMPTY_BLOCK);
    if (!ensure_inflater(buffers) ||
        !ensure_size(&buffers->whole_in, &buffers->whole_in_size, in_length) ||
        !ensure_size(&buffers->whole_out, &buffers->whole_out_size, chunk.length))
        return failed(ENTRY_DATA_NO_MEMORY, ENOMEM);
    int error_number = 0;
    if (!read_at(archive_fd, buffers->whole_in, chunk.compressed_length, position + chunk.offset,
                 &error_number))
        return read_failure(error_number);
    if (!last)
        std::memcpy(buffers->whole_in + chunk.compressed_length, FINAL_EMPTY_BLOCK,
                    sizeof FINAL_EMPTY_BLOCK);
    std::size_t consumed = 0;
    INFLATE_RESULT result = inflater_run_raw(buffers->inflater, buffers->whole_in, in_length,
                                             buffers->whole_out, chunk.length, &consumed);
    if (result.outcome == INFLATE_NO_MEMORY) return failed(ENTRY_DATA_NO_MEMORY, ENOMEM);
    if (result.outcome != INFLATE_DONE || consumed != in_length)
        return bad_chunk(number, Z_DATA_ERROR);
    *adler = adler32(adler32(0L, Z_NULL, 0), buffers->whole_out, chunk.length);
    if (!write_all_at(target_fd, buffers->whole_out, chunk.length, out_offset, &error_number))
        return failed(ENTRY_DATA_WRITE_FAILED, error_number);
    return OK;
}

unsigned long entry_data_adler_start() { return adler32(0L, Z_NULL, 0); }

void entry_data_adler_add(unsigned long *combined, unsigned long chunk_adler, uint32_t length) {
    *combined = adler32_combine(*combined, chunk_adler, static_cast<z_off_t>(length));
}

ENTRY_DATA_RESULT entry_data_check_trailer(int archive_fd, uint64_t position,
                                           const TOC_ENTRY *entry, unsigned long adler) {
    unsigned char header[ZLIB_HEADER_SIZE];
    unsigned char trailer[ZLIB_TRAILER_SIZE];
    int error_number = 0;
    if (!read_at(archive_fd, header, sizeof header, position, &error_number) ||
        !read_at(archive_fd, trailer, sizeof trailer,
                 position + entry->data_length - ZLIB_TRAILER_SIZE, &error_number))
        return read_failure(error_number);
    // The header a whole-stream inflate would refuse is refused here too
    // (deflate, a window zlib takes, no preset dictionary, its check bits),
    // with what zlib says of it and of a check value that does not match.
    unsigned method = header[0] & 0x0fu, window = header[0] >> 4;
    bool sound_header = method == Z_DEFLATED && window <= 7 && (header[1] & 0x20u) == 0 &&
                        (header[0] * 256u + header[1]) % 31u == 0;
    if (!sound_header || read_big_endian32(trailer) != adler)
        return {ENTRY_DATA_BROKEN, Z_DATA_ERROR, 0, 0};
    return OK;
}

ENTRY_DATA_RESULT entry_data_chunks_serial(ENTRY_BUFFERS *buffers, int archive_fd,
                                           uint64_t position, const TOC_ENTRY *entry,
                                           const CHUNK_LIST *list, int target_fd) {
    unsigned long combined = entry_data_adler_start();
    uint64_t out_offset = 0;
    for (uint32_t number = 0; number < list->count; ++number) {
        unsigned long adler = 0;
        ENTRY_DATA_RESULT result = entry_data_chunk(buffers, archive_fd, position, list, number,
                                                    out_offset, target_fd, &adler);
        if (result.fault != ENTRY_DATA_OK) return result;
        uint32_t length = chunk_at(list, number).length;
        entry_data_adler_add(&combined, adler, length);
        out_offset += length;
    }
    return entry_data_check_trailer(archive_fd, position, entry, combined);
}

// The sum is made in 64 bits because two 32-bit lengths could wrap to a small number. 20 MiB
// compressed and 44 MiB inflated just fit the 64 MiB limit; one byte more is streamed.
bool entry_data_fits_whole(const TOC_ENTRY *entry) {
    return static_cast<uint64_t>(entry->data_length) + entry->uncompressed_length <= WHOLE_LIMIT;
}

void entry_buffers_release(ENTRY_BUFFERS *buffers) {
    std::free(buffers->chunk_in);
    std::free(buffers->chunk_out);
    std::free(buffers->whole_in);
    std::free(buffers->whole_out);
    inflater_destroy(buffers->inflater);
    // Clearing the pointers and capacities returns the struct to its valid empty state, so it can
    // be used again.
    std::memset(buffers, 0, sizeof *buffers);
}

ENTRY_DATA_RESULT entry_data_to_file(ENTRY_BUFFERS *buffers, int archive_fd, uint64_t position,
                                     const TOC_ENTRY *entry, int target_fd) {
    if (entry->compression_flag != 1)
        return copy_stored(buffers, archive_fd, position, entry, target_fd);
    if (!entry_data_fits_whole(entry))
        return inflate_streaming(buffers, archive_fd, position, entry, {target_fd, nullptr});
    if (!ensure_size(&buffers->whole_out, &buffers->whole_out_size, entry->uncompressed_length))
        return failed(ENTRY_DATA_NO_MEMORY, ENOMEM);
    ENTRY_DATA_RESULT result =
        inflate_whole(buffers, archive_fd, position, entry, buffers->whole_out);
    int error_number = 0;
    if (result.fault == ENTRY_DATA_OK &&
        !write_all(target_fd, buffers->whole_out, entry->uncompressed_length, &error_number))
        return failed(ENTRY_DATA_WRITE_FAILED, error_number);
    return result;
}

ENTRY_DATA_RESULT entry_data_to_memory(ENTRY_BUFFERS *buffers, int archive_fd, uint64_t position,
                                       const TOC_ENTRY *entry, unsigned char *out) {
    if (entry->compression_flag != 1) {
        int error_number = 0;
        if (!read_at(archive_fd, out, entry->uncompressed_length, position, &error_number))
            return read_failure(error_number);
        return OK;
    }
    if (!entry_data_fits_whole(entry))
        return inflate_streaming(buffers, archive_fd, position, entry, {-1, out});
    return inflate_whole(buffers, archive_fd, position, entry, out);
}

int entry_data_report(const char *name, const TOC_ENTRY *entry, ENTRY_DATA_RESULT result) {
    errno = result.error_number;
    switch (result.fault) {
        case ENTRY_DATA_OK:
            return 0;
        case ENTRY_DATA_READ_FAILED:
            report_system_error("pread", "Failed to extract %s: failed to read data chunk!\n",
                                name);
            break;
        case ENTRY_DATA_TRUNCATED:
            report_error("Failed to extract %s: the archive is truncated!\n", name);
            break;
        case ENTRY_DATA_WRITE_FAILED:
            report_system_error("write", "Failed to extract %s: failed to write data chunk!\n",
                                name);
            break;
        case ENTRY_DATA_BROKEN:
            report_error("Failed to extract %s: decompression resulted in return code %d!\n", name,
                         result.code);
            break;
        case ENTRY_DATA_TOO_LONG:
            report_error("Failed to extract %s: data inflates to more than %u bytes!\n", name,
                         entry->uncompressed_length);
            break;
        case ENTRY_DATA_TOO_SHORT:
            report_error("Failed to extract %s: data inflates to %zu bytes, %u declared!\n", name,
                         result.produced, entry->uncompressed_length);
            break;
        case ENTRY_DATA_NO_MEMORY:
            report_system_error(
                "malloc", "Failed to extract %s: failed to allocate temporary buffer!\n", name);
            break;
        case ENTRY_DATA_BAD_CHUNK:
            report_error(
                "Failed to extract %s: chunk %zu of its data is damaged (return code %d)!\n", name,
                result.produced, result.code);
            break;
    }
    return -1;
}
