/*
 * Runs a function in a forked child whose output goes to files, so the parent can simply poll for
 * its exit without draining pipes. Once the child is reaped, or killed at the deadline, its
 * process group is cleared and both files are read back before the temporary directory goes away.
 */
#include "support/run_in_child.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>

#include "support/archive_builder.h"

namespace qnz_test {

namespace {

double now_seconds() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

[[noreturn]] void run_body(const std::function<int()> &body, const std::string &out,
                           const std::string &err) {
    setpgid(0, 0);
    int null_fd = open("/dev/null", O_RDONLY);
    int out_fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    int err_fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    // Without its streams the child leaves before body runs.
    if (null_fd < 0 || out_fd < 0 || err_fd < 0) _exit(125);
    dup2(null_fd, 0);
    dup2(out_fd, 1);
    dup2(err_fd, 2);
    int result = body();
    // _exit skips stdio flushing, so it is done by hand. It also skips destructors, which keeps
    // the child from deleting the parent's temporary directory.
    std::fflush(nullptr);
    _exit(result & 0xff);
}

}  // namespace

int ChildResult::exit_code() const {
    return WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
}

int ChildResult::term_signal() const {
    return WIFSIGNALED(wait_status) ? WTERMSIG(wait_status) : 0;
}

ChildResult run_in_child(const std::function<int()> &body, int timeout_seconds) {
    TempDir dir;
    std::string out = dir.file("out"), err = dir.file("err");
    std::fflush(nullptr);  // nothing buffered here is written twice
    pid_t pid = fork();
    if (pid < 0) return {};
    if (pid == 0) run_body(body, out, err);

    ChildResult result;
    double deadline = now_seconds() + timeout_seconds;
    for (;;) {
        if (waitpid(pid, &result.wait_status, WNOHANG) == pid) break;
        if (now_seconds() > deadline) {
            result.timed_out = true;
            kill(-pid, SIGKILL);
            kill(pid, SIGKILL);
            waitpid(pid, &result.wait_status, 0);
            break;
        }
        usleep(2000);
    }
    // Runs after a normal exit too, as processes started by body may outlive it.
    kill(-pid, SIGKILL);  // whatever the child left running
    result.out = read_file(out);
    result.err = read_file(err);
    return result;
}

void child_say(const std::string &text) {
    // A short write counts as failure and ends the calling process with 120.
    if (write(1, text.data(), text.size()) != static_cast<ssize_t>(text.size())) _exit(120);
}

}  // namespace qnz_test
