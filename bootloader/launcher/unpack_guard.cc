#include "launcher/unpack_guard.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>

#include "base/tree_removal.h"

namespace {

constexpr int GUARDED_SIGNALS[] = {SIGTERM, SIGINT, SIGHUP};
constexpr int GUARDED_COUNT = sizeof GUARDED_SIGNALS / sizeof GUARDED_SIGNALS[0];

// What the handler needs, copied before it is installed: it may read no
// record that the main thread is changing.
volatile sig_atomic_t guard_armed = 0;
int guarded_fd = -1;
char guarded_path[QNZ_PATH_MAX];
pid_t guarding_pid = 0;
pid_t guarding_thread = 0;
bool guard_installed = false;
struct sigaction previous[GUARDED_COUNT];

sigset_t guarded_set() {
    sigset_t set;
    sigemptyset(&set);
    for (int number : GUARDED_SIGNALS) sigaddset(&set, number);
    return set;
}

// The removal runs on the thread that began the guard (the main thread): it
// is then not writing into the directory. Another thread of this process
// that takes the signal (an inflating worker, the splash channel's reader)
// hands it to that thread. A forked child that has not yet executed leaves
// the directory to its parent. The disposition is the default again before
// the signal is raised, so that it ends the process when the handler returns.
void remove_and_reraise(int signal_number) {
    pid_t pid = getpid();
    if (pid == guarding_pid && gettid() != guarding_thread) {
        if (tgkill(pid, guarding_thread, signal_number) == 0) return;
    }
    if (guard_armed && pid == guarding_pid && guarded_fd >= 0) {
        remove_tree_contents(guarded_fd);
        rmdir(guarded_path);
    }
    signal(signal_number, SIG_DFL);
    raise(signal_number);
}

}  // namespace

void unpack_guard_begin(const ARCHIVE_STATUS *status) {
    guarded_fd = status->extraction_handles.lock_fd >= 0 ? status->extraction_handles.fd : -1;
    std::memcpy(guarded_path, status->extraction_dir, sizeof guarded_path);
    guarding_pid = getpid();
    guarding_thread = gettid();
    sigset_t set = guarded_set();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = remove_and_reraise;
    action.sa_flags = SA_RESTART;
    sigfillset(&action.sa_mask);
    // Begun again once a directory is made later (after a missed cache):
    // what was there before the first call is what unpack_guard_end restores.
    for (int i = 0; i < GUARDED_COUNT; ++i)
        sigaction(GUARDED_SIGNALS[i], &action, guard_installed ? nullptr : &previous[i]);
    guard_installed = true;
    guard_armed = 1;
}

void unpack_guard_disarm() { guard_armed = 0; }

void unpack_guard_listen() {
    sigset_t set = guarded_set();
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

void unpack_guard_end() {
    sigset_t set = guarded_set();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    guard_armed = 0;
    if (guard_installed) {
        for (int i = 0; i < GUARDED_COUNT; ++i)
            sigaction(GUARDED_SIGNALS[i], &previous[i], nullptr);
    }
    guard_installed = false;
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}
