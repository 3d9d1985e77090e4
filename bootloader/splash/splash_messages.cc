#include "splash/splash_messages.h"

#include <cstring>

#include "base/big_endian.h"

namespace {

/// The bytes a character starting with lead has, and the range its second
/// byte must lie in (which rules out overlong forms, surrogates and values
/// past U+10FFFF); 0 for a byte that starts no character. Later bytes are
/// always 80-BF.
struct UTF8_SHAPE {
    size_t length;
    unsigned char second_low;
    unsigned char second_high;
};

UTF8_SHAPE shape_of(unsigned char lead) {
    if (lead < 0x80) return {1, 0, 0};
    if (lead >= 0xC2 && lead <= 0xDF) return {2, 0x80, 0xBF};
    if (lead == 0xE0) return {3, 0xA0, 0xBF};
    if (lead == 0xED) return {3, 0x80, 0x9F};
    if (lead >= 0xE1 && lead <= 0xEF) return {3, 0x80, 0xBF};
    if (lead == 0xF0) return {4, 0x90, 0xBF};
    if (lead >= 0xF1 && lead <= 0xF3) return {4, 0x80, 0xBF};
    if (lead == 0xF4) return {4, 0x80, 0x8F};
    return {0, 0, 0};
}

// How many bytes from text[1] on (at most available) fit the shape.
size_t fitting_tail(const unsigned char *text, size_t available, UTF8_SHAPE shape) {
    // The lead byte has already been accepted, so counting starts at 1; the caller must have at
    // least that one byte.
    size_t fit = 1;
    while (fit < shape.length && fit < available) {
        unsigned char byte = text[fit];
        unsigned char low = fit == 1 ? shape.second_low : 0x80;
        unsigned char high = fit == 1 ? shape.second_high : 0xBF;
        if (byte < low || byte > high) break;
        ++fit;
    }
    return fit;
}

// Checks the whole message's kind and length once its header is in.
SPLASH_MESSAGES start_message(SPLASH_MESSAGE_READER *reader) {
    reader->length = read_big_endian32(reader->header + 1);
    reader->payload_seen = 0;
    if (reader->header[0] == SPLASH_MESSAGE_CLOSE)
        return reader->length == 0 ? SPLASH_MESSAGES_CLOSE : SPLASH_MESSAGES_MALFORMED;
    if (reader->header[0] != SPLASH_MESSAGE_TEXT || reader->length > SPLASH_MESSAGE_MAX)
        return SPLASH_MESSAGES_MALFORMED;
    return SPLASH_MESSAGES_PENDING;
}

// The text of the message just read, cut and checked, goes to texts.
bool finish_text(SPLASH_MESSAGE_READER *reader, const STATUS_SINK *texts) {
    size_t kept = reader->length < SPLASH_TEXT_LIMIT ? reader->length : SPLASH_TEXT_LIMIT;
    const auto *text = reinterpret_cast<const unsigned char *>(reader->text);
    bool unfinished = false;
    size_t whole = utf8_whole_prefix(text, kept, &unfinished);
    bool cut = reader->length > SPLASH_TEXT_LIMIT;
    // A partial last character is accepted only when the cut caused it. With length 1025 and a
    // two-byte character at offsets 1023 and 1024, whole is 1023 and the text passes; with length
    // 1024, the same lead byte at 1023 makes the message malformed.
    if (whole < kept && !(cut && unfinished)) return false;
    if (std::memchr(text, '\0', whole) != nullptr) return false;
    reader->text[whole] = '\0';
    status_sink_send(texts, reader->text);
    return true;
}

}  // namespace

size_t utf8_whole_prefix(const unsigned char *text, size_t length, bool *unfinished) {
    size_t at = 0;
    *unfinished = false;
    while (at < length) {
        UTF8_SHAPE shape = shape_of(text[at]);
        if (shape.length == 0) return at;
        size_t fit = fitting_tail(text + at, length - at, shape);
        if (fit < shape.length) {
            *unfinished = at + fit == length;
            return at;
        }
        at += shape.length;
    }
    return at;
}

SPLASH_MESSAGES splash_messages_take(SPLASH_MESSAGE_READER *reader, const unsigned char *bytes,
                                     size_t count, const STATUS_SINK *texts) {
    size_t at = 0;
    while (at < count) {
        if (reader->header_filled < SPLASH_MESSAGE_HEADER_SIZE) {
            reader->header[reader->header_filled++] = bytes[at++];
            if (reader->header_filled < SPLASH_MESSAGE_HEADER_SIZE) continue;
            SPLASH_MESSAGES started = start_message(reader);
            if (started != SPLASH_MESSAGES_PENDING) return started;
        }
        // For an empty text wanted is 0, so it is finished in the same pass as its last header
        // byte, without waiting for more input.
        size_t wanted = reader->length - reader->payload_seen;
        size_t taken = count - at < wanted ? count - at : wanted;
        // Bytes past the limit are counted but not stored: the copy stays inside the buffer, and
        // the next header is still found at the right place.
        if (reader->payload_seen < SPLASH_TEXT_LIMIT) {
            size_t room = SPLASH_TEXT_LIMIT - reader->payload_seen;
            std::memcpy(reader->text + reader->payload_seen, bytes + at,
                        taken < room ? taken : room);
        }
        reader->payload_seen += static_cast<uint32_t>(taken);
        at += taken;
        if (reader->payload_seen < reader->length) continue;
        if (!finish_text(reader, texts)) return SPLASH_MESSAGES_MALFORMED;
        // Clearing header_filled is enough, since start_message sets length and payload_seen again
        // once the next header is complete.
        reader->header_filled = 0;
    }
    return SPLASH_MESSAGES_PENDING;
}
