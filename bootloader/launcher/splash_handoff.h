#pragma once
// Getting the application's end of the splash channel to the interpreter:
// across fork and exec to the self-extracting child, or within the onedir
// process, and never anywhere else.

struct SPLASH_STATUS;
struct SPLASH_CHANNEL;

/// Takes ENV_SPLASH_CHANNEL out of the environment, in every process, so
/// that the application never sees it. The descriptor number it held, or -1
/// when it was unset or not a plain decimal number.
int take_splash_channel_marker();

/// Self-extracting parent, before the child is started: opens the channel
/// and has the child inherit its application end, named in
/// ENV_SPLASH_CHANNEL. Null when there is no channel.
SPLASH_CHANNEL *offer_splash_channel_to_child(SPLASH_STATUS *splash);

/// Onedir process: opens the channel and hands its application end to the
/// interpreter this process runs. Null when there is no channel.
SPLASH_CHANNEL *offer_splash_channel_here(SPLASH_STATUS *splash);

/// Self-extracting child: hands the descriptor its parent named to the
/// interpreter, once it has proved to be a socket (and is close-on-exec).
void accept_inherited_splash_channel(int descriptor);
