#pragma once
// Shared by the splash tests: the stand-in and the real Tcl/Tk libraries and
// a private X server. Each scenario runs in a forked child
// (support/run_in_child.h), so that Tcl's process-wide state is fresh.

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

#include "support/eventually.h"
#include "support/pids.h"
#include "support/run_in_child.h"
#include "support/scoped_env.h"

namespace splash_test {

inline std::string double_path(const std::string &name) {
    return std::string(QUENZA_DOUBLES_DIR) + "/tcl/lib" + name + ".so";
}

inline const char *const REAL_TCL = "/usr/lib/x86_64-linux-gnu/libtcl8.6.so";
inline const char *const REAL_TK = "/usr/lib/x86_64-linux-gnu/libtk8.6.so";
inline const char *const REAL_TK_SCRIPTS = "/usr/share/tcltk/tk8.6";

using qnz_test::ChildResult;
using qnz_test::eventually;
using qnz_test::reported;
using qnz_test::run_in_child;
using qnz_test::without_pids;

/// Inside a child: prints the failed condition and makes the child exit 1.
#define CHILD_CHECK(condition)                                                           \
    do {                                                                                 \
        if (!(condition)) {                                                              \
            std::fprintf(stderr, "check failed at line %d: %s\n", __LINE__, #condition); \
            return 1;                                                                    \
        }                                                                                \
    } while (0)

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
        env_.set("DISPLAY", display_);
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
        env_.restore();
        display_.clear();
    }

   private:
    pid_t pid_ = -1;
    std::string display_;
    qnz_test::ScopedEnv env_;  // DISPLAY while the server runs
};

}  // namespace splash_test
