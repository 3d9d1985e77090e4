#pragma once
// The splash channel: a socket pair through which the application changes
// the status text and closes the splash screen. The bootloader reads one end
// in a reader thread of its own; the application gets the other end, in this
// process (onedir) or in the child it inherits it (self-extracting).

struct SPLASH_STATUS;
struct SPLASH_CHANNEL;

/// Creates the socket pair, both ends close-on-exec, and starts the reader
/// thread, which shows each text it reads and closes the splash screen on
/// request. Null, silently, when no splash thread runs or a call fails: the
/// application then runs without the channel, as without a splash screen.
SPLASH_CHANNEL *splash_channel_open(SPLASH_STATUS *splash);

/// The descriptor of the application's end; the channel keeps it and
/// closes it in splash_channel_finish. -1 for a null channel.
int splash_channel_application_end(const SPLASH_CHANNEL *channel);

/// The descriptor of the application's end, which from now on belongs to
/// the caller (the interpreter in this process). -1 for a null channel.
int splash_channel_hand_over(SPLASH_CHANNEL *channel);

/// Stops the reader thread (waking it when it waits), waits for it, and
/// closes the ends the channel still holds; *channel becomes null, and null
/// is accepted. It comes before splash_close, so that only one thread at a
/// time ever stops the splash screen.
void splash_channel_finish(SPLASH_CHANNEL **channel);

/// Checks a descriptor that a parent bootloader says is the application's
/// end of its channel: it must be an open socket. Marks it close-on-exec and
/// returns it, or -1 when it is no such thing.
int splash_channel_adopt(int descriptor);
