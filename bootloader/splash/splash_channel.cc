#include "splash/splash_channel.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>

#include "base/messages.h"
#include "splash/splash_messages.h"
#include "splash/splash_thread.h"

struct SPLASH_CHANNEL {
    SPLASH_STATUS *splash;
    int reader_end;
    int application_end;  // -1 once handed over
    pthread_t reader;
};

namespace {

// How often the reader looks whether the splash screen has ended by itself
// (its script's exit, its last window, a lost display), so that it can tell
// the application by shutting its end down.
constexpr int SPLASH_CHECK_MILLISECONDS = 250;

bool splash_still_showing(const SPLASH_STATUS *splash) {
    return !splash_display_lost && splash_thread_is_running(splash);
}

void show_text(void *context, const char *text) {
    splash_show_text(static_cast<SPLASH_STATUS *>(context), text);
}

// Waits until the reader end has bytes (or its end); false when the splash
// screen has gone first or the wait failed.
bool wait_for_bytes(const SPLASH_CHANNEL *channel) {
    for (;;) {
        if (!splash_still_showing(channel->splash)) return false;
        pollfd wanted = {channel->reader_end, POLLIN, 0};
        int ready = poll(&wanted, 1, SPLASH_CHECK_MILLISECONDS);
        if (ready > 0) return true;
        if (ready < 0 && errno != EINTR) return false;
    }
}

// The reader thread: takes messages until the splash screen goes, the
// application closes it or its end, the input is malformed, or
// splash_channel_finish shuts the reader end down. Then the application
// sees the end of the stream.
void *read_channel(void *argument) {
    auto *channel = static_cast<SPLASH_CHANNEL *>(argument);
    SPLASH_MESSAGE_READER reader{};
    STATUS_SINK texts = {show_text, channel->splash};
    unsigned char bytes[4096];
    while (wait_for_bytes(channel)) {
        ssize_t count = recv(channel->reader_end, bytes, sizeof bytes, 0);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) break;
        SPLASH_MESSAGES taken =
            splash_messages_take(&reader, bytes, static_cast<size_t>(count), &texts);
        if (taken == SPLASH_MESSAGES_CLOSE) {
            splash_stop(channel->splash);
            break;
        }
        if (taken == SPLASH_MESSAGES_MALFORMED) {
            report_error(
                "SPLASH: malformed message from the application; splash channel "
                "closed.\n");
            break;
        }
    }
    shutdown(channel->reader_end, SHUT_RDWR);
    return nullptr;
}

// Starts the reader with every signal blocked, so that signals still go to
// the threads that handled them before (the parent's relays run anywhere).
bool start_reader(SPLASH_CHANNEL *channel) {
    sigset_t all, previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    bool started = pthread_create(&channel->reader, nullptr, read_channel, channel) == 0;
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return started;
}

}  // namespace

SPLASH_CHANNEL *splash_channel_open(SPLASH_STATUS *splash) {
    if (splash == nullptr || !splash_still_showing(splash)) return nullptr;
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return nullptr;
    auto *channel = static_cast<SPLASH_CHANNEL *>(calloc(1, sizeof(SPLASH_CHANNEL)));
    if (channel != nullptr) {
        *channel = SPLASH_CHANNEL{splash, ends[0], ends[1], {}};
        if (start_reader(channel)) return channel;
        free(channel);
    }
    close(ends[0]);
    close(ends[1]);
    return nullptr;
}

int splash_channel_application_end(const SPLASH_CHANNEL *channel) {
    return channel != nullptr ? channel->application_end : -1;
}

int splash_channel_hand_over(SPLASH_CHANNEL *channel) {
    if (channel == nullptr) return -1;
    int end = channel->application_end;
    channel->application_end = -1;
    return end;
}

void splash_channel_finish(SPLASH_CHANNEL **channel) {
    SPLASH_CHANNEL *open = *channel;
    *channel = nullptr;
    if (open == nullptr) return;
    // A reader waiting in poll or recv wakes to the end of the stream.
    shutdown(open->reader_end, SHUT_RDWR);
    pthread_join(open->reader, nullptr);
    close(open->reader_end);
    if (open->application_end >= 0) close(open->application_end);
    free(open);
}

int splash_channel_adopt(int descriptor) {
    struct stat info;
    if (descriptor < 0 || fstat(descriptor, &info) != 0 || !S_ISSOCK(info.st_mode)) return -1;
    if (fcntl(descriptor, F_SETFD, FD_CLOEXEC) != 0) return -1;
    return descriptor;
}
