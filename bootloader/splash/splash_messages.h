#pragma once
// The messages an application sends its splash screen over the splash
// channel: one kind byte, a 4-byte big-endian length, that many bytes. They
// are taken apart here as the bytes arrive, in whatever pieces.

#include <cstddef>
#include <cstdint>

#include "base/status_sink.h"

/// A new status text: its payload is UTF-8 without NUL.
constexpr unsigned char SPLASH_MESSAGE_TEXT = 'T';
/// Close the splash screen: no payload.
constexpr unsigned char SPLASH_MESSAGE_CLOSE = 'C';
constexpr uint32_t SPLASH_MESSAGE_HEADER_SIZE = 5;
/// The longest payload a message may declare.
constexpr uint32_t SPLASH_MESSAGE_MAX = 65536;
/// Bytes of a text that are shown; a longer one is cut at the last whole
/// character within them and the rest is not looked at.
constexpr uint32_t SPLASH_TEXT_LIMIT = 1024;

/// Where the parser stands between two pieces; zero-filled is the start.
struct SPLASH_MESSAGE_READER {
    unsigned char header[SPLASH_MESSAGE_HEADER_SIZE];
    uint32_t header_filled;
    uint32_t length;        // payload length of the message being read
    uint32_t payload_seen;  // of it, bytes taken so far
    char text[SPLASH_TEXT_LIMIT + 1];
};

/// What the bytes taken so far amount to.
enum SPLASH_MESSAGES : int {
    /// Every whole text has been sent on; more bytes may follow.
    SPLASH_MESSAGES_PENDING = 0,
    /// A close request; the bytes after it are not looked at.
    SPLASH_MESSAGES_CLOSE = 1,
    /// Not a message (another kind, a longer length, a close request with a
    /// payload, a text that is not UTF-8 or holds a NUL): the channel is to be
    /// dropped, and the texts before it have been sent.
    SPLASH_MESSAGES_MALFORMED = -1,
};

/// Takes count bytes, sending each text to texts as soon as it is whole.
SPLASH_MESSAGES splash_messages_take(SPLASH_MESSAGE_READER *reader, const unsigned char *bytes,
                                     size_t count, const STATUS_SINK *texts);

/// Length of the longest start of text[0..length) made of whole UTF-8
/// characters; when that is less than length, *unfinished tells whether the
/// bytes after it are the start of a character that the end cut short.
size_t utf8_whole_prefix(const unsigned char *text, size_t length, bool *unfinished);
