// Unpacking throughput and memory of the bootloader against floors measured
// in the same run on the same file system, for a payload of one kind
// (--kind mixed, stored or compressed):
//   bootloader   - unpack_required_entries, with its worker threads (all
//                  cores), with 4, and on the main thread alone;
//   zlib 256K    - the same zlib streams inflated on one core with plain zlib
//                  calls and large buffers, written with write(2);
//   zlib 8K      - the same with the 8 KiB chunks the bootloader once used;
//   cp -r        - cp of a tree holding the same files, uncompressed;
//   unzip -q     - Debian's unzip extracting the same files from a zip;
//   peer         - with --peer PATH, another build's unpack_bench
//                  --child-bootloader (the bootloader of another checkout).
// Then the two inflaters alone, in memory on one core: zlib's streaming loop
// against libdeflate on whole buffers.
// Each method runs in its own freshly executed process so that its peak
// resident memory (wait4's ru_maxrss) is its own; rounds are interleaved
// and each figure is the median with the spread (min-max) of the rounds.
//
//   unpack_bench [--dir DIR] [--kind K] [--mib N] [--small-mib M] [--repeat R]
//                [--peer PATH]
//   unpack_bench --generate DIR MIB      (then --child-bootloader DIR/app.archive OUT
//                                         or --child-zlib ... under a profiler)

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "archive/bulk_extraction.h"
#include "archive/extraction_dir.h"
#include "archive/inflate_engine.h"
#include "archive/reader.h"
#include "archive/unpack_pool.h"

namespace {

// Ends the process with status 2 after printing the text for errno, so call it straight after the
// failing call. In a child mode the non-zero status makes run_process in the parent stop the whole
// benchmark. Since it does not return, callers go on using their results without an else branch.
[[noreturn]] void die(const std::string &what) {
    std::fprintf(stderr, "unpack_bench: %s: %s\n", what.c_str(), std::strerror(errno));
    std::exit(2);
}

// ---------------------------------------------------------------- payload

struct PayloadFile {
    // A relative path with its directories. It is the entry name in the archive and the zip, and
    // the path below work/tree.
    std::string name;
    // The uncompressed contents, which write_tree writes out for cp.
    std::string data;
    // Set by make_payload for each file, then overridden for all of them when payload_kind is
    // "stored" or "compressed".
    bool compress;
    std::string stored;  // zlib stream, or data itself
    // CRC-32 of data, not of stored, as zip wants it; write_archive does not use it.
    uint32_t crc;
};

// One xorshift step, which updates state in place. A state of zero would stay zero for good, so
// the callers build a non-zero one from their seed.
uint64_t next_random(uint64_t &state) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
}

// The same size and seed give the same bytes on each run, so figures from different runs compare
// the same payload. Bytes this uneven leave zlib almost nothing to shrink.
std::string random_data(std::size_t size, uint64_t seed) {
    std::string out(size, '\0');
    uint64_t state = seed * 0x9E3779B97F4A7C15ull + 1;
    // Works in whole 8-byte steps, so up to 7 bytes at the end stay zero: with size 20, bytes 0 to
    // 15 are random and 16 to 19 are zero.
    for (std::size_t i = 0; i + 8 <= size; i += 8) {
        uint64_t value = next_random(state);
        std::memcpy(&out[i], &value, 8);
    }
    return out;
}

/// Text that zlib shrinks to roughly a third, like source code and data files.
std::string text_data(std::size_t size, uint64_t seed) {
    static const char *const words[] = {
        "def ",   "return ", "self",    ".",      "(",    ")",       ":\n    ", "import ", "from ",
        "class ", "None",    "value",   "index",  "for ", " in ",    "range",   "if ",     "else",
        "\n",     "    ",    "= ",      "0",      "1",    "name",    "data",    "result",  ", ",
        "[",      "]",       "lambda ", "yield ", "try:", "except ", "with "};
    constexpr std::size_t count = sizeof(words) / sizeof(words[0]);
    std::string out;
    // The last pass starts below size and adds at most a 7-letter word and 5 digits, so the text
    // overshoots by 11 bytes at most and never has to reallocate.
    out.reserve(size + 16);
    uint64_t state = seed * 0x9E3779B97F4A7C15ull + 7;
    while (out.size() < size) {
        uint64_t r = next_random(state);
        out += words[r % count];
        // About one word in five is followed by a number from 0 to 99999, which keeps the text
        // from being a mere sequence of the same few words. The draws use different bits of r.
        if ((r >> 20) % 5 == 0) out += std::to_string((r >> 32) % 100000);
    }
    out.resize(size);
    return out;
}

// Compresses at level 6 into a buffer of compressBound's worst-case size. compress2 then sets size
// to the length really used, and the string is cut to it.
std::string zlib_stream(const std::string &data) {
    uLongf size = compressBound(data.size());
    std::string out(size, '\0');
    if (compress2(reinterpret_cast<Bytef *>(out.data()), &size,
                  reinterpret_cast<const Bytef *>(data.data()), data.size(), 6) != Z_OK)
        die("compress2");
    out.resize(size);
    return out;
}

