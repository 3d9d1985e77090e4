// Taking apart what an application writes on the splash channel: texts in
// any pieces, the cut at the limit, close requests and malformed input.

#include "splash/splash_messages.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::string message(char kind, const std::string &payload) {
    uint32_t length = static_cast<uint32_t>(payload.size());
    std::string header(1, kind);
    for (int shift = 24; shift >= 0; shift -= 8)
        header += static_cast<char>(length >> shift & 0xFF);
    return header + payload;
}

std::string text_message(const std::string &text) { return message('T', text); }

/// Feeds bytes in pieces of piece bytes (all at once with 0) to a fresh
/// reader; the texts sent on and the last result.
struct Outcome {
    std::vector<std::string> texts;
    // Also the result for empty input, where the reader is never called.
    SPLASH_MESSAGES result = SPLASH_MESSAGES_PENDING;
};

// The context is the vector that take puts into the sink. The text is copied into a string, so
// nothing depends on the reader's buffer after the call.
void collect(void *context, const char *text) {
    static_cast<std::vector<std::string> *>(context)->push_back(text);
}

// A single reader serves all the pieces, since it has to remember a half-read header or text
// between calls. Zeroed is its starting state.
Outcome take(const std::string &bytes, size_t piece = 0) {
    Outcome outcome;
    SPLASH_MESSAGE_READER reader{};
    STATUS_SINK sink{collect, &outcome.texts};
    const auto *data = reinterpret_cast<const unsigned char *>(bytes.data());
    // With empty input and piece 0 the step is 0 too, but the loop condition is already false, so
    // it cannot spin.
    size_t step = piece == 0 ? bytes.size() : piece;
    for (size_t at = 0; at < bytes.size(); at += step) {
        // The last piece may be shorter: 10 bytes in pieces of 3 arrive as 3, 3, 3 and 1.
        size_t count = bytes.size() - at < step ? bytes.size() - at : step;
        outcome.result = splash_messages_take(&reader, data + at, count, &sink);
        // Close and malformed are final, so later pieces are not fed. When everything comes in one
        // piece, the reader itself has to ignore what follows.
        if (outcome.result != SPLASH_MESSAGES_PENDING) break;
    }
    return outcome;
}

TEST(SplashMessagesTest, TextsArriveWholeAndInOrderHoweverTheBytesArePieced) {
    std::string bytes = text_message("Loading models...") + text_message("") +
                        text_message("caf\xc3\xa9 \xe2\x9c\x93 \xf0\x9f\x98\x80");
    std::vector<std::string> expected = {"Loading models...", "",
                                         "caf\xc3\xa9 \xe2\x9c\x93 \xf0\x9f\x98\x80"};
    // The bytes number 46, so this covers every piece length from 1 up, and 0 for all at once.
    // Short pieces split headers and multi-byte characters.
    for (size_t piece = 0; piece <= bytes.size(); ++piece) {
        SCOPED_TRACE(piece);
        Outcome outcome = take(bytes, piece);
        EXPECT_EQ(outcome.result, SPLASH_MESSAGES_PENDING);
        EXPECT_EQ(outcome.texts, expected);
    }
}

// Only the last byte of "not yet" is missing. That is no error, as more bytes may still come.
TEST(SplashMessagesTest, UnfinishedMessageSendsNothingYet) {
    std::string bytes = text_message("shown") + text_message("not yet");
    Outcome outcome = take(bytes.substr(0, bytes.size() - 1));
    EXPECT_EQ(outcome.result, SPLASH_MESSAGES_PENDING);
    EXPECT_EQ(outcome.texts, std::vector<std::string>{"shown"});
}

TEST(SplashMessagesTest, LongTextsAreCutAtTheLastWholeCharacterWithinTheLimit) {
    const std::string e_acute = "\xc3\xa9";
    std::string at_limit(SPLASH_TEXT_LIMIT, 'a');
    // (payload, text shown)
    std::vector<std::pair<std::string, std::string>> cases = {
        {at_limit, at_limit},
        {at_limit + "b", at_limit},
        {std::string(SPLASH_TEXT_LIMIT - 1, 'a') + e_acute,
         std::string(SPLASH_TEXT_LIMIT - 1, 'a')},
        {std::string(SPLASH_TEXT_LIMIT - 2, 'a') + "\xf0\x9f\x98\x80",
         std::string(SPLASH_TEXT_LIMIT - 2, 'a')},
        // What lies past the limit is not looked at.
        {at_limit + std::string("\0\xff", 2), at_limit},
        {std::string(SPLASH_MESSAGE_MAX, 'c'), std::string(SPLASH_TEXT_LIMIT, 'c')},
    };
    for (const auto &[payload, shown] : cases) {
        SCOPED_TRACE(payload.size());
        for (size_t piece : {size_t{0}, size_t{7}, size_t{1000}}) {
            Outcome outcome = take(text_message(payload) + text_message("next"), piece);
            EXPECT_EQ(outcome.result, SPLASH_MESSAGES_PENDING);
            EXPECT_EQ(outcome.texts, (std::vector<std::string>{shown, "next"}));
        }
    }
}

