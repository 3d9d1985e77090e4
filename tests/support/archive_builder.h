#pragma once
// Writes archives byte by byte for the tests: cookie, TOC, entries, big-endian
// integers, optional zlib compression, bytes before and after, and every field
// overridable so that malformed archives can be written too.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qnz_test {

struct TestEntry {
    std::string name;
    char type_code = 'x';
    std::string data;       // the uncompressed payload
    bool compress = false;  // store data as a zlib stream, compression_flag 1
    // Malformed-archive knobs: when set, written instead of the computed value.
    std::optional<uint32_t> entry_length, data_offset, data_length, uncompressed_length;
    std::optional<uint8_t> compression_flag;
    std::optional<std::string> raw_data;  // bytes stored in place of data (or its stream)
    bool omit_nul = false;                // name written without its terminating NUL
    uint32_t padding = 0;                 // NUL bytes after the name, counted in entry_length
};

/// An entry with the given name, type and payload; every knob left unset.
TestEntry make_entry(const std::string &name, char type_code, const std::string &data = "",
                     bool compress = false);

struct TestArchive {
    std::vector<TestEntry> entries;
    uint32_t python_version = 312;
    std::string python_library_name = "libpython3.12.so.1.0";
    std::optional<uint32_t> archive_length, toc_offset, toc_length;
    std::optional<std::string> magic;  // 8 bytes written in place of the signature
    std::string prefix;                // bytes before the archive (a copy of the bootloader, say)
    std::string suffix;                // bytes after the cookie

    /// The archive alone: entries' data, then the TOC, then the cookie.
    std::string archive_bytes() const;
    /// prefix + archive + suffix: the whole file.
    std::string bytes() const;
    /// Writes bytes() to path with the given mode.
    void write(const std::string &path, unsigned mode = 0644) const;
};

std::string cookie_signature();
std::string side_load_signature();
std::string big_endian32(uint32_t value);
std::string zlib_compress(const std::string &data);

std::string read_file(const std::string &path);
/// Whether anything is at path, a dangling link too (lstat succeeds).
bool exists(const std::string &path);
void write_file(const std::string &path, const std::string &content, unsigned mode = 0644);

/// A fresh directory under /tmp, removed with everything in it at destruction.
class TempDir {
   public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::string &path() const { return path_; }
    std::string file(const std::string &relative) const { return path_ + "/" + relative; }

   private:
    std::string path_;
};

struct RunResult {
    int wait_status = 0;  // as waitpid gives it
    std::string out, err;
    int exit_code() const;    // WEXITSTATUS, or -1 when not exited normally
    int term_signal() const;  // WTERMSIG, or 0 when not signalled
};

/// Runs program (argv[0] given separately from the file executed) with the
/// current environment changed by `env` ("NAME=value" sets, "NAME" removes),
/// standard input from /dev/null, and collects its output. Kills it after
/// timeout_seconds.
RunResult run_program(const std::string &file, const std::vector<std::string> &argv,
                      const std::vector<std::string> &env = {}, int timeout_seconds = 60);

/// run_program with the program started in working_dir (empty: the current
/// directory); a relative file is taken relative to working_dir.
RunResult run_program_in(const std::string &working_dir, const std::string &file,
                         const std::vector<std::string> &argv,
                         const std::vector<std::string> &env = {}, int timeout_seconds = 60);

}  // namespace qnz_test
