// Pre-initialising, configuring and starting the interpreter against the
// stand-in library, which reports what it was given and the configuration's
// bytes at initialisation.

#include "python/interpreter_config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <clocale>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "python/python_api.h"
#include "python_test_support.h"

namespace qnz_test {
namespace {

struct StartRun {
    int version = 312;
    std::vector<TestEntry> entries;
    std::string library = "libpython_double.so";
    std::string runtime_dir = python_doubles_dir();
    std::vector<std::string> argv = {"/app/exe"};
    std::vector<std::pair<std::string, std::string>> env;
};

struct Started {
    TracedChild child;
    std::string config;      // bytes at Py_InitializeFromConfig; empty when not reached
    long decoded_left = -2;  // decoded strings not freed when interpreter_start returned
    // Copies the bytes out because an offset into a string's buffer carries no alignment promise.
    // There is no bounds check: config must hold at least offset + 4 bytes, so callers first
    // assert that the start succeeded.
    int32_t int_at(size_t offset) const {
        int32_t value;
        memcpy(&value, config.data() + offset, sizeof value);
        return value;
    }
    // Same as int_at but for 8 bytes, used for the hash seed and for the length word of the string
    // lists.
    uint64_t u64_at(size_t offset) const {
        uint64_t value;
        memcpy(&value, config.data() + offset, sizeof value);
        return value;
    }
    std::string err() const { return without_pids(child.err); }
};

// Loads the library in a child, points runtime_dir at the run's directory and
// starts the interpreter; the child's status is 0 or 255 (-1).
Started start_in_child(const StartRun &run) {
    // The archive records the same version and library name that the child will use, since the
    // load refuses a library of another version.
    TestArchive archive;
    archive.python_version = run.version;
    archive.python_library_name = run.library;
    archive.entries = run.entries;
    // An entry list left empty gets one entry whose name matches no option, so the run keeps the
    // default settings.
    if (archive.entries.empty()) archive.entries.push_back(make_entry("qnz-nothing", 'o'));
    // The archive starts with the doubles' directory as its run directory, which is where the
    // library is loaded from. The run's own directory replaces it only after the load.
    LoadedArchive loaded(archive, python_doubles_dir(), run.argv);
    EXPECT_TRUE(loaded.loaded());
    TempDir dir;
    // The child's memory is lost when it exits, so both results travel through files in a
    // directory the parent owns.
    std::string snapshot = dir.file("config"), decoded = dir.file("decoded");
    Started started;
    started.child = run_with_trace([&] {
        ScopedEnv env;
        env.set("QNZ_DOUBLE_PYTHON_VERSION", std::to_string(run.version));
        for (const auto &[name, value] : run.env) env.set(name, value);
        ARCHIVE_STATUS *status = loaded.status();
        // 99 is neither 0 nor 255, so a library that did not load cannot be mistaken for a failed
        // start.
        if (interpreter_library_load(status) != 0) return 99;
        // From here the run directory only feeds the start: the search paths, the home and the
        // cache entry hint. It may therefore name a directory that does not exist, such as
        // /run/dir/.
        snprintf(status->runtime_dir, sizeof status->runtime_dir, "%s", run.runtime_dir.c_str());
        int result = interpreter_start(status, loaded.argc(), loaded.argv());
        // Reached only when interpreter_start returns. A library that ends the process itself
        // leaves neither file behind.
        save_config_snapshot(snapshot);
        write_file(decoded, std::to_string(decoded_outstanding()));
        return result;
    });
    // A missing file is a normal outcome here, so its absence keeps the default instead of failing
    // the read.
    if (access(snapshot.c_str(), F_OK) == 0) started.config = read_file(snapshot);
    if (access(decoded.c_str(), F_OK) == 0) started.decoded_left = std::stol(read_file(decoded));
    return started;
}

// Builds the trace line expected for one list call, with the items joined by bars: offset 304 with
// items a and b gives "PyConfig_SetWideStringList 304 [a|b]".
std::string list_line(size_t offset, const std::vector<std::string> &items) {
    std::string line = "PyConfig_SetWideStringList " + std::to_string(offset) + " [";
    for (size_t i = 0; i < items.size(); ++i) line += (i ? "|" : "") + items[i];
    return line + "]";
}

// The versions that have a layout. 307 and 316, just outside both ends, are the refused ones in
// UnsupportedVersionFailsAfterPreInitialisation.
const int supported_versions[] = {308, 309, 310, 311, 312, 313, 314, 315};

TEST(InterpreterStart, WritesEveryFieldAtTheOffsetsOfEachVersion) {
    for (int version : supported_versions) {
        SCOPED_TRACE(version);
        // Offsets come from the layout table itself, so this test shows that values land where the
        // table says. The tests with literal offsets, such as 240 and 256 for 3.10, check numbers
        // in the table.
        const CONFIG_LAYOUT *layout = config_layout_for(version);
        ASSERT_NE(layout, nullptr);
        StartRun run;
        run.version = version;
        run.argv = {"/app/exe", "first arg", "--flag"};
        Started started = start_in_child(run);
        ASSERT_EQ(started.child.exit_code(), 0) << started.child.err;
        EXPECT_EQ(started.child.err, "");
        // Must stop the test on a mismatch, because the reads below index into these bytes without
        // checking.
        ASSERT_EQ(started.config.size(), layout->size);
        EXPECT_EQ(started.decoded_left, 0) << "every decoded string is freed";

        const std::string &trace = started.child.trace;
        const std::string dir = python_doubles_dir();
        // Comparing the whole vector also fixes the number and order of the calls: program name
        // first, then home, and no third one.
        EXPECT_EQ(
            trace_lines(trace, "PyConfig_SetBytesString"),
            (std::vector<std::string>{
                "PyConfig_SetBytesString " + std::to_string(layout->program_name) + " /app/exe",
                "PyConfig_SetBytesString " + std::to_string(layout->home) + " " + dir}));
        // Two list calls and no more: without W or X entries the option lists are not set. The
        // search paths come before argv, an order the indices and call numbers in later tests rely
        // on.
        EXPECT_EQ(trace_lines(trace, "PyConfig_SetWideStringList"),
                  (std::vector<std::string>{
                      list_line(layout->module_search_paths,
                                {dir + "/base_library.zip", dir + "/lib-dynload", dir}),
                      list_line(layout->argv, {"/app/exe", "first arg", "--flag"})}));
        // The values for a launch without options. X utf8 and X dev turn the first two to 1, as
        // AppliesRunTimeOptions shows.
        EXPECT_EQ(
            trace_lines(trace, "Py_PreInitialize"),
            std::vector<std::string>{
                "Py_PreInitialize utf8_mode=-1 dev_mode=0 configure_locale=1 coerce_c_locale=-1"});

        // One row for each 32-bit field with the value expected at its offset; the name is there
        // to tell which row failed.
        struct {
            const char *field;
            size_t offset;
            int32_t value;
        } ints[] = {
            {"site_import", layout->site_import, 0},
            {"write_bytecode", layout->write_bytecode, 0},
            {"optimization_level", layout->optimization_level, 0},
            {"verbose", layout->verbose, 0},
            {"use_hash_seed", layout->use_hash_seed, 0},
            {"dev_mode", layout->dev_mode, 0},
            {"configure_c_stdio", layout->configure_c_stdio, 1},
            {"buffered_stdio", layout->buffered_stdio, 1},
            {"install_signal_handlers", layout->install_signal_handlers, 1},
            {"module_search_paths_set", layout->module_search_paths_set, 1},
        };
        for (const auto &field : ints)
            EXPECT_EQ(started.int_at(field.offset), field.value) << field.field;
        EXPECT_EQ(started.u64_at(layout->hash_seed), 0u);
        // Without options the lists keep the library's isolated defaults.
        EXPECT_EQ(started.u64_at(layout->warnoptions), 0u);
        EXPECT_EQ(started.u64_at(layout->xoptions), 0u);
        // A PyWideStringList is an 8-byte length followed by the items pointer, so the 8 bytes
        // after the offset are the pointer, which must be null along with the zero length.
        EXPECT_EQ(started.config.substr(layout->warnoptions + 8, 8), std::string(8, '\0'));
        EXPECT_EQ(started.config.substr(layout->xoptions + 8, 8), std::string(8, '\0'));
    }
}

// The offsets are written out here instead of taken from the layout. 240 and 256 are 16 bytes
// apart while a pointer takes 8, so the two fields are not neighbours, and a table entry off by
// one slot would show.
TEST(InterpreterStart, Version310KeepsProgramNameAndHomeApart) {
    StartRun run;
    run.version = 310;
    Started started = start_in_child(run);
    ASSERT_EQ(started.child.exit_code(), 0);
    EXPECT_EQ(trace_lines(started.child.trace, "PyConfig_SetBytesString"),
              (std::vector<std::string>{"PyConfig_SetBytesString 240 /app/exe",
                                        "PyConfig_SetBytesString 256 " + python_doubles_dir()}));
}

TEST(InterpreterStart, AppliesRunTimeOptions) {
    for (int version : supported_versions) {
        SCOPED_TRACE(version);
        const CONFIG_LAYOUT *layout = config_layout_for(version);
        StartRun run;
        run.version = version;
        // Repeats and mixed order are deliberate input: O given twice must add up to level 2, and
        // the two W entries have an X pair between them but must still end up in one list, in
        // archive order.
        run.entries = {make_entry("v", 'o'),        make_entry("O", 'o'),
                       make_entry("O", 'o'),        make_entry("hash_seed=9", 'o'),
                       make_entry("W ignore", 'o'), make_entry("X dev", 'o'),
                       make_entry("X utf8", 'o'),   make_entry("W error", 'o')};
        Started started = start_in_child(run);
        ASSERT_EQ(started.child.exit_code(), 0) << started.child.err;
        EXPECT_EQ(started.int_at(layout->verbose), 1);
        EXPECT_EQ(started.int_at(layout->optimization_level), 2);
        EXPECT_EQ(started.int_at(layout->use_hash_seed), 1);
        EXPECT_EQ(started.u64_at(layout->hash_seed), 9u);
        // X dev has three effects: dev_mode in the pre-configuration, dev_mode in the
        // configuration, and the text "dev" kept in the xoptions list.
        EXPECT_EQ(started.int_at(layout->dev_mode), 1);
        EXPECT_EQ(started.int_at(layout->buffered_stdio), 1);
        std::vector<std::string> lists =
            trace_lines(started.child.trace, "PyConfig_SetWideStringList");
        // Search paths and argv take indices 0 and 1, so the warning options are at 2 and the X
        // options at 3.
        ASSERT_EQ(lists.size(), 4u);
        EXPECT_EQ(lists[2], list_line(layout->warnoptions, {"ignore", "error"}));
        EXPECT_EQ(lists[3], list_line(layout->xoptions, {"dev", "utf8"}));
        EXPECT_EQ(
            trace_lines(started.child.trace, "Py_PreInitialize"),
            std::vector<std::string>{
                "Py_PreInitialize utf8_mode=1 dev_mode=1 configure_locale=1 coerce_c_locale=-1"});
    }
}

TEST(InterpreterStart, UnbufferedFlushesTheCStreamsBeforeInitialising) {
    for (bool unbuffered : {false, true}) {
        SCOPED_TRACE(unbuffered);
        TestArchive archive;
        archive.python_library_name = "libpython_double.so";
        // The control case uses a name that merely contains the option's name, which must not
        // switch it on.
        archive.entries = {make_entry(unbuffered ? "unbuffered" : "qnz-unbuffered", 'o')};
        LoadedArchive loaded(archive, python_doubles_dir());
        TracedChild child = run_with_trace([&] {
            // stderr is unbuffered by default, so "err" would be gone before the start in both
            // cases and the test could not tell them apart. Full buffering keeps it pending. The
            // buffer is static because stdio goes on using it after this body returns.
            static char err_buffer[256];
            setvbuf(stderr, err_buffer, _IOFBF, sizeof err_buffer);
            if (interpreter_library_load(loaded.status()) != 0) return 99;
            fputs("out", stdout);
            fputs("err", stderr);
            return interpreter_start(loaded.status(), loaded.argc(), loaded.argv());
        });
        ASSERT_EQ(child.exit_code(), 0);
        // The text arrives exactly once in both cases, so the flush neither drops nor repeats it.
        EXPECT_EQ(child.out, "out");
        EXPECT_EQ(trace_lines(child.trace, "Py_InitializeFromConfig"),
                  std::vector<std::string>{
                      unbuffered ? "Py_InitializeFromConfig pending_stdout=0 pending_stderr=0"
                                 : "Py_InitializeFromConfig pending_stdout=3 pending_stderr=3"});
    }
}

// Uses the short spelling "u", where the test above uses "unbuffered". The offset is that of 312,
// the version a StartRun has by default.
TEST(InterpreterStart, UnbufferedClearsBufferedStdio) {
    StartRun run;
    run.entries = {make_entry("u", 'o')};
    Started started = start_in_child(run);
    ASSERT_EQ(started.child.exit_code(), 0);
    EXPECT_EQ(started.int_at(config_layout_for(312)->buffered_stdio), 0);
}

TEST(InterpreterStart, SearchPathsKeepATrailingSlashOfTheRunDirectory) {
    StartRun run;
    run.version = 311;
    run.runtime_dir = "/run/dir/";
    Started started = start_in_child(run);
    ASSERT_EQ(started.child.exit_code(), 0);
    // Index 0 is the search path call. The separator is added without looking at the directory's
    // end, so its slash doubles, and the directory itself is passed on unchanged. The library path
    // differs: there a trailing slash gives a single one.
    EXPECT_EQ(trace_lines(started.child.trace, "PyConfig_SetWideStringList")[0],
              list_line(304, {"/run/dir//base_library.zip", "/run/dir//lib-dynload", "/run/dir/"}));
}

TEST(InterpreterStart, SearchPathThatDoesNotFitFailsTheStep) {
    // A slash and "base_library.zip" are 17 characters: 4078 + 17 still fits.
    for (size_t length : {size_t{4078}, size_t{4079}}) {
        SCOPED_TRACE(length);
        StartRun run;
        // The leading slash counts, so the directory is exactly length characters. 4078 + 17 is
        // 4095, which with the ending null fills 4096 bytes; 4079 needs one byte more.
        run.runtime_dir = "/" + std::string(length - 1, 'r');
        Started started = start_in_child(run);
        if (length == 4078) {
            EXPECT_EQ(started.child.exit_code(), 0) << started.err();
            continue;
        }
        EXPECT_EQ(started.child.exit_code(), 255);
        EXPECT_EQ(started.err(), "Failed to set module search paths!\n");
        // The failure comes before the list call, so no shortened path reaches Python, and the
        // configuration is still cleared once.
        EXPECT_TRUE(trace_lines(started.child.trace, "PyConfig_SetWideStringList").empty());
        EXPECT_TRUE(trace_lines(started.child.trace, "Py_InitializeFromConfig").empty());
        EXPECT_EQ(trace_lines(started.child.trace, "PyConfig_Clear").size(), 1u);
    }
}

// Pre-initialisation needs no layout, so it has already run when the version is turned down. The
// trace is compared whole: nothing of the configuration is touched, not even PyConfig_Clear, since
// none was allocated.
TEST(InterpreterStart, UnsupportedVersionFailsAfterPreInitialisation) {
    for (int version : {307, 316}) {
        SCOPED_TRACE(version);
        StartRun run;
        run.version = version;
        Started started = start_in_child(run);
        EXPECT_EQ(started.child.exit_code(), 255);
        EXPECT_EQ(started.err(),
                  "Failed to allocate PyConfig structure! Unsupported python version?\n");
        EXPECT_EQ(started.child.trace,
                  "PyPreConfig_InitIsolatedConfig\nPy_PreInitialize utf8_mode=-1 dev_mode=0 "
                  "configure_locale=1 coerce_c_locale=-1\n");
        EXPECT_EQ(config_layout_for(version), nullptr);
    }
}

TEST(InterpreterStart, FailedPreInitialisationStopsBeforeTheConfiguration) {
    StartRun run;
    run.library = "libpython_failing_preinit.so";
    Started started = start_in_child(run);
    EXPECT_EQ(started.child.exit_code(), 255);
    EXPECT_EQ(started.err(), "Failed to pre-initialize embedded python interpreter!\n");
    // The prefix covers every PyConfig_ function but not PyPreConfig_InitIsolatedConfig, which has
    // run by then.
    EXPECT_TRUE(trace_lines(started.child.trace, "PyConfig").empty());
}

TEST(InterpreterStart, FailedInitialisationHandsTheStatusToPython) {
    StartRun run;
    run.library = "libpython_failing_init.so";
    Started ended = start_in_child(run);
    // The library reports the status and ends the process itself.
    EXPECT_EQ(ended.child.exit_code(), 1);
    EXPECT_EQ(ended.err(),
              "Failed to start embedded python interpreter!\n"
              "Fatal Python error: Py_InitializeFromConfig: the double refuses to start\n");

    run.env = {{"QNZ_DOUBLE_EXIT_STATUS_RETURNS", "1"}};
    Started returned = start_in_child(run);
    EXPECT_EQ(returned.child.exit_code(), 255);
    const std::string &trace = returned.child.trace;
    // The status goes to Python before the configuration is cleared, and only after initialisation
    // was tried.
    EXPECT_LT(trace_position(trace, "Py_InitializeFromConfig"),
              trace_position(trace, "Py_ExitStatusException"));
    EXPECT_LT(trace_position(trace, "Py_ExitStatusException"),
              trace_position(trace, "PyConfig_Clear"));
}

// Run from an extraction cache entry, a failed start names the entry and how
// to clear it, before Python's own report ends the process; run from
// anywhere else it does not.
TEST(InterpreterStart, FailureInACacheEntryNamesItAndHowToClearIt) {
    TempDir dir;
    std::string entry = dir.file("quenza/apps/app-0123456789abcdef");
    // mkdir makes one level at a time, so parents come first in the list.
    for (const char *level : {"quenza", "quenza/apps", "quenza/apps/app-0123456789abcdef"})
        ASSERT_EQ(mkdir(dir.file(level).c_str(), 0700), 0);
    const std::string failed = "Failed to start embedded python interpreter!\n";
    const std::string fatal =
        "Fatal Python error: Py_InitializeFromConfig: the double refuses to start\n";
    // The entry itself, the directory that holds the entries, and the cache root. Only the first
    // is an entry, so only it may bring the hint.
    for (const std::string &runtime_dir : {entry, dir.file("quenza/apps"), dir.path()}) {
        SCOPED_TRACE(runtime_dir);
        StartRun run;
        run.library = "libpython_failing_init.so";
        run.runtime_dir = runtime_dir;
        run.env = {{"XDG_CACHE_HOME", dir.path()}};
        Started ended = start_in_child(run);
        EXPECT_EQ(ended.child.exit_code(), 1);
        std::string hint = "LOADER: " + entry +
                           " is an extraction cache entry; if its files are damaged, `quenza "
                           "cache clear` removes it and the next start unpacks it again\n";
        // The hint stands between the two messages because the library ends the process with the
        // fatal one; anything printed later would be lost.
        EXPECT_EQ(ended.err(), failed + (runtime_dir == entry ? hint : "") + fatal);
    }
}

// The number after @ picks which call fails. Decoding runs through the three search paths first
// and then argv, so decode 2 is a search path and decode 4 is argv[0]. List call 3 is the warning
// options or, when there are none, the X options, because an empty list makes no call.
TEST(InterpreterStart, EachFailedStepReportsItsOwnMessage) {
    struct {
        const char *fail;  // QNZ_DOUBLE_FAIL
        std::vector<TestEntry> entries;
        const char *message;
        size_t lists_set;  // successful or attempted list calls before stopping
    } cases[] = {
        {"PyConfig_SetBytesString@1", {}, "Failed to set program name!\n", 0},
        {"PyConfig_SetBytesString@2", {}, "Failed to set python home path!\n", 0},
        {"PyConfig_SetWideStringList@1", {}, "Failed to set module search paths!\n", 1},
        // A path that does not decode is never handed over as a null string.
        {"Py_DecodeLocale@2", {}, "Failed to set module search paths!\n", 0},
        {"PyConfig_SetWideStringList@2", {}, "Failed to set sys.argv!\n", 2},
        {"Py_DecodeLocale@4", {}, "Failed to set sys.argv!\n", 1},
        {"PyConfig_SetWideStringList@3",
         {make_entry("W ignore", 'o')},
         "Failed to set run-time options!\n",
         3},
        {"PyConfig_SetWideStringList@3",
         {make_entry("X dev", 'o')},
         "Failed to set run-time options!\n",
         3},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.fail);
        StartRun run;
        run.entries = c.entries;
        run.env = {{"QNZ_DOUBLE_FAIL", c.fail}};
        Started started = start_in_child(run);
        EXPECT_EQ(started.child.exit_code(), 255);
        EXPECT_EQ(started.err(), c.message);
        EXPECT_EQ(trace_lines(started.child.trace, "PyConfig_SetWideStringList").size(),
                  c.lists_set);
        EXPECT_TRUE(trace_lines(started.child.trace, "Py_InitializeFromConfig").empty());
        // Every failure after allocation clears the configuration once, whichever step it was.
        EXPECT_EQ(trace_lines(started.child.trace, "PyConfig_Clear").size(), 1u);
        EXPECT_EQ(started.decoded_left, 0) << "decoded strings are freed on failure too";
    }
}

// Calls the config functions directly, because interpreter_start stops at the failure and takes no
// snapshot of a configuration that never reached initialisation. If the flag stayed 0, Python
// would work out its own search paths and ignore the given ones.
TEST(InterpreterStart, SearchPathsCountAsSetWhateverTheListCallGave) {
    // No failure, a refused list call, and a decode that fails on the last of the three paths,
    // when two strings already exist and have to be freed.
    const char *failures[] = {"", "PyConfig_SetWideStringList", "Py_DecodeLocale@3"};
    for (int version : supported_versions) {
        for (const char *fail : failures) {
            SCOPED_TRACE(std::to_string(version) + " " + fail);
            TestArchive archive;
            archive.python_version = version;
            archive.python_library_name = "libpython_double.so";
            archive.entries = {make_entry("qnz-nothing", 'o')};
            LoadedArchive loaded(archive, python_doubles_dir());
            TracedChild child = run_with_trace([&] {
                ScopedEnv env;
                env.set("QNZ_DOUBLE_PYTHON_VERSION", std::to_string(version));
                env.set("QNZ_DOUBLE_FAIL", fail);
                if (interpreter_library_load(loaded.status()) != 0) return 99;
                PyConfig *config = config_allocate(version);
                // Its own status, apart from the 99 for a failed load.
                if (config == nullptr) return 98;
                python_api.PyConfig_InitIsolatedConfig(config);  // the stand-in presets 0
                bool result =
                    config_set_module_search_paths(config, version, loaded.status()->runtime_dir);
                int32_t set;
                memcpy(&set,
                       reinterpret_cast<unsigned char *>(config) +
                           config_layout_for(version)->module_search_paths_set,
                       sizeof set);
                // The count is taken before config_free, so a 0 means the function released its
                // decoded strings itself.
                printf("%s %d %ld", result ? "set" : "refused", set, decoded_outstanding());
                config_free(config);
                return 0;
            });
            ASSERT_EQ(child.exit_code(), 0);
            EXPECT_EQ(child.out, std::string(*fail ? "refused" : "set") + " 1 0");
        }
    }
}

TEST(InterpreterStart, OptionThatDoesNotConvertFailsTheParse) {
    TestArchive archive;
    // The byte 0xff cannot occur in UTF-8, so this option has no wide form in a UTF-8 locale.
    archive.entries = {make_entry("W \xff", 'o')};
    archive.python_library_name = "libpython_double.so";
    LoadedArchive loaded(archive, python_doubles_dir());
    TracedChild child = run_with_trace([&] {
        // Conversion follows LC_CTYPE, so the locale is fixed here instead of left to the
        // environment. 77 tells the parent to skip where the locale is not installed.
        if (setlocale(LC_CTYPE, "C.UTF-8") == nullptr) return 77;
        if (interpreter_library_load(loaded.status()) != 0) return 99;
        return interpreter_start(loaded.status(), loaded.argc(), loaded.argv());
    });
    if (child.exit_code() == 77) GTEST_SKIP() << "no C.UTF-8 locale";
    EXPECT_EQ(child.exit_code(), 255);
    EXPECT_EQ(without_pids(child.err), "Failed to parse run-time options!\n");
    // An empty trace shows that options are parsed before pre-initialisation, so a bad one stops
    // the start before any traced Python call.
    EXPECT_EQ(child.trace, "");
}

}  // namespace
}  // namespace qnz_test