TEST(SplashMessagesTest, CloseRequestEndsTheReadingAfterTheTextsBeforeIt) {
    for (size_t piece : {size_t{0}, size_t{1}, size_t{3}}) {
        SCOPED_TRACE(piece);
        Outcome outcome =
            take(text_message("one") + message('C', "") + text_message("two") + "garbage", piece);
        EXPECT_EQ(outcome.result, SPLASH_MESSAGES_CLOSE);
        EXPECT_EQ(outcome.texts, std::vector<std::string>{"one"});
    }
}

// A header alone can be refused: the length of 2^32-1 comes with no payload of its own. The text
// ending in 0xe2 0x82 is malformed although a cut could leave the same bytes, because here the
// sender's own text ends inside a character.
TEST(SplashMessagesTest, MalformedInputStopsTheReadingAndDropsThatMessage) {
    // (what follows a good text, why it is not a message)
    std::vector<std::pair<std::string, const char *>> cases = {
        {message('X', ""), "unknown kind"},
        {message('t', "lower case"), "unknown kind"},
        {std::string(5, '\0'), "zero kind byte"},
        {message('C', "x"), "close request with a payload"},
        {std::string("T\xff\xff\xff\xff", 5), "length far past the maximum"},
        {message('T', std::string(SPLASH_MESSAGE_MAX + 1, 'a')), "length one past the maximum"},
        {text_message(std::string("a\0b", 3)), "NUL inside the text"},
        {text_message("\xc3\x28"), "second byte not a continuation"},
        {text_message("\x80"), "continuation byte first"},
        {text_message("\xc0\x80"), "overlong NUL"},
        {text_message("\xe0\x80\xaf"), "overlong slash"},
        {text_message("\xed\xa0\x80"), "surrogate"},
        {text_message("\xf4\x90\x80\x80"), "past U+10FFFF"},
        {text_message("\xf8\x88\x80\x80\x80"), "five-byte form"},
        {text_message("ok\xe2\x82"), "text short of its last character without a cut"},
        {text_message(std::string(SPLASH_TEXT_LIMIT - 1, 'a') + "\xff" + "b"),
         "invalid byte just before the limit"},
    };
    for (const auto &[bad, why] : cases) {
        SCOPED_TRACE(why);
        for (size_t piece : {size_t{0}, size_t{1}}) {
            // "before" must still arrive and "after" must not: there is no search for a next good
            // message once the framing is lost.
            Outcome outcome = take(text_message("before") + bad + text_message("after"), piece);
            EXPECT_EQ(outcome.result, SPLASH_MESSAGES_MALFORMED);
            EXPECT_EQ(outcome.texts, std::vector<std::string>{"before"});
        }
    }
}

// The length returned covers whole characters only. The flag separates a tail that more bytes
// could complete, such as "a" and 0xe2 0x82, from one that is already wrong, such as "a" and 0xe0
// 0x80; both give 1. The case of 7 joins the highest three-byte and the highest four-byte
// character.
TEST(SplashMessagesTest, WholePrefixStopsAtTheFirstByteThatDoesNotFit) {
    // (bytes, whole prefix, cut short by the end)
    struct Case {
        std::string bytes;
        size_t whole;
        bool unfinished;
    };
    std::vector<Case> cases = {
        {"", 0, false},
        {"abc", 3, false},
        {"a\xc3", 1, true},
        {"a\xe2\x82", 1, true},
        {"a\xf0\x9f\x98", 1, true},
        {"a\xe2\x28\xa1", 1, false},
        {"a\xe0\x80", 1, false},  // can never become a character
        {"\xef\xbf\xbf\xf4\x8f\xbf\xbf", 7, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.bytes);
        // Starts as the opposite of the expected value, so the check passes only if the function
        // writes the flag.
        bool unfinished = !c.unfinished;
        EXPECT_EQ(utf8_whole_prefix(reinterpret_cast<const unsigned char *>(c.bytes.data()),
                                    c.bytes.size(), &unfinished),
                  c.whole);
        EXPECT_EQ(unfinished, c.unfinished);
    }
}

}  // namespace
