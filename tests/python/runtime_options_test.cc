// Reading interpreter options from the names of TOC entries.

#include "python/runtime_options.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <string>
#include <vector>

#include "python_test_support.h"
#include "support/pids.h"
#include "support/run_in_child.h"

// The tables name only the fields that matter for each case.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace qnz_test {
namespace {

// The defaults are what a parse without option entries must give, so a case names just the fields
// it changes. utf8_mode starts at -1 for "not set", which keeps it apart from an explicit 0.
struct Expected {
    int verbose = 0, unbuffered = 0, optimize = 0, use_hash_seed = 0;
    uint64_t hash_seed = 0;
    int utf8_mode = -1, dev_mode = 0;
    std::vector<std::wstring> warn_options, x_options;
};

// The entries form the whole table of contents of that case's archive, in the order in which the
// parser meets them.
struct OptionCase {
    const char *label;
    std::vector<TestEntry> entries;
    Expected expected;
};

// Copies by count and not up to a terminator, so a wrong count shows up as a difference in the
// vectors. With a count of 0 the array is not touched.
std::vector<std::wstring> strings_of(wchar_t **items, int count) {
    std::vector<std::wstring> out;
    for (int i = 0; i < count; ++i) out.push_back(items[i]);
    return out;
}

TEST(RuntimeOptions, ParsesEntryNamesIntoTheRecord) {
    const std::vector<OptionCase> cases = {
        {"no option entries", {make_entry("data.txt", 'x', "x")}, {}},
        {"v, verbose and O are counted",
         {make_entry("v", 'o'), make_entry("v", 'o'), make_entry("verbose", 'o'),
          make_entry("O", 'o'), make_entry("optimize", 'o')},
         {.verbose = 3, .optimize = 2}},
        {"near misses are ignored",
         {make_entry("verbose=1", 'o'), make_entry("Verbose", 'o'), make_entry("vv", 'o'),
          make_entry("O2", 'o'), make_entry("V", 'o'), make_entry("unbuffered=1", 'o')},
         {}},
        {"u and unbuffered set one flag",
         {make_entry("u", 'o'), make_entry("unbuffered", 'o')},
         {.unbuffered = 1}},
        {"entries other than options carry no option, whatever their names",
         {make_entry("u", 'x', "?"), make_entry("W docs/a.txt", 'x', "?"),
          make_entry("hash_seed docs/b.txt", 'Z', "?"), make_entry("X dev", 'b', "?"),
          make_entry("v", 's'), make_entry("O", 'm'), make_entry("verbose", 'z'),
          make_entry("W ignore", 'n', "t"), make_entry("X utf8", 'l')},
         {}},
        {"own options are skipped",
         {make_entry("qnz-verbose", 'o'), make_entry("qnz-u", 'o'),
          make_entry("qnz-runtime-tmpdir /tmp", 'o')},
         {}},
        {"W needs exactly W and a space",
         {make_entry("W", 'o'), make_entry("Wignore", 'o'), make_entry("W ", 'o'),
          make_entry("W ignore", 'o'), make_entry("W error::DeprecationWarning", 'o')},
         {.warn_options = {L"", L"ignore", L"error::DeprecationWarning"}}},
        {"X utf8 alone", {make_entry("X utf8", 'o')}, {.utf8_mode = 1, .x_options = {L"utf8"}}},
        {"X utf8=0", {make_entry("X utf8=0", 'o')}, {.utf8_mode = 0, .x_options = {L"utf8=0"}}},
        {"X utf8 0", {make_entry("X utf8 0", 'o')}, {.utf8_mode = 0, .x_options = {L"utf8 0"}}},
        {"X utf8 values other than 0 mean 1",
         {make_entry("X utf8=0", 'o'), make_entry("X utf8=no", 'o')},
         {.utf8_mode = 1, .x_options = {L"utf8=0", L"utf8=no"}}},
        {"X utf8=00 is not 0",
         {make_entry("X utf8=0", 'o'), make_entry("X utf8=00", 'o')},
         {.utf8_mode = 1, .x_options = {L"utf8=0", L"utf8=00"}}},
        {"X utf8=1 then X utf8=0: the last wins",
         {make_entry("X utf8=1", 'o'), make_entry("X utf8=0", 'o')},
         {.utf8_mode = 0, .x_options = {L"utf8=1", L"utf8=0"}}},
        {"X utf8mode is stored but no utf8 option",
         {make_entry("X utf8mode", 'o')},
         {.x_options = {L"utf8mode"}}},
        {"X dev then X dev=0",
         {make_entry("X dev", 'o'), make_entry("X importtime", 'o'), make_entry("X dev=0", 'o')},
         {.dev_mode = 0, .x_options = {L"dev", L"importtime", L"dev=0"}}},
        {"X dev", {make_entry("X dev", 'o')}, {.dev_mode = 1, .x_options = {L"dev"}}},
        {"hash_seed=42", {make_entry("hash_seed=42", 'o')}, {.use_hash_seed = 1, .hash_seed = 42}},
        {"hash_seed with a space",
         {make_entry("hash_seed 7", 'o')},
         {.use_hash_seed = 1, .hash_seed = 7}},
        {"a later hash_seed wins",
         {make_entry("hash_seed=1", 'o'), make_entry("hash_seed=2", 'o')},
         {.use_hash_seed = 1, .hash_seed = 2}},
        {"the limits of a hash seed",
         {make_entry("hash_seed=4294967295", 'o'), make_entry("hash_seed=0", 'o')},
         {.use_hash_seed = 1, .hash_seed = 0}},
        {"the largest hash seed",
         {make_entry("hash_seed=4294967295", 'o')},
         {.use_hash_seed = 1, .hash_seed = 4294967295ull}},
        {"empty hash_seed values and longer names are ignored",
         {make_entry("hash_seed", 'o'), make_entry("hash_seed=", 'o'),
          make_entry("hash_seeds=5", 'o')},
         {}},
    };
    for (const OptionCase &c : cases) {
        SCOPED_TRACE(c.label);
        TestArchive archive;
        archive.entries = c.entries;
        LoadedArchive loaded(archive, "/run");
        ASSERT_TRUE(loaded.loaded());
        RUNTIME_OPTIONS *options = runtime_options_parse(loaded.status());
        ASSERT_NE(options, nullptr);
        const Expected &e = c.expected;
        EXPECT_EQ(options->verbose, e.verbose);
        EXPECT_EQ(options->unbuffered, e.unbuffered);
        EXPECT_EQ(options->optimize, e.optimize);
        EXPECT_EQ(options->use_hash_seed, e.use_hash_seed);
        EXPECT_EQ(options->hash_seed, e.hash_seed);
        EXPECT_EQ(options->utf8_mode, e.utf8_mode);
        EXPECT_EQ(options->dev_mode, e.dev_mode);
        EXPECT_EQ(strings_of(options->warn_options, options->warn_option_count), e.warn_options);
        EXPECT_EQ(strings_of(options->x_options, options->x_option_count), e.x_options);
        runtime_options_free(options);
    }
}

// In a child, so that a null dereference shows as a signal of that child
// instead of ending every test of the program.
TEST(RuntimeOptions, FreeAcceptsNull) {
    qnz_test::ChildResult child = qnz_test::run_in_child([] {
        runtime_options_free(nullptr);
        return 0;
    });
    EXPECT_EQ(child.term_signal(), 0);
    EXPECT_EQ(child.exit_code(), 0);
    EXPECT_EQ(child.err, "");
}

TEST(RuntimeOptions, AHashSeedPythonWouldNotTakeFailsTheParseAndIsNamed) {
    for (const char *name :
         {"hash_seed=abc", "hash_seed=99999999999", "hash_seed=4294967296", "hash_seed=-1",
          "hash_seed=+5", "hash_seed= 5", "hash_seed=5x", "hash_seed=18446744073709551616"}) {
        SCOPED_TRACE(name);
        TestArchive archive;
        archive.entries = {make_entry("W fine", 'o'), make_entry(name, 'o'),
                           make_entry("X dev", 'o')};
        LoadedArchive loaded(archive, "/run");
        ASSERT_TRUE(loaded.loaded());
        testing::internal::CaptureStderr();
        RUNTIME_OPTIONS *options = runtime_options_parse(loaded.status());
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(options, nullptr);
        runtime_options_free(options);
        EXPECT_EQ(err, reported(std::string("Invalid run-time option '") + name +
                                "': the hash seed must be an integer from 0 to 4294967295!\n"));
    }
}

// The result points into the text, just behind the separator. An option without a value gives an
// empty string and a different name gives null, so callers can tell the two apart. Only one
// separator is taken: "hash_seed==5" leaves "=5".
TEST(RuntimeOptions, OptionMatchNeedsTheWholeNameAndOneSeparator) {
    struct {
        const char *text, *name, *value;  // value null: no match
    } cases[] = {
        {"hash_seed=5", "hash_seed", "5"},   {"hash_seed 5", "hash_seed", "5"},
        {"hash_seed", "hash_seed", ""},      {"hash_seed=", "hash_seed", ""},
        {"hash_seed==5", "hash_seed", "=5"}, {"hash_seeds=5", "hash_seed", nullptr},
        {"hash", "hash_seed", nullptr},      {"utf8:1", "utf8", nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        const char *value = option_match(c.text, c.name);
        if (c.value == nullptr) {
            EXPECT_EQ(value, nullptr);
        } else {
            ASSERT_NE(value, nullptr);
            EXPECT_STREQ(value, c.value);
        }
    }
}

// Option texts are UTF-8 whatever the locale: the bootloader decodes them
// in the C locale the process starts in, before the interpreter sets the
// user's. Texts that need the whole buffer or are not UTF-8 are refused,
// never cut or read past.
class OptionTextsInTheCLocale : public ::testing::Test {
   protected:
    // Calling setlocale with null only asks for the current name. The name is copied into a string
    // because the next setlocale call may overwrite the storage it points to.
    void SetUp() override {
        saved_ = setlocale(LC_CTYPE, nullptr);
        setlocale(LC_CTYPE, "C");
    }
    // The locale belongs to the whole process, so the tests that run after this one need it put
    // back.
    void TearDown() override { setlocale(LC_CTYPE, saved_.c_str()); }
    std::string saved_;
};

TEST_F(OptionTextsInTheCLocale, WideStringCopyRefusesTextsThatDoNotFitOrConvert) {
    wchar_t *copy = nullptr;
    std::string longest(OPTION_WIDE_MAX - 1, 'a');
    ASSERT_TRUE(wide_string_copy(longest.c_str(), &copy));
    EXPECT_EQ(std::wstring(copy), std::wstring(OPTION_WIDE_MAX - 1, L'a'));
    free(copy);
    // Two, three and four bytes per character decode in the C locale too.
    ASSERT_TRUE(wide_string_copy("\xc3\xa9t\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", &copy));
    EXPECT_EQ(std::wstring(copy), L"\u00e9t\u00e9 \u20ac \U0001F600");
    free(copy);
    std::string longest_wide;
    for (size_t i = 0; i + 1 < OPTION_WIDE_MAX; i++) longest_wide += "\xc3\xa9";
    ASSERT_TRUE(wide_string_copy(longest_wide.c_str(), &copy));
    EXPECT_EQ(wcslen(copy), OPTION_WIDE_MAX - 1);
    free(copy);

    EXPECT_FALSE(wide_string_copy(std::string(OPTION_WIDE_MAX, 'a').c_str(), &copy));
    EXPECT_FALSE(wide_string_copy(std::string(OPTION_WIDE_MAX * 2, 'a').c_str(), &copy));
    EXPECT_FALSE(wide_string_copy((longest_wide + "\xc3\xa9").c_str(), &copy));
    for (const char *bad :
         {"bad \xff byte", "\xc0\xaf overlong", "\xe0\x80\xaf overlong", "\xed\xa0\x80 surrogate",
          "\xf4\x90\x80\x80 beyond U+10FFFF", "cut \xe2\x82", "cut \xf0\x9f\x98",
          "\x80 continuation first", "\xf8\x88\x80\x80\x80 five bytes"})
        EXPECT_FALSE(wide_string_copy(bad, &copy)) << bad;
}

TEST_F(OptionTextsInTheCLocale, AnOptionThatDoesNotConvertFailsTheParse) {
    for (const char *name : {"W bad \xff", "X \xfe"}) {
        TestArchive archive;
        archive.entries = {make_entry("W fine", 'o'), make_entry(name, 'o'),
                           make_entry("X dev", 'o')};
        LoadedArchive loaded(archive, "/run");
        ASSERT_TRUE(loaded.loaded());
        EXPECT_EQ(runtime_options_parse(loaded.status()), nullptr) << name;
    }
}

}  // namespace
}  // namespace qnz_test
