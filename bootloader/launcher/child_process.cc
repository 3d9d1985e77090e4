#include "launcher/child_process.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/debug_log.h"
#include "base/messages.h"
#include "base/paths.h"

extern char **environ;

ARGUMENT_COPY argument_copy = {0, nullptr};
pid_t child_pid = 0;
int child_kept_descriptor = -1;
CHILD_SIGNAL child_signal = {0, 0};

namespace {

constexpr int LAST_SIGNAL = 64;

// Installs handler for every signal the parent may see while it waits;
// SIGCHLD and SIGTSTP keep what they had. Uncatchable numbers and those glibc
// keeps for itself make sigaction fail, which is expected. SA_RESTART, as
// signal() would have it: a handled signal does not end the wait.
void install_handlers(void (*handler)(int, siginfo_t *, void *)) {
    struct sigaction action = {};
    action.sa_sigaction = handler;
    action.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&action.sa_mask);
    for (int number = 1; number <= LAST_SIGNAL; ++number) {
        if (number != SIGCHLD && number != SIGTSTP) sigaction(number, &action, nullptr);
    }
}

// Whether the terminal sent this signal to its foreground process group and
// the child, being in our group, has had it already: Ctrl-C, Ctrl-\ and
// Ctrl-Z reach every process of that group from the kernel.
bool child_got_it_from_the_terminal(int signal_number, const siginfo_t *info) {
    if (signal_number != SIGINT && signal_number != SIGQUIT && signal_number != SIGTSTP)
        return false;
    if (info == nullptr || info->si_code != SI_KERNEL) return false;
    return getpgid(child_pid) == getpgrp();
}

void restore_default_handlers() {
    for (int number = 1; number <= LAST_SIGNAL; ++number) signal(number, SIG_DFL);
}

// "LISTEN_PID=" and room for any process id; filled in the child.
char listen_pid_entry[40] = "LISTEN_PID=";

// Writes value in decimal ("%ld") at destination, NUL-terminated.
void format_decimal(char *destination, long value) {
    char digits[24];
    int count = 0;
    do {
        digits[count++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value > 0);
    while (count > 0) *destination++ = digits[--count];
    *destination = '\0';
}

// Points a set, non-empty LISTEN_PID at this process. The environment slot is
// replaced in place rather than through setenv: after fork only this thread
// exists, and a lock that another thread of the parent (the splash thread)
// held at that moment would never be released here.
void adopt_listen_pid() {
    constexpr size_t prefix_length = sizeof "LISTEN_PID=" - 1;
    if (environ == nullptr) return;
    for (char **entry = environ; *entry != nullptr; ++entry) {
        if (strncmp(*entry, listen_pid_entry, prefix_length) != 0) continue;
        if ((*entry)[prefix_length] == '\0') return;
        format_decimal(listen_pid_entry + prefix_length, static_cast<long>(getpid()));
        *entry = listen_pid_entry;
        return;
    }
}

// Makes the child end (SIGKILL) when the parent does: a parent killed outright
// can neither relay that end nor remove the directory the child runs from.
// The setting survives the exec. A parent that died before the call is
// noticed by the parent process id, which is then no longer ours.
void end_with_parent(pid_t parent_pid) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent_pid) _exit(1);
}

// Runs in the forked child only: it allocates nothing, takes no lock and runs
// no exit handlers, whatever the parent's other threads were doing. A failed
// exec sends its errno through exec_error (closed by a successful exec), so
// that the parent can say what went wrong.
[[noreturn]] void exec_in_child(const char *executable_path, int exec_error, pid_t parent_pid,
                                const sigset_t *mask) {
    pthread_sigmask(SIG_SETMASK, mask, nullptr);  // the exec would keep them blocked
    end_with_parent(parent_pid);
    adopt_listen_pid();
    if (child_kept_descriptor >= 0) fcntl(child_kept_descriptor, F_SETFD, 0);
    execvp(executable_path, argument_copy.values);
    int error = errno;
    ssize_t ignored = write(exec_error, &error, sizeof error);
    (void)ignored;
    _exit(1);
}

// Waits until the child has executed (the pipe closes) or failed to, and
// reports a failure; whether it failed.
bool report_failed_exec(int exec_error, const char *executable_path) {
    int error = 0;
    ssize_t got;
    do {
        got = read(exec_error, &error, sizeof error);
    } while (got < 0 && errno == EINTR);
    close(exec_error);
    if (got != static_cast<ssize_t>(sizeof error)) return false;
    report_error("LOADER: failed to execute %s: %s\n", executable_path, strerror(error));
    return true;
}

}  // namespace

