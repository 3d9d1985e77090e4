/*
 * Carries the application's end of the splash channel to the interpreter. A parent writes the
 * descriptor's number into the environment, and the child takes it out there and adopts it; a
 * process that runs the application itself hands it over directly. Both routes end in
 * application_splash_channel, which must be set before application_launch.
 */
#include "launcher/splash_handoff.h"

#include <cstdio>
#include <cstdlib>

#include "archive/format_names.h"
#include "base/environment.h"
#include "launcher/child_process.h"
#include "python/application.h"
#include "splash/splash_channel.h"

namespace {

// Far above any descriptor a process has; keeps the parse from overflowing.
constexpr long DESCRIPTOR_MAX = 1 << 24;

}  // namespace

int take_splash_channel_marker() {
    char *text = env_copy(ENV_SPLASH_CHANNEL);
    env_remove(ENV_SPLASH_CHANNEL);
    if (text == nullptr) return -1;
    long value = 0;
    bool digits = true;
    for (const char *at = text; *at != '\0' && digits; ++at) {
        digits = *at >= '0' && *at <= '9';
        if (digits) value = value * 10 + (*at - '0');
        // Tested after every digit, so value is at most 16777216 when multiplied and peaks at
        // 167772169, which fits even a 32-bit long.
        if (value > DESCRIPTOR_MAX) digits = false;
    }
    free(text);
    return digits ? static_cast<int>(value) : -1;
}

SPLASH_CHANNEL *offer_splash_channel_to_child(SPLASH_STATUS *splash) {
    SPLASH_CHANNEL *channel = splash_channel_open(splash);
    int end = splash_channel_application_end(channel);
    // The channel is returned even without an application end, so that the caller can still finish
    // it.
    if (end < 0) return channel;
    char number[16];
    snprintf(number, sizeof number, "%d", end);
    if (env_put(ENV_SPLASH_CHANNEL, number)) child_kept_descriptor = end;
    return channel;
}

SPLASH_CHANNEL *offer_splash_channel_here(SPLASH_STATUS *splash) {
    SPLASH_CHANNEL *channel = splash_channel_open(splash);
    application_splash_channel = splash_channel_hand_over(channel);
    return channel;
}

void accept_inherited_splash_channel(int descriptor) {
    application_splash_channel = splash_channel_adopt(descriptor);
}