/// A quarter of the payload in small files spread over 64 directories, the
/// rest in four large files: two text, one random compressed, one random stored.
std::string payload_kind = "mixed";  // or "stored", "compressed"

// Builds the files in memory, first small and then large, and compresses them at the end. With
// total at 256 MiB, the small files take 64 MiB and each of the four large ones 48 MiB.
std::vector<PayloadFile> make_payload(std::size_t total) {
    std::vector<PayloadFile> files;
    // The loop stops once this is reached, so the small files may exceed it by less than 32 KiB.
    std::size_t small_total = total / 4;
    uint64_t seed = 1;
    for (std::size_t used = 0; used < small_total; ++seed) {
        // Spreads the sizes without a random source: seed 1 gives 1024 + 7919 = 8943 bytes, seed 4
        // gives 1024 + 31676 = 32700. The remainder is at most 31743, so the largest size is
        // 32767.
        std::size_t size = 1024 + (seed * 7919) % (31 * 1024);  // 1 to 32 KiB
        char name[64];
        std::snprintf(name, sizeof(name), "pkg/d%02u/f%05u.py", static_cast<unsigned>(seed % 64),
                      static_cast<unsigned>(seed));
        // Every eighth small file holds random data but is still marked for compression, so the
        // inflaters also meet streams that hardly shrink.
        bool random = seed % 8 == 0;
        files.push_back(
            {name, random ? random_data(size, seed) : text_data(size, seed), true, "", 0});
        used += size;
    }
    std::size_t large = (total - small_total) / 4;
    files.push_back({"lib/large-text-1.so", text_data(large, 1001), true, "", 0});
    files.push_back({"lib/large-text-2.so", text_data(large, 1002), true, "", 0});
    files.push_back({"lib/large-random.so", random_data(large, 1003), true, "", 0});
    files.push_back({"lib/large-stored.bin", random_data(large, 1004), false, "", 0});

    // Compressing is the slow part of generation; spread it over the cores.
    unsigned workers = std::max(1u, std::thread::hardware_concurrency());
    // The override below must come before the threads start, because they read compress to decide
    // what goes into stored. Any kind other than the two tested leaves the mix as built.
    std::vector<std::thread> threads;
    for (PayloadFile &f : files) {
        if (payload_kind == "stored") f.compress = false;
        if (payload_kind == "compressed") f.compress = true;
    }
    for (unsigned w = 0; w < workers; ++w) {
        // Worker w takes files w, w + workers, w + 2 * workers and so on. No two threads touch the
        // same element and the vector no longer grows, so no lock is needed. The loop variable w
        // has to be captured by value, since it changes while the threads run.
        threads.emplace_back([&files, w, workers] {
            for (std::size_t i = w; i < files.size(); i += workers) {
                PayloadFile &f = files[i];
                f.stored = f.compress ? zlib_stream(f.data) : f.data;
                f.crc = static_cast<uint32_t>(
                    crc32(0, reinterpret_cast<const Bytef *>(f.data.data()), f.data.size()));
            }
        });
    }
    // files must not be returned before each thread is done, as they write into it by reference.
    for (std::thread &t : threads) t.join();
    return files;
}

// ------------------------------------------------------------ file writers

