#pragma once
// Moving one entry's data from the archive's descriptor to a target file or
// a buffer: stored data copied through one chunk buffer, compressed data
// inflated whole (or streamed, when it is too large to hold twice in memory).
// Nothing here prints, so that worker threads can run it; the caller reports
// the result in its own order with entry_data_report.

#include <cstddef>
#include <cstdint>

#include "archive/archive_status.h"
#include "archive/chunk_index.h"
#include "archive/inflate_engine.h"

/// What moving the data came to.
enum ENTRY_DATA_FAULT {
    ENTRY_DATA_OK,
    ENTRY_DATA_READ_FAILED,   // the archive could not be read (error_number)
    ENTRY_DATA_TRUNCATED,     // the archive file ends before the data does
    ENTRY_DATA_WRITE_FAILED,  // the target could not be written (error_number)
    ENTRY_DATA_BROKEN,        // corrupt or cut-short stream (code: zlib's)
    ENTRY_DATA_TOO_LONG,      // inflates to more than uncompressed_length
    ENTRY_DATA_TOO_SHORT,     // inflates to fewer than uncompressed_length (produced)
    ENTRY_DATA_NO_MEMORY,     // a buffer could not be allocated (error_number)
    ENTRY_DATA_BAD_CHUNK,     // a chunk does not inflate as indexed (produced: its number)
};

struct ENTRY_DATA_RESULT {
    ENTRY_DATA_FAULT fault;
    int code;
    int error_number;
    std::size_t produced;
};

/// One thread's buffers, allocated once and reused for every entry: the
/// chunk buffers for copies and streaming, the whole-stream buffers (grown
/// to the largest entry seen) and the inflater.
struct ENTRY_BUFFERS {
    unsigned char *chunk_in;
    unsigned char *chunk_out;
    unsigned char *whole_in;
    std::size_t whole_in_size;
    unsigned char *whole_out;
    std::size_t whole_out_size;
    INFLATER *inflater;
};

/// Size of the chunk buffers.
constexpr std::size_t ENTRY_CHUNK_SIZE = 256 * 1024;

/// Zero-filled buffers are valid and empty; each is allocated when first needed.
void entry_buffers_release(ENTRY_BUFFERS *buffers);

/// Writes the entry's data, read at position of archive_fd, to target_fd.
ENTRY_DATA_RESULT entry_data_to_file(ENTRY_BUFFERS *buffers, int archive_fd, uint64_t position,
                                     const TOC_ENTRY *entry, int target_fd);

/// Reads the entry's data into out, which holds uncompressed_length bytes.
ENTRY_DATA_RESULT entry_data_to_memory(ENTRY_BUFFERS *buffers, int archive_fd, uint64_t position,
                                       const TOC_ENTRY *entry, unsigned char *out);

/// Whether the entry is inflated whole (small enough to hold its compressed
/// and inflated data in memory at once) rather than streamed.
bool entry_data_fits_whole(const TOC_ENTRY *entry);

/// Inflates chunk `number` of list (the chunks of entry, whose data lies at
/// position) and writes it at out_offset of target_fd, the file's part it
/// fills; *adler gets the Adler-32 of what it inflated to. Holds at most one
/// chunk in and out (bounded by chunk_index.h) in buffers.
ENTRY_DATA_RESULT entry_data_chunk(ENTRY_BUFFERS *buffers, int archive_fd, uint64_t position,
                                   const CHUNK_LIST *list, uint32_t number, uint64_t out_offset,
                                   int target_fd, unsigned long *adler);

/// Adds the Adler-32 of a chunk of length bytes to *combined, that of the
/// chunks before it (start with entry_data_adler_start()).
unsigned long entry_data_adler_start();
void entry_data_adler_add(unsigned long *combined, unsigned long chunk_adler, uint32_t length);

/// Checks the stream's zlib header, and compares its Adler-32 trailer with
/// what its chunks inflated to.
ENTRY_DATA_RESULT entry_data_check_trailer(int archive_fd, uint64_t position,
                                           const TOC_ENTRY *entry, unsigned long adler);

/// Every chunk in order on this thread: what the workers do at once.
ENTRY_DATA_RESULT entry_data_chunks_serial(ENTRY_BUFFERS *buffers, int archive_fd,
                                           uint64_t position, const TOC_ENTRY *entry,
                                           const CHUNK_LIST *list, int target_fd);

/// Reports a failed result for the entry, naming name; 0 for a success, else -1.
int entry_data_report(const char *name, const TOC_ENTRY *entry, ENTRY_DATA_RESULT result);