int copy_arguments(int argc, char **argv) {
    argument_copy.count = 0;
    argument_copy.values =
        static_cast<char **>(calloc(static_cast<size_t>(argc) + 1, sizeof(char *)));
    if (argument_copy.values == nullptr) {
        report_error("LOADER: failed to allocate argv_qnz: %s\n", strerror(errno));
        return -1;
    }
    for (int i = 0; i < argc; ++i) {
        char *copy = strdup(argv[i]);
        if (copy == nullptr) {
            report_error("LOADER: failed to strdup argv[%d]: %s\n", i, strerror(errno));
            return -1;
        }
        argument_copy.values[argument_copy.count++] = copy;
    }
    return 0;
}

void release_arguments() {
    if (argument_copy.values != nullptr) {
        for (int i = 0; i < argument_copy.count; ++i) free(argument_copy.values[i]);
        free(argument_copy.values);
    }
    argument_copy.count = 0;
    argument_copy.values = nullptr;
}

int restart_self(const char *executable_path, int argc, char **argv) {
    if (copy_arguments(argc, argv) != 0) return -1;
    execvp(executable_path, argument_copy.values);
    report_error("LOADER: failed to execute %s: %s\n", executable_path, strerror(errno));
    return -1;
}

int spawn_and_wait_child(const char *executable_path, bool ignore_signals, int argc, char **argv,
                         void (*while_waiting)()) {
    if (copy_arguments(argc, argv) != 0) {
        release_arguments();
        return 1;
    }
    int exec_error[2];
    if (pipe2(exec_error, O_CLOEXEC) != 0) {
        report_error("LOADER: failed to create a pipe: %s\n", strerror(errno));
        release_arguments();
        return 1;
    }
    // Signals wait from before the fork until the relays are in place: what
    // was installed before (the unpacking guard, which removes the
    // directory) must not act once there is a child running from it.
    sigset_t all, previous_mask;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &previous_mask);
    pid_t parent_pid = getpid();
    pid_t pid = fork();
    if (pid < 0) {
        report_error("LOADER: failed to fork: %s\n", strerror(errno));
        pthread_sigmask(SIG_SETMASK, &previous_mask, nullptr);
        close(exec_error[0]);
        close(exec_error[1]);
        release_arguments();
        return 1;
    }
    if (pid == 0) {
        close(exec_error[0]);
        exec_in_child(executable_path, exec_error[1], parent_pid, &previous_mask);
    }
    close(exec_error[1]);
    bool exec_failed = report_failed_exec(exec_error[0], executable_path);

    child_pid = pid;
    report_step("started the child %d: %s\n", static_cast<int>(pid), executable_path);
    install_handlers(ignore_signals ? ignore_signal : forward_signal);
    pthread_sigmask(SIG_SETMASK, &previous_mask, nullptr);
    if (!exec_failed && while_waiting != nullptr) while_waiting();
    int wait_status = 0;
    pid_t waited = waitpid(child_pid, &wait_status, 0);
    restore_default_handlers();
    release_arguments();

    // A child that could not run the executable is a failed start, like
    // every other: -1 (status 255), not 1, which the application could mean.
    if (exec_failed) return -1;
    if (waited < 0) return 1;
    if (WIFEXITED(wait_status)) {
        report_step("the child %d exited with status %d\n", static_cast<int>(pid),
                    WEXITSTATUS(wait_status));
        return WEXITSTATUS(wait_status);
    }
    child_signal.signalled = WIFSIGNALED(wait_status) ? 1 : 0;
    if (child_signal.signalled) {
        child_signal.number = WTERMSIG(wait_status);
        report_step("the child %d was ended by signal %d\n", static_cast<int>(pid),
                    child_signal.number);
    }
    return 1;
}

void reraise_child_signal() {
    if (child_signal.signalled) raise(child_signal.number);
}

void forward_signal(int signal_number, siginfo_t *info, void *) {
    int saved_errno = errno;  // the interrupted code may be about to read errno
    if (!child_got_it_from_the_terminal(signal_number, info)) kill(child_pid, signal_number);
    errno = saved_errno;
}

void ignore_signal(int, siginfo_t *, void *) {}