void put_be32(std::string &out, uint32_t v) {
    // Highest byte first: 0x01020304 is appended as 01 02 03 04. The archive's numbers use this
    // order, the zip's the opposite one.
    for (int i = 3; i >= 0; --i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}
void put_le16(std::string &out, uint16_t v) {
    out += static_cast<char>(v & 0xFF);
    out += static_cast<char>(v >> 8);
}
void put_le32(std::string &out, uint32_t v) {
    // Lowest byte first: 0x04034b50 is appended as 50 4b 03 04, the "PK" signature of a zip
    // member.
    for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

void write_all(FILE *f, const std::string &bytes) {
    // A short count is fatal, since a truncated archive would spoil each later measurement. Empty
    // data passes, because 0 bytes written equals 0 asked for.
    if (std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) die("fwrite");
}

/// The bootloader's archive: entries' data, TOC, cookie. Returns the TOC size.
std::size_t write_archive(const std::string &path, const std::vector<PayloadFile> &files) {
    FILE *f = std::fopen(path.c_str(), "wb");
    if (!f) die("create " + path);
    // Collected in memory while the data is written, because the table follows the data in the
    // file and records offsets known only as the entries go out.
    std::string toc;
    uint64_t offset = 0;
    for (const PayloadFile &file : files) {
        write_all(f, file.stored);
        // The name needs at least one NUL, and more are added until the record length is a
        // multiple of 16. The fixed part is 18 bytes: four 32-bit numbers and two single bytes.
        // "pkg/d01/f00001.py" has 17 characters, so with one NUL the record is 36 bytes and is
        // padded to 48.
        std::string name = file.name;
        name += '\0';
        while ((18 + name.size()) % 16 != 0) name += '\0';
        put_be32(toc, static_cast<uint32_t>(18 + name.size()));
        // Counted from the start of the archive; readers add archive_start to it. The field has 32
        // bits, so the stored data has to stay below 4 GiB.
        put_be32(toc, static_cast<uint32_t>(offset));
        put_be32(toc, static_cast<uint32_t>(file.stored.size()));
        put_be32(toc, static_cast<uint32_t>(file.data.size()));
        // The value 1 marks a zlib stream. child_zlib_floor and compare_inflaters test for exactly
        // this value and treat others as plain data.
        toc += static_cast<char>(file.compress ? 1 : 0);
        toc += 'x';
        toc += name;
        offset += file.stored.size();
    }
    write_all(f, toc);
    std::string cookie = "ZEB";
    cookie += '\x0c';
    cookie += "\x0b\x0a\x0b\x0e";
    // Length of the whole archive, including this cookie of 88 bytes: 8 bytes of magic, four
    // 32-bit numbers and a 64-byte library name.
    put_be32(cookie, static_cast<uint32_t>(offset + toc.size() + 88));
    put_be32(cookie, static_cast<uint32_t>(offset));
    put_be32(cookie, static_cast<uint32_t>(toc.size()));
    put_be32(cookie, 312);
    std::string library = "libpython3.12.so.1.0";
    // Pads the name with NULs to its fixed field width; without this the cookie would not have the
    // 88 bytes counted above.
    library.resize(64, '\0');
    cookie += library;
    write_all(f, cookie);
    if (std::fclose(f) != 0) die("close " + path);
    return toc.size();
}

/// A zip of the same files; deflated members reuse the zlib streams' raw
/// deflate data, so both unpackers inflate exactly the same bits.
void write_zip(const std::string &path, const std::vector<PayloadFile> &files) {
    FILE *f = std::fopen(path.c_str(), "wb");
    if (!f) die("create " + path);
    std::string central;
    uint32_t offset = 0;
    for (const PayloadFile &file : files) {
        // A zlib stream is raw deflate data with a 2-byte header before it and a 4-byte checksum
        // after it, and zip wants only the middle. From a stream of 100 bytes, 94 are kept,
        // starting at byte 2.
        std::string body =
            file.compress ? file.stored.substr(2, file.stored.size() - 6) : file.stored;
        // 8 is zip's number for deflate, 0 for a stored member.
        uint16_t method = file.compress ? 8 : 0;
        std::string local;
        put_le32(local, 0x04034b50);
        put_le16(local, 20);
        put_le16(local, 0);
        put_le16(local, method);
        put_le16(local, 0);
        put_le16(local, 0x21);  // 1980-01-01
        put_le32(local, file.crc);
        put_le32(local, static_cast<uint32_t>(body.size()));
        put_le32(local, static_cast<uint32_t>(file.data.size()));
        put_le16(local, static_cast<uint16_t>(file.name.size()));
        put_le16(local, 0);
        local += file.name;
        write_all(f, local);
        write_all(f, body);

        // The central directory repeats the member's details and adds where its local header
        // starts. It is gathered here and written after the last member.
        put_le32(central, 0x02014b50);
        put_le16(central, 0x0314);  // made by Unix, version 2.0
        put_le16(central, 20);
        put_le16(central, 0);
        put_le16(central, method);
        put_le16(central, 0);
        put_le16(central, 0x21);
        put_le32(central, file.crc);
        put_le32(central, static_cast<uint32_t>(body.size()));
        put_le32(central, static_cast<uint32_t>(file.data.size()));
        put_le16(central, static_cast<uint16_t>(file.name.size()));
        put_le16(central, 0);
        put_le16(central, 0);
        put_le16(central, 0);
        put_le16(central, 0);
        // The upper 16 bits hold the Unix mode, here a regular file with rw for its owner. They
        // count as such because the "made by" field names Unix.
        put_le32(central, 0100600u << 16);
        put_le32(central, offset);
        central += file.name;
        // Must grow only after the central record has used it, since that record points at the
        // start of this member's local header.
        offset += static_cast<uint32_t>(local.size() + body.size());
    }
    write_all(f, central);
    std::string end;
    put_le32(end, 0x06054b50);
    put_le16(end, 0);
    put_le16(end, 0);
    // The number of entries is held in 16 bits, so the payload must stay below 65536 files. The
    // default 256 MiB makes about 4000.
    put_le16(end, static_cast<uint16_t>(files.size()));
    put_le16(end, static_cast<uint16_t>(files.size()));
    put_le32(end, static_cast<uint32_t>(central.size()));
    put_le32(end, offset);
    put_le16(end, 0);
    write_all(f, end);
    if (std::fclose(f) != 0) die("close " + path);
}

// ------------------------------------------------------------ the methods

/// The peak resident memory of this process, read where exec reset it.
long own_peak_rss_kib() {
    // The maximum from getrusage survives exec and could still show the size of the benchmark that
    // forked this process, while VmHWM belongs to the new address space. The result is -1 when the
    // value cannot be read.
    FILE *f = std::fopen("/proc/self/status", "r");
    if (!f) return -1;
    char line[256];
    long kib = -1;
    while (std::fgets(line, sizeof(line), f))
        if (std::sscanf(line, "VmHWM: %ld kB", &kib) == 1) break;
    std::fclose(f);
    return kib;
}

/// Children hand their peak memory to the parent on standard output.
int report_peak(int result, long kib) {
    // run_process parses the start of the child's output as this number, so a child must print
    // nothing before it. The result is passed through to become the exit status.
    std::printf("%ld\n", kib);
    return result;
}

// Never returns null: a failure ends the process with status 2. The caller owns the status and
// frees it with archive_status_destroy.
ARCHIVE_STATUS *attach(const char *archive_path) {
    ARCHIVE_STATUS *status = archive_status_create();
    if (!status || archive_attach(status, archive_path, archive_path) != 0) {
        std::fprintf(stderr, "unpack_bench: cannot attach %s\n", archive_path);
        std::exit(2);
    }
    return status;
}

/// workers < 0: as the bootloader chooses (all cores).
int child_bootloader(const char *archive_path, const char *out_dir, int workers) {
    ARCHIVE_STATUS *status = attach(archive_path);
    // The unpack calls get no output path as an argument, so the directory is put into the status
    // and marked as ready before they run.
    std::snprintf(status->extraction_dir, sizeof(status->extraction_dir), "%s", out_dir);
    status->extraction_dir_ready = 1;
    int result = workers < 0 ? unpack_required_entries(status, nullptr)
                             : unpack_required_entries_on(status, nullptr, workers);
    archive_status_destroy(status);
    // Reading the peak after the status is freed is fine, as a high-water mark does not fall. Any
    // failure becomes exit status 1, which stops the parent.
    return report_peak(result == 0 ? 0 : 1, own_peak_rss_kib());
}

// Creates each directory above path, but not its last component, which no slash follows. The
// search starts at 1 to skip the slash of an absolute path. made spares a second mkdir for a
// directory already tried, and directories that existed before simply make mkdir fail, which is
// ignored; a real failure shows when the caller opens the file.
void make_parents(const std::string &path, std::set<std::string> &made) {
    for (std::size_t slash = path.find('/', 1); slash != std::string::npos;
         slash = path.find('/', slash + 1)) {
        std::string dir = path.substr(0, slash);
        if (made.insert(dir).second) mkdir(dir.c_str(), 0700);
    }
}

// write may accept only part of the data, so the loop goes on with the rest. A size of 0 does
// nothing, which child_zlib_floor relies on when inflate yields no output.
void write_fd(int fd, const unsigned char *data, std::size_t size) {
    while (size > 0) {
        ssize_t n = write(fd, data, size);
        if (n <= 0) die("write");
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

/// What unpacking costs at least: one open archive, large buffers, pread,
/// inflate and write(2), nothing else.
int child_zlib_floor(const char *archive_path, const char *out_dir, std::size_t buffer_size) {
    ARCHIVE_STATUS *status = attach(archive_path);
    int archive = open(archive_path, O_RDONLY);
    if (archive < 0) die("open archive");
    // Allocated once and reused for each entry, so memory depends on buffer_size and not on the
    // payload.
    std::vector<unsigned char> in(buffer_size), out(buffer_size);
    std::set<std::string> made;
    for (const TOC_ENTRY *e = archive_first_entry(status); archive_entry_in_toc(status, e);
         e = archive_next_entry(status, e)) {
        std::string target = std::string(out_dir) + "/" + e->name;
        make_parents(target, made);
        int fd = open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd < 0) die("open " + target);
        uint64_t position = status->archive_start + e->data_offset;
        uint64_t left = e->data_length;
        z_stream stream{};
        // Each compressed entry is a zlib stream of its own and needs a fresh state; stored
        // entries never touch it.
        if (e->compression_flag == 1 && inflateInit(&stream) != Z_OK) die("inflateInit");
        int code = Z_OK;
        while (left > 0 && code != Z_STREAM_END) {
            std::size_t chunk = std::min<uint64_t>(left, buffer_size);
            // chunk never reaches beyond the entry, so a short read means a damaged archive and is
            // fatal. pread takes the position directly and needs no seek.
            if (pread(archive, in.data(), chunk, static_cast<off_t>(position)) !=
                static_cast<ssize_t>(chunk))
                die("pread");
            position += chunk;
            left -= chunk;
            if (e->compression_flag != 1) {
                write_fd(fd, in.data(), chunk);
                continue;
            }
            stream.next_in = in.data();
            stream.avail_in = static_cast<uInt>(chunk);
            // One piece of input can give more output than the buffer holds, so inflate is
            // repeated while it fills the buffer. A 300 KiB file whose stream fits in one 256 KiB
            // chunk gives 256 KiB, then 44 KiB, and the space left over ends the loop.
            do {
                stream.next_out = out.data();
                stream.avail_out = static_cast<uInt>(buffer_size);
                code = inflate(&stream, Z_NO_FLUSH);
                // Z_BUF_ERROR only says that no progress was possible. It comes up when the output
                // filled the buffer exactly as the input ran out; the extra call then writes 0
                // bytes and the loop ends.
                if (code != Z_OK && code != Z_STREAM_END && code != Z_BUF_ERROR) die("inflate");
                write_fd(fd, out.data(), buffer_size - stream.avail_out);
            } while (stream.avail_out == 0);
        }
        if (e->compression_flag == 1) inflateEnd(&stream);
        close(fd);
    }
    close(archive);
    archive_status_destroy(status);
    return report_peak(0, own_peak_rss_kib());
}

/// Runs a program from this small, freshly executed process, so that the
/// program's ru_maxrss is not inflated by the benchmark's own memory.
int child_run(char **argv) {
    pid_t pid = fork();
    if (pid == 0) {
        execv(argv[0], argv);
        // Reached only when execv fails. _exit skips the flushing of stdio buffers copied from the
        // parent, and 127 reaches run_process as a failure.
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    if (wait4(pid, &status, 0, &usage) != pid) die("wait4");
    // Death by a signal has no exit status and is reported as 1, so it also counts as a failure.
    int result = WIFEXITED(status) ? WEXITSTATUS(status) : 1;
    // wait4 reports this one child, and Linux gives ru_maxrss in KiB, the unit own_peak_rss_kib
    // uses, so the figures can share a column.
    return report_peak(result, usage.ru_maxrss);
}

// ------------------------------------------------------------- measuring

struct Run {
    double seconds;  // median of the rounds
    double low, high;
    // The largest peak over the rounds, not the median.
    long max_rss_kib;
};

// Seconds from a clock that does not jump when the system time is set; only differences between
// two calls have a meaning.
double now() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

// Runs one method once and returns its time and its reported peak memory. The time covers fork,
// exec, the work and the exit for each method alike, so process start is part of each figure.
Run run_process(const std::vector<std::string> &argv) {
    std::vector<char *> args;
    // The pointers refer to the strings in argv, which have to stay alive and unchanged until the
    // exec.
    for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) die("pipe");
    double start = now();
    pid_t pid = fork();
    if (pid == 0) {
        // The child's standard output becomes the pipe, over which report_peak sends its number.
        // The original descriptors are then closed so that only descriptor 1 keeps the pipe open.
        dup2(pipe_fds[1], 1);
        close(pipe_fds[0]);
        close(pipe_fds[1]);
        execv(args[0], args.data());
        _exit(127);
    }
    // The parent must drop its own write end, or read would never see the end of the output and
    // would wait forever.
    close(pipe_fds[1]);
    // Output is read to its end before waitpid. The other way round, a child that filled the pipe
    // would block while the parent waited for its exit.
    std::string reported;
    char buffer[256];
    ssize_t n;
    while ((n = read(pipe_fds[0], buffer, sizeof(buffer))) > 0) reported.append(buffer, n);
    close(pipe_fds[0]);
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) die("waitpid");
    double seconds = now() - start;
    // One failed run ends the benchmark, as the time of an incomplete unpack would look like a
    // fast one.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "unpack_bench: %s %s failed (status %d)\n", argv[0].c_str(),
                     argv.size() > 1 ? argv[1].c_str() : "", status);
        std::exit(2);
    }
    // A single round, so median, low and high are all the same; measure combines the rounds.
    return {seconds, seconds, seconds, std::atol(reported.c_str())};
}

