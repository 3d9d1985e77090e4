#include "launcher/child_process.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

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
// keeps for itself make signal() fail, which is expected.
void install_handlers(void (*handler)(int)) {
    for (int number = 1; number <= LAST_SIGNAL; ++number) {
        if (number != SIGCHLD && number != SIGTSTP) signal(number, handler);
    }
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

// Runs in the forked child only: it allocates nothing, takes no lock and runs
// no exit handlers, whatever the parent's other threads were doing.
[[noreturn]] void exec_in_child(const char *executable_path) {
    adopt_listen_pid();
    if (child_kept_descriptor >= 0) fcntl(child_kept_descriptor, F_SETFD, 0);
    execvp(executable_path, argument_copy.values);
    _exit(1);
}

}  // namespace

bool prepend_library_path(const char *directory) {
    const char *old_value = getenv("LD_LIBRARY_PATH");
    if (old_value != nullptr && old_value[0] == '\0') old_value = nullptr;
    // The joined value is built from our own copy: the string getenv returned
    // belongs to the environment, which the setenv calls rewrite.
    char *saved = old_value != nullptr ? strdup(old_value) : nullptr;
    if (saved != nullptr) {
        setenv("LD_LIBRARY_PATH_ORIG", saved, 1);
        old_value = saved;
    }
    char *joined = join_three(directory, ":", old_value);
    free(saved);
    if (joined == nullptr) return false;
    bool set = setenv("LD_LIBRARY_PATH", joined, 1) == 0;
    free(joined);
    return set;
}

int copy_arguments(int argc, char **argv) {
    argument_copy.count = 0;
    argument_copy.values = static_cast<char **>(calloc(static_cast<size_t>(argc) + 1, sizeof(char *)));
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
    return -1;
}

int spawn_and_wait_child(const char *executable_path, bool ignore_signals, int argc, char **argv) {
    if (copy_arguments(argc, argv) != 0) {
        release_arguments();
        return 1;
    }
    pid_t pid = fork();
    if (pid < 0) {
        release_arguments();
        return 1;
    }
    if (pid == 0) exec_in_child(executable_path);

    child_pid = pid;
    report_step("started the child %d: %s\n", static_cast<int>(pid), executable_path);
    install_handlers(ignore_signals ? ignore_signal : forward_signal);
    int wait_status = 0;
    pid_t waited = waitpid(child_pid, &wait_status, 0);
    restore_default_handlers();
    release_arguments();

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

void forward_signal(int signal_number) {
    int saved_errno = errno;  // the interrupted code may be about to read errno
    kill(child_pid, signal_number);
    errno = saved_errno;
}

void ignore_signal(int) {}
