#pragma once
// Shared by the splash tests: the stand-in and the real Tcl/Tk libraries, a
// private X server, and running a piece of the bootloader in a forked child
// with a time-out (fresh process-wide Tcl state, captured standard error, and
// a hang shows as a failure instead of stopping the test run).

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

namespace splash_test {

inline std::string double_path(const std::string &name) {
    return std::string(QUENZA_DOUBLES_DIR) + "/tcl/lib" + name + ".so";
}

inline const char *const REAL_TCL = "/usr/lib/x86_64-linux-gnu/libtcl8.6.so";
inline const char *const REAL_TK = "/usr/lib/x86_64-linux-gnu/libtk8.6.so";
inline const char *const REAL_TK_SCRIPTS = "/usr/share/tcltk/tk8.6";

/// "[pid] " + message, as report_error prints it in this process.
inline std::string reported(const std::string &message) {
    return "[" + std::to_string(getpid()) + "] " + message;
}

/// text with the "[pid] " that report_error puts before each message removed.
inline std::string without_pids(const std::string &text) {
    std::string out;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        end = end == std::string::npos ? text.size() : end + 1;
        std::string line = text.substr(start, end - start);
        std::size_t close = line.find("] ");
        if (line[0] == '[' && close != std::string::npos &&
            line.find_first_not_of("0123456789", 1) == close)
            line = line.substr(close + 2);
        out += line;
        start = end;
    }
    return out;
}

struct ChildResult {
    int exit_code = -1;  // -1 when the child did not exit normally
    bool timed_out = false;
    std::string err;
};

/// Runs body in a forked child with standard error captured; the child exits
/// with body's result and is killed after timeout_seconds.
inline ChildResult run_in_child(const std::function<int()> &body, int timeout_seconds = 120) {
    ChildResult result;
    int fds[2];
    if (pipe(fds) != 0) return result;
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        dup2(fds[1], 2);
        close(fds[1]);
        int code = body();
        std::fflush(nullptr);
        _exit(code);
    }
    close(fds[1]);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_seconds);
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            result.timed_out = true;
            kill(pid, SIGKILL);
            break;
        }
        pollfd readable{fds[0], POLLIN, 0};
        if (poll(&readable, 1, static_cast<int>(left.count())) <= 0) continue;
        char buffer[4096];
        ssize_t count = read(fds[0], buffer, sizeof(buffer));
        if (count <= 0) break;
        result.err.append(buffer, count);
    }
    close(fds[0]);
    int status = 0;
    // After EOF the child may still be finishing; a killed child is reaped at once.
    while (!result.timed_out && waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            result.timed_out = true;
            kill(pid, SIGKILL);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (result.timed_out) waitpid(pid, &status, 0);
    if (!result.timed_out && WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
    return result;
}

/// Inside a child: prints the failed condition and makes the child exit 1.
#define CHILD_CHECK(condition)                                                              \
    do {                                                                                    \
        if (!(condition)) {                                                                 \
            std::fprintf(stderr, "check failed at line %d: %s\n", __LINE__, #condition);    \
            return 1;                                                                       \
        }                                                                                   \
    } while (0)

/// Waits, with a generous limit, until predicate holds; false when it never did.
inline bool eventually(const std::function<bool()> &predicate, int timeout_seconds = 60) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_seconds);
    while (!predicate()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

inline std::string file_text(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

/// 1 when a library whose path contains name is mapped into this process.
inline bool library_mapped(const std::string &name) {
    return file_text("/proc/self/maps").find(name) != std::string::npos;
}

/// Number of threads of this process.
inline int thread_count() {
    std::string status = file_text("/proc/self/status");
    std::size_t at = status.find("\nThreads:");
    return at == std::string::npos ? -1 : std::atoi(status.c_str() + at + 9);
}

/// An X server of its own on a free display for one test; DISPLAY points to it
/// while it lives.
class XvfbDisplay {
public:
    XvfbDisplay() = default;
    XvfbDisplay(const XvfbDisplay &) = delete;
    XvfbDisplay &operator=(const XvfbDisplay &) = delete;
    ~XvfbDisplay() { stop(); }

    /// Empty on success, otherwise why the server could not be started.
    std::string start() {
        if (std::system("command -v Xvfb >/dev/null 2>&1") != 0)
            return "Xvfb is not installed; the splash tests need it (apt-get install xvfb)";
        int fds[2];
        if (pipe(fds) != 0) return "pipe failed";
        pid_ = fork();
        if (pid_ == 0) {
            close(fds[0]);
            int devnull = open("/dev/null", O_RDWR);
            dup2(devnull, 0);
            dup2(devnull, 1);
            dup2(devnull, 2);
            std::string fd = std::to_string(fds[1]);
            execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-nolisten", "tcp", "-screen", "0",
                   "640x480x24", static_cast<char *>(nullptr));
            _exit(127);
        }
        close(fds[1]);
        std::string number;
        pollfd readable{fds[0], POLLIN, 0};
        while (poll(&readable, 1, 30000) > 0) {
            char c;
            if (read(fds[0], &c, 1) != 1 || c == '\n') break;
            number += c;
        }
        close(fds[0]);
        if (number.empty()) return "Xvfb did not report a display number";
        display_ = ":" + number;
        setenv("DISPLAY", display_.c_str(), 1);
        return "";
    }

    /// The server's process id, -1 when none was started.
    pid_t pid() const { return pid_; }

    void stop() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
        if (!display_.empty()) unsetenv("DISPLAY");
        display_.clear();
    }

private:
    pid_t pid_ = -1;
    std::string display_;
};

}  // namespace splash_test