void remove_tree(const std::string &path) {
    if (path.size() < 8) return;  // never anything like "/" by mistake
    remove_directory_tree(path.c_str());
}

std::string self_path() {
    char buffer[4096];
    // readlink adds no terminating NUL, so the string is built from the returned length. The full
    // path is needed because execv does not search PATH, as argv[0] might require.
    ssize_t n = readlink("/proc/self/exe", buffer, sizeof(buffer) - 1);
    if (n < 0) die("readlink");
    return std::string(buffer, n);
}

struct Method {
    const char *name;
    // Builds the argument list for one run. self is this executable, work holds the generated
    // inputs and out is the empty directory to fill. All builders share this signature, even where
    // one ignores a parameter.
    std::vector<std::string> (*command)(const std::string &self, const std::string &work,
                                        const std::string &out);
};

std::vector<std::string> bootloader_command(const std::string &self, const std::string &work,
                                            const std::string &out) {
    return {self, "--child-bootloader", work + "/app.archive", out};
}
std::vector<std::string> bootloader4_command(const std::string &self, const std::string &work,
                                             const std::string &out) {
    return {self, "--child-bootloader-workers", "4", work + "/app.archive", out};
}
std::vector<std::string> bootloader1_command(const std::string &self, const std::string &work,
                                             const std::string &out) {
    // 0 workers leaves the unpacking to the main thread, which the table in main shows as "1
    // thread".
    return {self, "--child-bootloader-workers", "0", work + "/app.archive", out};
}
// Empty when no --peer was given; main then leaves the method out and prints no ratio for it.
std::string peer_path;
std::vector<std::string> peer_command(const std::string &, const std::string &work,
                                      const std::string &out) {
    // The peer has to know the same option and print its peak in KiB on standard output, because
    // run_process treats it like this program.
    return {peer_path, "--child-bootloader", work + "/app.archive", out};
}
std::vector<std::string> cp_command(const std::string &self, const std::string &work,
                                    const std::string &out) {
    // The trailing "/." copies the contents of tree into out, which already exists; plain "tree"
    // would create out/tree instead.
    return {self, "--child-run", "/bin/cp", "-r", work + "/tree/.", out};
}
std::vector<std::string> zlib_command(const std::string &self, const std::string &work,
                                      const std::string &out) {
    return {self, "--child-zlib", work + "/app.archive", out};
}
std::vector<std::string> zlib8k_command(const std::string &self, const std::string &work,
                                        const std::string &out) {
    return {self, "--child-zlib8k", work + "/app.archive", out};
}
std::vector<std::string> unzip_command(const std::string &self, const std::string &work,
                                       const std::string &out) {
    // -q keeps standard output free for the number that child_run prints, and -o stops unzip from
    // asking before it overwrites.
    return {self, "--child-run", "/usr/bin/unzip", "-q", "-o", work + "/app.zip", "-d", out};
}

