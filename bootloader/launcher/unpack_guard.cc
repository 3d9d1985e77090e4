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
struct sigaction previous[GUARDED_COUNT];

sigset_t guarded_set() {
    sigset_t set;
    sigemptyset(&set);
    for (int number : GUARDED_SIGNALS) sigaddset(&set, number);
    return set;
}

// Runs on the main thread, or on a thread started after unpacking (the
// splash channel's reader): never beside a thread that writes into the
// directory. A forked child that has not yet executed, and any thread once a
// child is about to start, leave the directory alone. SA_RESETHAND has restored the
// default, so the signal raised here ends the process when the handler
// returns.
void remove_and_reraise(int signal_number) {
    if (guard_armed && getpid() == guarding_pid && guarded_fd >= 0) {
        remove_tree_contents(guarded_fd);
        rmdir(guarded_path);
    }
    raise(signal_number);
}

}  // namespace

void unpack_guard_begin(const ARCHIVE_STATUS *status) {
    guarded_fd = status->extraction_handles.lock_fd >= 0 ? status->extraction_handles.fd : -1;
    std::memcpy(guarded_path, status->extraction_dir, sizeof guarded_path);
    guarding_pid = getpid();
    sigset_t set = guarded_set();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = remove_and_reraise;
    action.sa_flags = SA_RESETHAND | SA_RESTART;
    sigfillset(&action.sa_mask);
    for (int i = 0; i < GUARDED_COUNT; ++i) sigaction(GUARDED_SIGNALS[i], &action, &previous[i]);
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
    for (int i = 0; i < GUARDED_COUNT; ++i) sigaction(GUARDED_SIGNALS[i], &previous[i], nullptr);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}
