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

// Runs on the main thread (the only one receiving these signals), which is
// then not writing into the directory. A forked child that has not yet
// executed leaves the directory to its parent. SA_RESETHAND has restored the
// default, so the signal raised here ends the process when the handler
// returns.
void remove_and_reraise(int signal_number) {
    if (getpid() == guarding_pid && guarded_fd >= 0) {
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
}

void unpack_guard_listen() {
    sigset_t set = guarded_set();
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

void unpack_guard_end() {
    sigset_t set = guarded_set();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    for (int i = 0; i < GUARDED_COUNT; ++i) sigaction(GUARDED_SIGNALS[i], &previous[i], nullptr);
    guarded_fd = -1;
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}