// Sorts its own copy, so the caller's order is kept. An even count takes the mean of the two
// middle values: 1, 2, 3 and 10 give 2.5. The list must not be empty.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

/// Median and spread of repeat rounds of each method, interleaved so that
/// drifts of the machine hit every method alike.
std::vector<Run> measure(const std::vector<Method> &methods, const std::string &work, int repeat) {
    std::string self = self_path();
    std::vector<std::vector<double>> times(methods.size());
    // low starts huge and high at 0, so the first round replaces both.
    std::vector<Run> runs(methods.size(), Run{0, 1e30, 0, 0});
    for (int r = 0; r < repeat; ++r) {
        for (std::size_t m = 0; m < methods.size(); ++m) {
            std::string out = work + "/out";
            remove_tree(out);
            // Fails if the old directory could not be removed, so no method ever unpacks over
            // leftovers.
            if (mkdir(out.c_str(), 0700) != 0) die("mkdir " + out);
            // Writes out what the previous method left in the page cache, so that this work is not
            // charged to the next one.
            sync();
            Run run = run_process(methods[m].command(self, work, out));
            times[m].push_back(run.seconds);
            runs[m].low = std::min(runs[m].low, run.seconds);
            runs[m].high = std::max(runs[m].high, run.seconds);
            runs[m].max_rss_kib = std::max(runs[m].max_rss_kib, run.max_rss_kib);
            // Outside the timed part. It also frees the space before the next method, which
            // matters on a file system held in memory.
            remove_tree(out);
        }
    }
    for (std::size_t m = 0; m < methods.size(); ++m) runs[m].seconds = median(times[m]);
    return runs;
}

