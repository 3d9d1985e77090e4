#include "support/archive_builder.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "base/tree_removal.h"

extern char **environ;

namespace qnz_test {

TestEntry make_entry(const std::string &name, char type_code, const std::string &data,
                     bool compress) {
    TestEntry entry;
    entry.name = name;
    entry.type_code = type_code;
    entry.data = data;
    entry.compress = compress;
    return entry;
}

namespace {

// The signature is assembled at run time so that no test binary carries it
// verbatim either; only files the tests write should hold it.
std::string signature_with(unsigned char fourth) {
    // Three letters, the varying byte and four fixed bytes make 8, the width archive_bytes gives
    // the magic field. The varying byte is all that separates the cookie signature (0x0C) from the
    // side-load one (0x0D).
    std::string s = "ZEB";
    s += static_cast<char>(fourth);
    s += "\x0b\x0a\x0b\x0e";
    return s;
}

// Cuts or NUL-pads text to exactly width bytes. The 20-character default library name gets 44 NULs
// in its 64-byte field; a text of 64 or more fills it with no terminating NUL.
std::string fixed_width(const std::string &text, std::size_t width) {
    std::string out = text.substr(0, width);
    out.resize(width, '\0');
    return out;
}

// raw_data wins over compress and is stored untouched, while the record's flag and uncompressed
// length still follow compress and data. That lets a test pair a damaged stream with a plausible
// record.
std::string stored_bytes(const TestEntry &entry) {
    if (entry.raw_data) return *entry.raw_data;
    return entry.compress ? zlib_compress(entry.data) : entry.data;
}

std::string entry_record(const TestEntry &entry, uint32_t data_offset, uint32_t stored_length) {
    std::string name = entry.name;
    if (!entry.omit_nul) name += '\0';
    name.append(entry.padding, '\0');
    uint32_t length = static_cast<uint32_t>(18 + name.size());
    std::string out;
    out += big_endian32(entry.entry_length.value_or(length));
    out += big_endian32(entry.data_offset.value_or(data_offset));
    out += big_endian32(entry.data_length.value_or(stored_length));
    out +=
        big_endian32(entry.uncompressed_length.value_or(static_cast<uint32_t>(entry.data.size())));
    out += static_cast<char>(entry.compression_flag.value_or(entry.compress ? 1 : 0));
    out += entry.type_code;
    out += name;
    return out;
}

void fail(const std::string &what) { throw std::runtime_error(what + ": " + std::strerror(errno)); }

// Removes path and everything below it; directories are made writable and
// searchable first so that read-only trees left by tests go too.
void remove_by_path(const std::string &path) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return;
    if (S_ISDIR(st.st_mode)) {
        chmod(path.c_str(), 0700);
        if (DIR *dir = opendir(path.c_str())) {
            while (dirent *item = readdir(dir)) {
                if (std::strcmp(item->d_name, ".") == 0 || std::strcmp(item->d_name, "..") == 0)
                    continue;
                remove_by_path(path + "/" + item->d_name);
            }
            closedir(dir);
        }
        rmdir(path.c_str());
    } else {
        unlink(path.c_str());
    }
}

void remove_tree(const std::string &path) {
    remove_by_path(path);
    // What lies deeper than a path can name is out of reach of the walk by
    // paths; the bootloader's removal goes through descriptors instead.
    std::size_t slash = path.rfind('/');
    struct stat st;
    if (lstat(path.c_str(), &st) != 0 || slash == std::string::npos) return;
    std::string parent = slash == 0 ? "/" : path.substr(0, slash);
    int parent_fd = open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (parent_fd < 0) return;
    remove_tree_at(parent_fd, path.c_str() + slash + 1);
    close(parent_fd);
}

// The monotonic clock keeps deadlines steady when the system time is changed.
double now_seconds() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

std::vector<std::string> changed_environment(const std::vector<std::string> &changes) {
    std::vector<std::string> env;
    for (char **e = environ; *e; ++e) env.emplace_back(*e);
    for (const std::string &change : changes) {
        std::size_t eq = change.find('=');
        std::string name = change.substr(0, eq);
        std::erase_if(env, [&](const std::string &v) {
            return v.compare(0, name.size() + 1, name + "=") == 0;
        });
        if (eq != std::string::npos) env.push_back(change);
    }
#ifdef __SANITIZE_ADDRESS__
    // The bootloader ends on purpose without releasing what it holds, so in a
    // sanitizer build leak reports would only bury the output under test.
    bool caller_chose = std::any_of(changes.begin(), changes.end(), [](const std::string &c) {
        return c.rfind("ASAN_OPTIONS", 0) == 0;
    });
    if (!caller_chose) {
        auto it = std::find_if(env.begin(), env.end(), [](const std::string &v) {
            return v.rfind("ASAN_OPTIONS=", 0) == 0;
        });
        if (it == env.end())
            env.push_back("ASAN_OPTIONS=detect_leaks=0");
        else
            *it += ":detect_leaks=0";
    }
#endif
    return env;
}

// The pointers lead into the given strings, which must outlive the result and stay unmodified. The
// closing null is the end marker execve needs.
std::vector<char *> c_strings(std::vector<std::string> &strings) {
    std::vector<char *> out;
    for (std::string &s : strings) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

}  // namespace

std::string cookie_signature() { return signature_with(0x0C); }
std::string side_load_signature() { return signature_with(0x0D); }

std::string big_endian32(uint32_t value) {
    std::string out(4, '\0');
    // The highest byte goes first: 312 is 0x138 and becomes 00 00 01 38.
    for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((value >> (24 - 8 * i)) & 0xFF);
    return out;
}

std::string zlib_compress(const std::string &data) {
    // size goes in as the worst-case capacity and comes back from compress2 as the real length, to
    // which the buffer is then trimmed.
    uLongf size = compressBound(data.size());
    std::string out(size, '\0');
    if (compress2(reinterpret_cast<Bytef *>(out.data()), &size,
                  reinterpret_cast<const Bytef *>(data.data()), data.size(),
                  Z_BEST_COMPRESSION) != Z_OK)
        throw std::runtime_error("compress2 failed");
    out.resize(size);
    return out;
}

std::string TestArchive::archive_bytes() const {
    std::string data_area, toc;
    for (const TestEntry &entry : entries) {
        std::string stored = stored_bytes(entry);
        // The record must be made before its data is appended, since the current size is the
        // offset. Payloads of 5 and 3 bytes get offsets 0 and 5, and the table then starts at 8.
        toc += entry_record(entry, static_cast<uint32_t>(data_area.size()),
                            static_cast<uint32_t>(stored.size()));
        data_area += stored;
    }
    uint32_t computed_toc_offset = static_cast<uint32_t>(data_area.size());
    // The cookie's 88 bytes are 8 of magic, four 4-byte integers and 64 of library name. Prefix
    // and suffix are not counted, so offsets are relative to the archive's own start.
    uint32_t computed_length = static_cast<uint32_t>(data_area.size() + toc.size() + 88);
    std::string cookie;
    cookie += magic ? fixed_width(*magic, 8) : cookie_signature();
    cookie += big_endian32(archive_length.value_or(computed_length));
    cookie += big_endian32(toc_offset.value_or(computed_toc_offset));
    cookie += big_endian32(toc_length.value_or(static_cast<uint32_t>(toc.size())));
    cookie += big_endian32(python_version);
    cookie += fixed_width(python_library_name, 64);
    return data_area + toc + cookie;
}

std::string TestArchive::bytes() const { return prefix + archive_bytes() + suffix; }

void TestArchive::write(const std::string &path, unsigned mode) const {
    write_file(path, bytes(), mode);
}

bool exists(const std::string &path) {
    struct stat info;
    return lstat(path.c_str(), &info) == 0;
}

std::string read_file(const std::string &path) {
    FILE *f = std::fopen(path.c_str(), "rb");
    if (!f) fail("cannot open " + path);
    std::string out;
    char buffer[65536];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) out.append(buffer, n);
    std::fclose(f);
    return out;
}

