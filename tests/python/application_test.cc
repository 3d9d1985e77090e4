// Running the application's modules, PYZ archives and scripts, and shutting
// the interpreter down, against the stand-in library whose "code" is a line
// language (see tests/doubles/python/python_double.cc).

#include "python/application.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "python/python_api.h"
#include "python_test_support.h"

namespace qnz_test {
namespace {

// Archives built here hold entries written in the double's line language. Most tests fill a Launch
// and hand it to launch_in_child, which starts the application and shuts the interpreter down in a
// child process, then returns its exit status, output and trace of Python calls. A mark written to
// the trace between the two steps lets each half be checked apart. Tests that need their own
// arguments, a changed status structure or no shutdown step build a LoadedArchive and call
// run_with_trace directly. Environment changes are made inside the function that the child runs.
const char shutdown_mark[] = "-- shutdown";

// Appends a line to the stand-in's trace file, so the trace shows where the
// test's own steps fall.
void mark_trace(const char *line) {
    // Append mode keeps the calls already traced, and closing at once puts the mark in the file
    // before interpreter_shutdown adds its own lines.
    if (FILE *log = fopen(getenv("QNZ_DOUBLE_LOG"), "a")) {
        fprintf(log, "%s\n", line);
        fclose(log);
    }
}

// Input of launch_in_child. The defaults describe a bare archive with a working library, so a test
// sets only what it is about; the order of entries is the archive's order.
struct Launch {
    std::vector<TestEntry> entries;
    std::string library = "libpython_double.so";
    std::string prefix;
    std::vector<std::string> env;  // "NAME=value"
};

// What a test can examine once the child has ended. The archive's path is kept because the
// sys.path items of PYZ entries begin with it.
struct Launched {
    TracedChild child;
    std::string archive_path;
    // Messages on stderr carry process ids that differ from run to run, so they are removed before
    // a comparison with fixed text.
    std::string err() const { return without_pids(child.err); }
    std::string startup_trace() const {
        // If the mark is missing, find gives npos and the whole trace counts as startup.
        return child.trace.substr(0, child.trace.find(shutdown_mark));
    }
    std::string shutdown_trace() const {
        size_t mark = child.trace.find(shutdown_mark);
        // sizeof counts the terminating NUL, which here stands for the newline after the mark: 11
        // characters plus 1 skips 12, so the result starts at the first shutdown call. Without a
        // mark the result is empty.
        return mark == std::string::npos ? "" : child.trace.substr(mark + sizeof shutdown_mark);
    }
};

// application_launch then interpreter_shutdown in a child, which exits with
// the launch's result (1, 0, or 255 for -1).
Launched launch_in_child(const Launch &launch) {
    TestArchive archive;
    archive.python_library_name = launch.library;
    archive.entries = launch.entries;
    archive.prefix = launch.prefix;
    // The archive must be complete before this line. The directory serves as the run directory,
    // where the library is looked for and which scripts see in _ZEBPASS and __file__.
    LoadedArchive loaded(archive, python_doubles_dir());
    // An EXPECT and not an ASSERT, since a fatal assertion can only be used in a function
    // returning void.
    EXPECT_TRUE(loaded.loaded());
    Launched launched;
    launched.archive_path = loaded.path();
    launched.child = run_with_trace([&] {
        ScopedEnv env;
        for (const std::string &setting : launch.env) {
            // Splits at the first '=', so a value may contain more of them. Each setting needs
            // one: without it npos + 1 wraps to 0 and the whole text would become both name and
            // value.
            std::size_t equals = setting.find('=');
            env.set(setting.substr(0, equals), setting.substr(equals + 1));
        }
        int result = application_launch(loaded.status(), loaded.argc(), loaded.argv());
        mark_trace(shutdown_mark);
        // Runs whatever the launch returned, because the failure tests check which shutdown calls
        // follow a start that stopped halfway.
        interpreter_shutdown(loaded.status());
        return result;
    });
    return launched;
}

// The entries are mixed on purpose. The script "main" comes first in the archive yet must run
// after both modules, which shows that kind decides before position; 'm' and 'M' both run as
// modules, and the 'x' entry is never run.
TEST(ApplicationLaunch, RunsModulesThenPyzThenScriptsEachInTocOrder) {
    Launch launch;
    launch.entries = {make_entry("main", 's', "print main\nsyspath\nzebpass"),
                      make_entry("boot_one", 'm', "print module one"),
                      make_entry("first.pyz", 'z', "PYZ1"),
                      make_entry("boot_two", 'M', "print module two"),
                      make_entry("data.bin", 'x', "not code"),
                      make_entry("second.pyz", 'z', "PYZ2"),
                      make_entry("after", 's', "print after")};
    Launched launched = launch_in_child(launch);
    EXPECT_EQ(launched.child.exit_code(), 0) << launched.child.err;
    EXPECT_EQ(launched.child.err, "");
    std::vector<std::string> items = trace_lines(launched.child.trace, "PyList_Append");
    ASSERT_EQ(items.size(), 2u);
    // Only the path and the '?' are checked here, as rfind with position 0 is a test for a prefix.
    // The number after it is left to the next test.
    std::string first = items[0].substr(strlen("PyList_Append "));
    std::string second = items[1].substr(strlen("PyList_Append "));
    EXPECT_EQ(first.rfind(launched.archive_path + "?", 0), 0u) << first;
    EXPECT_EQ(second.rfind(launched.archive_path + "?", 0), 0u) << second;
    EXPECT_EQ(launched.child.out, "module one\nmodule two\nmain\npath[0]=" + first + "\npath[1]=" +
                                      second + "\n_ZEBPASS=" + python_doubles_dir() + "\nafter\n");
    EXPECT_EQ(trace_lines(launched.child.trace, "PyImport_ExecCodeModule"),
              (std::vector<std::string>{"PyImport_ExecCodeModule boot_one",
                                        "PyImport_ExecCodeModule boot_two"}));
    const std::string &trace = launched.child.trace;
    // These three comparisons fix the order of the stages: _ZEBPASS is set before a module can
    // look at it, the modules come before the PYZ items, and those are on sys.path before __main__
    // is prepared.
    EXPECT_LT(trace_position(trace, "PySys_SetObject _ZEBPASS="),
              trace_position(trace, "PyImport_ExecCodeModule"));
    EXPECT_LT(trace_position(trace, "PyImport_ExecCodeModule boot_two"),
              trace_position(trace, "PyList_Append"));
    EXPECT_LT(trace_position(trace, "PyList_Append"),
              trace_position(trace, "PyImport_AddModule __main__"));
}

TEST(ApplicationLaunch, PyzItemIsTheAbsolutePositionInTheFile) {
    Launch launch;
    launch.prefix = std::string(512, 'B');  // a bootloader before the archive
    // The 64 bytes of this entry push app.pyz to offset 64 within the archive. With the 512 bytes
    // in front of the archive the item must end in 512 + 64 = 576; an offset relative to the
    // archive would give 64.
    launch.entries = {make_entry("sixty-four", 'x', std::string(64, 'd')),
                      make_entry("app.pyz", 'z', "PYZ")};
    Launched launched = launch_in_child(launch);
    EXPECT_EQ(launched.child.exit_code(), 0) << launched.child.err;
    EXPECT_EQ(trace_lines(launched.child.trace, "PyUnicode_FromFormat"),
              std::vector<std::string>{"PyUnicode_FromFormat %U?%llu -> " + launched.archive_path +
                                       "?576"});
    EXPECT_EQ(trace_lines(launched.child.trace, "PyList_Append"),
              std::vector<std::string>{"PyList_Append " + launched.archive_path + "?576"});
}

TEST(ApplicationLaunch, ScriptSeesItsFileAndCodeObjectInMain) {
    Launch launch;
    launch.entries = {make_entry("main", 's', "file")};
    Launched launched = launch_in_child(launch);
    EXPECT_EQ(launched.child.exit_code(), 0);
    // The script's file is the run directory, the entry's name and ".py", although no such file
    // has to exist there.
    std::string file = python_doubles_dir() + "/main.py";
    EXPECT_EQ(launched.child.out, "__file__=" + file + "\n");
    EXPECT_EQ(trace_lines(launched.child.trace, "PyObject_SetAttrString"),
              (std::vector<std::string>{"PyObject_SetAttrString __file__=" + file,
                                        "PyObject_SetAttrString _qnz_main_co=<code>"}));
    // The script runs with __main__'s dictionary as globals and locals.
    EXPECT_EQ(trace_lines(launched.child.trace, "PyEval_EvalCode"),
              std::vector<std::string>{"PyEval_EvalCode same-namespace"});
}

// An archive without an 's' entry is not an error: the launch still returns 0 after the other two
// stages.
TEST(ApplicationLaunch, WithoutScriptsModulesAndPyzStillRun) {
    Launch launch;
    launch.entries = {make_entry("boot", 'm', "print booted"), make_entry("a.pyz", 'z', "P")};
    Launched launched = launch_in_child(launch);
    EXPECT_EQ(launched.child.exit_code(), 0);
    EXPECT_EQ(launched.child.out, "booted\n");
    EXPECT_EQ(trace_lines(launched.child.trace, "PyList_Append").size(), 1u);
}

// A raising script gives 1, unlike the 255 of a start that could not be completed. The rest of
// that script and the scripts after it are skipped.
TEST(ApplicationLaunch, ScriptThatRaisesEndsTheRunWithOneAfterItsTraceback) {
    Launch launch;
    launch.entries = {make_entry("first", 's', "print one\nraise\nprint not reached"),
                      make_entry("later", 's', "print later")};
    Launched launched = launch_in_child(launch);
    EXPECT_EQ(launched.child.exit_code(), 1);
    EXPECT_EQ(launched.child.out, "one\n");
    EXPECT_EQ(launched.err(),
              "Traceback (double)\nFailed to execute script 'first' due to unhandled exception!\n");
    // Shutdown still flushes both streams and finalises.
    EXPECT_EQ(
        launched.shutdown_trace(),
        "Py_IsInitialized\n"
        "PyRun_SimpleStringFlags import sys; sys.stdout.flush();         (sys.__stdout__.flush if "
        "sys.__stdout__         is not sys.stdout else (lambda: None))()\n"
        "PyRun_SimpleStringFlags import sys; sys.stderr.flush();         (sys.__stderr__.flush if "
        "sys.__stderr__         is not sys.stderr else (lambda: None))()\n"
        "Py_Finalize\n");
}

// A module that raises ends the start before "main" runs. One that finishes but leaves an error
// set has that error printed and cleared, and the launch carries on to 0.
TEST(ApplicationLaunch, ModuleErrors) {
    struct {
        const char *label;
        const char *code;
        int status;
        const char *out, *err;
    } cases[] = {
        {"a module that raises stops the start", "print partial\nraise", 255, "partial\n",
         "Module object for boot is NULL!\nTraceback (double)\n"},
        {"an error left pending by a module that ran is printed", "pending\nprint done", 0,
         "done\nmain\n", "Traceback (double)\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        Launch launch;
        launch.entries = {make_entry("boot", 'm', c.code), make_entry("main", 's', "print main")};
        Launched launched = launch_in_child(launch);
        EXPECT_EQ(launched.child.exit_code(), c.status);
        EXPECT_EQ(launched.child.out, c.out);
        EXPECT_EQ(launched.err(), c.err);
        // Clearing first would discard the error and leave nothing for the traceback.
        EXPECT_LT(trace_position(launched.child.trace, "PyErr_Print"),
                  trace_position(launched.child.trace, "PyErr_Clear"));
    }
}

TEST(ApplicationLaunch, FailuresOfPythonCallsAreReportedAndStopTheStart) {
    struct {
        // The number after '@' picks which call fails: the first PyUnicode_DecodeFSDefault is for
        // _ZEBPASS and the second for the archive path, just as the first unmarshalling is for
        // "boot" and the second for "main".
        const char *fail;  // QNZ_DOUBLE_FAIL
        const char *err;
    } cases[] = {
        {"PyUnicode_DecodeFSDefault@1", "Failed to get _ZEBPASS as PyObject.\n"},
        {"PyMarshal_ReadObjectFromString@1",
         "Module object for boot is NULL!\nTraceback (double)\n"},
        {"PyUnicode_DecodeFSDefault@2", "Installing PYZ: Could not decode archive path!\n"},
        {"PyUnicode_FromFormat", "Installing PYZ: Could not make sys.path item!\n"},
        {"PySys_GetObject", "Installing PYZ: Could not get sys.path!\n"},
        {"PyList_Append", "Failed to append PYZ entry to sys.path!\n"},
        {"PyImport_AddModule", "Could not get __main__ module.\n"},
        {"PyModule_GetDict", "Could not get __main__ module's dict.\n"},
        {"PyMarshal_ReadObjectFromString@2",
         "Failed to unmarshal code object for main\nTraceback (double)\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.fail);
        Launch launch;
        // One entry of each kind, so that every case in the table has a stage in which its call is
        // made.
        launch.entries = {make_entry("boot", 'm', "print boot"), make_entry("a.pyz", 'z', "P"),
                          make_entry("main", 's', "print main")};
        launch.env = {std::string("QNZ_DOUBLE_FAIL=") + c.fail};
        Launched launched = launch_in_child(launch);
        EXPECT_EQ(launched.child.exit_code(), 255);
        EXPECT_EQ(launched.err(), c.err);
        // The output cannot be compared with an empty string, since "boot" has already printed in
        // the cases that fail after the module stage.
        EXPECT_EQ(launched.child.out.find("main"), std::string::npos);
        EXPECT_TRUE(trace_lines(launched.child.trace, "PyEval_EvalCode").empty());
        // The interpreter was initialised before each of these failures, so shutdown still has to
        // finalise it, once.
        EXPECT_EQ(trace_lines(launched.shutdown_trace(), "Py_Finalize").size(), 1u);
    }
}

TEST(ApplicationLaunch, UnreadableScriptStopsTheStart) {
    Launch launch;
    TestEntry broken = make_entry("main", 's', "print main");
    broken.data_offset = 0x7fffff00;  // far beyond the end of the file
    launch.entries = {broken};
    Launched launched = launch_in_child(launch);
    EXPECT_EQ(launched.child.exit_code(), 255);
    // Just the presence of a message is required; its wording is not fixed by this test.
    EXPECT_NE(launched.child.err, "");
    EXPECT_TRUE(trace_lines(launched.child.trace, "PyEval_EvalCode").empty());
}

TEST(ApplicationLaunch, ScriptPathLongerThanABufferIsRefused) {
    TestArchive archive;
    archive.python_library_name = "libpython_double.so";
    archive.entries = {make_entry("main", 's', "print main")};
    LoadedArchive loaded(archive, python_doubles_dir());
    // runtime_dir + "/main.py" needs 4095 characters at 4087: the longest that fits.
    for (size_t length : {size_t{4087}, size_t{4088}}) {
        SCOPED_TRACE(length);
        TracedChild child = run_with_trace([&] {
            ARCHIVE_STATUS *status = loaded.status();
            // The launch uses the real run directory, so the library loads and the script runs
            // once. The long directory is put in only afterwards, for the second run. 99 tells a
            // failed launch from a result of run_scripts.
            if (application_launch(status, loaded.argc(), loaded.argv()) != 0) return 99;
            // The slash counts towards the length, hence length - 1 letters.
            std::string long_dir = "/" + std::string(length - 1, 'r');
            snprintf(status->runtime_dir, sizeof status->runtime_dir, "%s", long_dir.c_str());
            return static_cast<int>(run_scripts(status));
        });
        if (length == 4087) {
            EXPECT_EQ(child.exit_code(), 0);
            // One line comes from application_launch and one from the direct call of run_scripts.
            EXPECT_EQ(child.out, "main\nmain\n");
            continue;
        }
        EXPECT_EQ(child.exit_code(), 255);
        EXPECT_EQ(without_pids(child.err), "Absolute path to script exceeds PATH_MAX\n");
        EXPECT_EQ(child.out, "main\n");  // only the run inside application_launch
    }
}

// Without a usable library shutdown must make no Python call at all. When the library loaded but
// initialisation failed, it asks Py_IsInitialized and stops there, with no flush and no
// Py_Finalize.
TEST(InterpreterShutdown, CallsOnlyWhatTheStateAllows) {
    struct {
        const char *label;
        const char *library;
        std::vector<std::string> env;
        int status;
        const char *shutdown;
    } cases[] = {
        {"library not loaded", "libpython_absent.so", {}, 255, ""},
        {"library incomplete", "libpython_missing_PyUnicode_Replace.so", {}, 255, ""},
        {"initialisation failed",
         "libpython_failing_init.so",
         {"QNZ_DOUBLE_EXIT_STATUS_RETURNS=1"},
         255,
         "Py_IsInitialized\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        Launch launch;
        launch.library = c.library;
        launch.env = c.env;
        launch.entries = {make_entry("main", 's', "print main")};
        Launched launched = launch_in_child(launch);
        EXPECT_EQ(launched.child.exit_code(), c.status);
        EXPECT_EQ(launched.shutdown_trace(), c.shutdown);
    }
}

}  // namespace
}  // namespace qnz_test

namespace qnz_test {
namespace {

// Other tests drive whole packaged runs with this language; its commands
// must do what they say.
TEST(StandInPython, ScriptCommandsBehaveAsDocumented) {
    // The script also holds a line that is no command, which must print nothing and not stop the
    // run, and a line after "exit 7" that must not be reached.
    TestArchive archive;
    archive.python_library_name = "libpython_double.so";
    archive.entries = {
        make_entry("main", 's',
                   "print hello world\nenv QNZ_SET\nenv QNZ_UNSET\nargv\nzebpass\npid\n"
                   "unknown line\nsleep 0.01\nexit 7\nprint not reached")};
    // One argument is valid UTF-8 beyond ASCII and one holds the byte 0xff, which is never valid
    // UTF-8. Both must come back byte for byte.
    LoadedArchive loaded(archive, python_doubles_dir(), {"/app/exe", "caf\xc3\xa9", "raw\xff"});
    TracedChild child = run_with_trace([&] {
        ScopedEnv env;
        // Both variables are fixed here so that the environment of the test run cannot change the
        // result.
        env.set("QNZ_SET", "yes");
        env.unset("QNZ_UNSET");
        return application_launch(loaded.status(), loaded.argc(), loaded.argv());
    });
    EXPECT_EQ(child.exit_code(), 7);
    std::string out = child.out;
    std::string pid_line = out.substr(out.find("pid="));
    EXPECT_EQ(out.substr(0, out.find("pid=")),
              "hello world\nQNZ_SET=yes\nQNZ_UNSET unset\nargv[0]=/app/exe\nargv[1]=caf\xc3\xa9\n"
              "argv[2]=raw\xff\n_ZEBPASS=" +
                  python_doubles_dir() + "\n");
    // The search starts after the 4 characters of "pid=". In "pid=123\n" the first non-digit is at
    // 7, the last of 8 characters, so nothing was printed after the number.
    EXPECT_EQ(pid_line.find_first_not_of("0123456789", 4), pid_line.size() - 1) << pid_line;
    // "pid=\n" has 5 characters and would pass the check above, so a longer line is needed to
    // prove there is a digit.
    EXPECT_GT(pid_line.size(), 5u) << pid_line;
}

TEST(StandInPython, FindsTheLayoutWithoutBeingToldTheVersion) {
    // 3.9 shares its size with 3.10 and is read as 3.10; the others are exact.
    for (int version : {308, 310, 311, 312}) {
        SCOPED_TRACE(version);
        TestArchive archive;
        archive.python_version = version;
        archive.python_library_name = "libpython_double.so";
        archive.entries = {make_entry("main", 's', "argv")};
        LoadedArchive loaded(archive, python_doubles_dir(), {"/app/exe", "x"});
        TracedChild child = run_with_trace([&] {
            ScopedEnv env;
            // Unset so that the double has to work the layout out for itself. The archive and the
            // library are both given the version under test.
            env.unset("QNZ_DOUBLE_PYTHON_VERSION");
            env.set("QNZ_DOUBLE_LIBRARY_VERSION", std::to_string(version));
            return application_launch(loaded.status(), loaded.argc(), loaded.argv());
        });
        EXPECT_EQ(child.exit_code(), 0) << child.err;
        // The arguments reach the script through the configuration structure, whose layout depends
        // on the version, so a wrong layout would show here.
        EXPECT_EQ(child.out, "argv[0]=/app/exe\nargv[1]=x\n");
    }
}

TEST(StandInPython, KillRaisesTheSignalInTheProcess) {
    TestArchive archive;
    archive.python_library_name = "libpython_double.so";
    archive.entries = {make_entry("main", 's', "print before\nkill 15\nprint after")};
    LoadedArchive loaded(archive, python_doubles_dir());
    TracedChild child = run_with_trace(
        [&] { return application_launch(loaded.status(), loaded.argc(), loaded.argv()); });
    // The child must die from the signal and not exit, so the raw wait status is examined.
    // "before" must already have left the process by then, as a killed process flushes nothing.
    EXPECT_TRUE(WIFSIGNALED(child.wait_status));
    EXPECT_EQ(WTERMSIG(child.wait_status), 15);
    EXPECT_EQ(child.out, "before\n");
}

}  // namespace
}  // namespace qnz_test

namespace qnz_test {
namespace {

TEST(ApplicationLaunch, RunDirectoryThatIsNotUtf8StillGivesTheScriptItsFile) {
    TempDir dir;
    // The byte 0xff makes the name invalid as UTF-8, so the path survives only if it is decoded
    // and encoded again without loss.
    std::string runtime_dir = dir.file("run\xff");
    ASSERT_EQ(mkdir(runtime_dir.c_str(), 0700), 0);
    // The library is looked for in the run directory, so the new directory needs a link to it or
    // the launch would fail before the script.
    ASSERT_EQ(symlink((python_doubles_dir() + "/libpython_double.so").c_str(),
                      (runtime_dir + "/libpython_double.so").c_str()),
              0);
    TestArchive archive;
    archive.python_library_name = "libpython_double.so";
    archive.entries = {make_entry("main", 's', "file\nprint ran")};
    LoadedArchive loaded(archive, runtime_dir);
    TracedChild child = run_with_trace(
        [&] { return application_launch(loaded.status(), loaded.argc(), loaded.argv()); });
    EXPECT_EQ(child.exit_code(), 0) << child.err;
    // The same 0xff byte is expected in __file__, and the line after it shows that the script went
    // on running.
    EXPECT_EQ(child.out, "__file__=" + runtime_dir + "/main.py\nran\n");
    EXPECT_EQ(child.err, "");
}

}  // namespace
}  // namespace qnz_test