struct Generated {
    // Sum of the uncompressed sizes, the base of all MB/s figures in the table.
    std::size_t bytes;
    std::size_t files;
    std::size_t toc_bytes;
};

/// The files themselves under work/tree, for cp to copy.
void write_tree(const std::string &work, const std::vector<PayloadFile> &files) {
    // Shared by all files, so the 64 directories of small files are each tried only once.
    std::set<std::string> made;
    std::string tree = work + "/tree";
    mkdir(tree.c_str(), 0700);
    for (const PayloadFile &f : files) {
        std::string path = tree + "/" + f.name;
        make_parents(path, made);
        FILE *out = std::fopen(path.c_str(), "wb");
        if (!out) die("create " + path);
        write_all(out, f.data);
        if (std::fclose(out) != 0) die("close " + path);
    }
}

// Writes the inputs under work, replacing an archive already there. The payload itself is released
// on return, so the benchmark does not hold it while it measures.
Generated generate(const std::string &work, std::size_t mib, bool with_zip) {
    std::vector<PayloadFile> files = make_payload(mib << 20);
    Generated g{0, files.size(), 0};
    // Summed from the files, since whole small files and the rounded division make the total
    // differ a little from mib.
    for (const PayloadFile &f : files) g.bytes += f.data.size();
    g.toc_bytes = write_archive(work + "/app.archive", files);
    if (with_zip) {
        write_zip(work + "/app.zip", files);
        write_tree(work, files);
    }
    return g;
}