void write_file(const std::string &path, const std::string &content, unsigned mode) {
    // Removing the old file first gives the path a new inode: a link there is replaced rather than
    // written through, and a program still running from it does not block the write.
    unlink(path.c_str());
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) fail("cannot create " + path);
    std::size_t done = 0;
    // write may take only part of the content, so the loop resumes after the bytes accepted so
    // far.
    while (done < content.size()) {
        ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            close(fd);
            fail("cannot write " + path);
        }
        done += static_cast<std::size_t>(n);
    }
    // Set through the descriptor at the end, so the umask does not reduce the mode and a read-only
    // one cannot hinder the writing.
    fchmod(fd, mode);
    close(fd);
}

TempDir::TempDir() {
    // mkdtemp replaces the X's in place, hence a writable array.
    char name[] = "/tmp/qnz-test-XXXXXX";
    if (!mkdtemp(name)) fail("mkdtemp");
    path_ = name;
}

TempDir::~TempDir() { remove_tree(path_); }

int RunResult::exit_code() const { return WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1; }

int RunResult::term_signal() const { return WIFSIGNALED(wait_status) ? WTERMSIG(wait_status) : 0; }

RunResult run_program(const std::string &file, const std::vector<std::string> &argv,
                      const std::vector<std::string> &env, int timeout_seconds) {
    return run_program_in("", file, argv, env, timeout_seconds);
}