/// The inflaters alone, one core, in memory: every compressed entry of the
/// archive inflated by zlib's streaming loop (256 KiB chunks) and by
/// libdeflate on whole buffers, interleaved; medians and spreads in seconds.
void compare_inflaters(const std::string &archive_path, int repeat) {
    ARCHIVE_STATUS *status = attach(archive_path.c_str());
    FILE *f = std::fopen(archive_path.c_str(), "rb");
    if (!f) die("open archive");
    struct Stream {
        std::string in;
        std::size_t out;
    };
    std::vector<Stream> streams;
    std::size_t total = 0, largest = 0;
    for (const TOC_ENTRY *e = archive_first_entry(status); archive_entry_in_toc(status, e);
         e = archive_next_entry(status, e)) {
        // Stored entries have nothing to inflate and would only measure copying.
        if (e->compression_flag != 1) continue;
        Stream s{std::string(e->data_length, '\0'), e->uncompressed_length};
        if (fseeko(f, static_cast<off_t>(status->archive_start + e->data_offset), SEEK_SET) != 0 ||
            std::fread(s.in.data(), 1, s.in.size(), f) != s.in.size())
            die("read entry");
        // Counts output bytes, so both speeds are given in uncompressed data per second.
        total += s.out;
        largest = std::max(largest, s.out);
        streams.push_back(std::move(s));
    }
    std::fclose(f);
    archive_status_destroy(status);
    // With the kind "stored" there are no streams, and the whole section is left out of the
    // report.
    if (streams.empty()) return;
    // One output buffer, big enough for the largest entry, serves all streams; chunk is the small
    // window zlib fills again and again.
    std::vector<unsigned char> out(largest + 1), chunk(256 * 1024);
    INFLATER *inflater = inflater_create();
    std::vector<double> zlib_times, fast_times;
    for (int r = 0; r < repeat; ++r) {
        double start = now();
        for (const Stream &s : streams) {
            z_stream z{};
            inflateInit(&z);
            z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(s.in.data()));
            z.avail_in = static_cast<uInt>(s.in.size());
            int code;
            // Each pass overwrites chunk, as only the inflating is to be timed. Anything but Z_OK
            // ends the loop, and only Z_STREAM_END is accepted after it.
            do {
                z.next_out = chunk.data();
                z.avail_out = static_cast<uInt>(chunk.size());
                code = inflate(&z, Z_NO_FLUSH);
            } while (code == Z_OK);
            inflateEnd(&z);
            if (code != Z_STREAM_END) die("zlib inflate");
        }
        zlib_times.push_back(now() - start);
        start = now();
        for (const Stream &s : streams) {
            INFLATE_RESULT result =
                inflater_run(inflater, reinterpret_cast<const unsigned char *>(s.in.data()),
                             s.in.size(), out.data(), s.out);
            if (result.outcome != INFLATE_DONE) die("libdeflate inflate");
        }
        fast_times.push_back(now() - start);
    }
    inflater_destroy(inflater);
    // Prints one row and returns the median, which the ratio below needs.
    auto show = [&](const char *name, std::vector<double> times) {
        double m = median(times);
        std::printf("%-26s %8.4f s (%.4f-%.4f) %8.1f MB/s\n", name, m,
                    *std::min_element(times.begin(), times.end()),
                    *std::max_element(times.begin(), times.end()), total / 1e6 / m);
        return m;
    };
    std::printf("\ninflating %zu streams (%.1f MiB out) in memory, one core:\n", streams.size(),
                total / 1048576.0);
    double z = show("zlib streaming, 256 KiB", zlib_times);
    double d = show("libdeflate, whole buffers", fast_times);
    // The data is the same for both, so the speed ratio is the time ratio turned over: 2 s for
    // zlib and 1 s for libdeflate give 2.00.
    std::printf("libdeflate speed / zlib speed: %.2f\n", z / d);
}

}  // namespace