RunResult run_program_in(const std::string &working_dir, const std::string &file,
                         const std::vector<std::string> &argv, const std::vector<std::string> &env,
                         int timeout_seconds) {
    std::vector<std::string> args = argv, environment = changed_environment(env);
    std::vector<char *> c_args = c_strings(args), c_env = c_strings(environment);
    int out_pipe[2], err_pipe[2];
    if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) fail("pipe2");
    pid_t pid = fork();
    if (pid < 0) fail("fork");
    if (pid == 0) {
        // Own process group, so that a time-out also ends the program's children.
        setpgid(0, 0);
        int null_fd = open("/dev/null", O_RDONLY);
        dup2(null_fd, 0);
        dup2(out_pipe[1], 1);
        dup2(err_pipe[1], 2);
        if (!working_dir.empty() && chdir(working_dir.c_str()) != 0) _exit(126);
        execve(file.c_str(), c_args.data(), c_env.data());
        _exit(127);
    }
    close(out_pipe[1]);
    close(err_pipe[1]);

    RunResult result;
    double deadline = now_seconds() + timeout_seconds;
    bool timed_out = false;
    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    std::string *sinks[2] = {&result.out, &result.err};
    int open_count = 2;
    while (open_count > 0) {
        double left = deadline - now_seconds();
        if (left <= 0) {
            timed_out = true;
            break;
        }
        int ready = poll(fds, 2, static_cast<int>(left * 1000) + 1);
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) break;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char buffer[8192];
            ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                sinks[i]->append(buffer, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open_count;
            }
        }
    }
    // Output closed (or time is up); the program itself may still be running.
    while (!timed_out) {
        pid_t done = waitpid(pid, &result.wait_status, WNOHANG);
        if (done == pid) break;
        if (now_seconds() >= deadline) {
            timed_out = true;
            break;
        }
        usleep(10000);
    }
    if (timed_out) {
        kill(-pid, SIGKILL);
        kill(pid, SIGKILL);
        waitpid(pid, &result.wait_status, 0);
        result.err += "\n[run_program: killed after time-out]\n";
    }
    for (pollfd &p : fds)
        if (p.fd >= 0) close(p.fd);
    return result;
}

}  // namespace qnz_test