int main(int argc, char **argv) {
    // The child modes come first, so that a process started by run_process does its one job and
    // returns without creating a work directory or a payload.
    if (argc == 4 && std::strcmp(argv[1], "--child-bootloader") == 0)
        return child_bootloader(argv[2], argv[3], -1);
    if (argc == 5 && std::strcmp(argv[1], "--child-bootloader-workers") == 0)
        return child_bootloader(argv[3], argv[4], std::atoi(argv[2]));
    if (argc == 4 && std::strcmp(argv[1], "--child-zlib") == 0)
        return child_zlib_floor(argv[2], argv[3], 256 * 1024);
    if (argc == 4 && std::strcmp(argv[1], "--child-zlib8k") == 0)
        return child_zlib_floor(argv[2], argv[3], 8192);
    // argv ends with a null pointer, so argv + 2 is already the terminated list that execv needs.
    if (argc > 2 && std::strcmp(argv[1], "--child-run") == 0) return child_run(argv + 2);
    // For profiling one method by hand: writes DIR/app.archive and DIR/app.zip.
    if (argc == 4 && std::strcmp(argv[1], "--generate") == 0) {
        generate(argv[2], std::strtoul(argv[3], nullptr, 10), true);
        return 0;
    }

    // A file system held in memory by default, so that disk speed does not hide the differences
    // between the methods.
    std::string base = "/dev/shm";
    std::size_t mib = 256, small_mib = 64;
    int repeat = 5;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string option = argv[i];
        if (option == "--dir")
            base = argv[i + 1];
        else if (option == "--mib")
            mib = std::strtoul(argv[i + 1], nullptr, 10);
        else if (option == "--small-mib")
            small_mib = std::strtoul(argv[i + 1], nullptr, 10);
        else if (option == "--repeat")
            repeat = std::atoi(argv[i + 1]);
        else if (option == "--kind")
            payload_kind = argv[i + 1];
        else if (option == "--peer")
            peer_path = argv[i + 1];
        else {
            std::fprintf(stderr,
                         "usage: %s [--dir DIR] [--kind mixed|stored|compressed] [--mib N] "
                         "[--small-mib M] [--repeat R] [--peer PATH]\n",
                         argv[0]);
            return 2;
        }
    }
    std::string work_template = base + "/qnz-unpack-bench-XXXXXX";
    // mkdtemp replaces the X's in place, which is why it gets the string's own buffer. The new
    // directory is unique and open to its owner only, so two benchmarks can run side by side.
    if (!mkdtemp(work_template.data())) die("mkdtemp under " + base);
    std::string work = work_template;

    // The zip and the tree are needed here for the unzip and cp methods.
    Generated g = generate(work, mib, true);
    std::printf("unpack benchmark in %s, %d cores available, payload kind %s\n", base.c_str(),
                available_cores(), payload_kind.c_str());
    std::printf("payload: %zu files, %.1f MiB uncompressed, TOC %zu bytes, %d rounds\n", g.files,
                g.bytes / 1048576.0, g.toc_bytes, repeat);

    // The order matters: the ratios below read runs by position, with 0 for all cores, 1 for 4
    // workers, 3 for zlib 256K, 4 for zlib 8K and 5 for cp. A new method belongs after these, and
    // before the peer, which is read as the last one.
    std::vector<Method> methods = {{"bootloader", bootloader_command},
                                   {"bootloader, 4 workers", bootloader4_command},
                                   {"bootloader, 1 thread", bootloader1_command},
                                   {"zlib 256K, 1 thread", zlib_command},
                                   {"zlib 8K, 1 thread", zlib8k_command},
                                   {"cp -r", cp_command},
                                   {"unzip -q", unzip_command}};
    if (!peer_path.empty()) methods.push_back({"peer bootloader", peer_command});
    std::vector<Run> runs = measure(methods, work, repeat);
    std::printf("\n%-22s %9s %19s %9s %12s %12s\n", "method", "median s", "spread s", "MB/s",
                "peak RSS KiB", "time / boot");
    // The last column divides by the time of the bootloader on all cores, so a value above 1 means
    // slower than it.
    for (std::size_t m = 0; m < methods.size(); ++m)
        std::printf("%-22s %9.4f %9.4f-%-9.4f %9.1f %12ld %12.3f\n", methods[m].name,
                    runs[m].seconds, runs[m].low, runs[m].high, g.bytes / 1e6 / runs[m].seconds,
                    runs[m].max_rss_kib, runs[m].seconds / runs[0].seconds);
    // A ratio of times, so lower is better; the ratios after it compare rates, where higher is
    // better.
    std::printf("\nbootloader time / cp time: %.3f (stored target <= 1.2)\n",
                runs[0].seconds / runs[5].seconds);
    // The amount of data is equal, so the rates' ratio is the inverse of the times': 2 s for zlib
    // and 0.5 s for the bootloader print 4.000.
    std::printf("bootloader rate / zlib 256K rate: %.3f (target >= 1.0)\n",
                runs[3].seconds / runs[0].seconds);
    std::printf("bootloader, 4 workers, rate / zlib 8K rate: %.3f\n",
                runs[4].seconds / runs[1].seconds);
    if (!peer_path.empty())
        std::printf("bootloader, 4 workers, rate / peer rate: %.3f (compressed target >= 3)\n",
                    runs.back().seconds / runs[1].seconds);

    // Has to run before the smaller payload is generated, which overwrites app.archive.
    compare_inflaters(work + "/app.archive", repeat);

    // Peak memory must not follow the payload: compare a smaller one.
    std::remove((work + "/app.zip").c_str());
    // Only the bootloader runs from here on, so cp's and unzip's inputs can go and free their
    // space.
    remove_tree(work + "/tree");
    Generated small = generate(work, small_mib, false);
    // One round is enough, because only the peak memory is used and not the time.
    std::vector<Run> small_runs = measure({methods[0]}, work, 1);
    std::printf(
        "\npeak RSS of the bootloader unpacking: %ld KiB at %.0f MiB (%zu files, TOC %zu bytes), "
        "%ld KiB at %.0f MiB (%zu files, TOC %zu bytes)\n",
        small_runs[0].max_rss_kib, small.bytes / 1048576.0, small.files, small.toc_bytes,
        runs[0].max_rss_kib, g.bytes / 1048576.0, g.files, g.toc_bytes);

    std::remove((work + "/app.archive").c_str());
    // Removes only an empty directory, so out, the tree, the zip and the archive must be gone by
    // now.
    rmdir(work.c_str());
    return 0;
}
