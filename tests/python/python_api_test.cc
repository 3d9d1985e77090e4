// Loading the Python library and binding its functions in table order.

#include "python/python_api.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "python_test_support.h"

namespace qnz_test {
namespace {

// Each test has load_in_child call interpreter_library_load in a forked child on a status filled
// in by hand, with no archive file involved. The child then views the function table as an array
// of pointers and prints the result and two counts on stdout, which outcome_of turns into a
// BindOutcome, while the loader's messages stay apart on stderr. The tests follow the load through
// its stages: name and path lengths, opening the library, comparing versions, then binding.
struct BindOutcome {
    int result;
    int leading_bound;  // slots filled before the first null one
    int total_bound;
};

// Loads in a child and reports the load's result and the state of the table.
TracedChild load_in_child(const std::string &runtime_dir, const std::string &library_name,
                          uint32_t archive_version = 312, const char *library_version = nullptr,
                          bool unpacked = true) {
    return run_with_trace([&] {
        if (library_version) setenv("QNZ_DOUBLE_LIBRARY_VERSION", library_version, 1);
        ARCHIVE_STATUS *status = archive_status_create();
        // False stands for a program running from its own folder, which adds the advice about
        // moving the whole folder to a failed load.
        status->extraction_dir_ready = unpacked;
        snprintf(status->executable_path, sizeof status->executable_path, "/some/where/app");
        status->cookie.python_version = archive_version;
        // Copies no more than the field holds and adds no ending null, so a name as long as the
        // field fills it completely, which is the case the 64-byte test needs.
        memcpy(status->cookie.python_library_name, library_name.data(),
               std::min(library_name.size(), sizeof status->cookie.python_library_name));
        snprintf(status->runtime_dir, sizeof status->runtime_dir, "%s", runtime_dir.c_str());
        int result = interpreter_library_load(status);
        void *slots[PYTHON_API_FUNCTION_COUNT];
        // Works because the table consists of exactly PYTHON_API_FUNCTION_COUNT function pointers,
        // each the size of a void pointer. A member of another kind would shift or spoil the
        // slots.
        memcpy(slots, &python_api, sizeof slots);
        // Two counts, because equal ones prove there is no gap: if binding went on past a missing
        // function, total would be larger than leading.
        int leading = 0, total = 0;
        while (leading < PYTHON_API_FUNCTION_COUNT && slots[leading] != nullptr) ++leading;
        for (void *slot : slots) total += slot != nullptr;
        // The load's result travels as text and the child exits with 0 either way, so a failed
        // load still delivers its counts.
        printf("%d %d %d", result, leading, total);
        return 0;
    });
}

BindOutcome outcome_of(const TracedChild &child) {
    // These values remain when the child died before printing. 99 is neither 0 nor -1, so such a
    // child fails both kinds of expectation.
    BindOutcome outcome{99, -1, -1};
    sscanf(child.out.c_str(), "%d %d %d", &outcome.result, &outcome.leading_bound,
           &outcome.total_bound);
    return outcome;
}

TEST(PythonLibraryLoad, BindsAllFunctionsOfACompleteLibrary) {
    TracedChild child = load_in_child(python_doubles_dir(), "libpython_double.so");
    BindOutcome outcome = outcome_of(child);
    EXPECT_EQ(outcome.result, 0);
    // Written as a number, so a function added to or dropped from the table has to be matched
    // here, and in the 43 of the next test.
    EXPECT_EQ(outcome.total_bound, 44);
    EXPECT_EQ(child.err, "");
}

struct RefusedLibrary {
    const char *library;
    const char *message;
    int bound;  // slots filled, all before the first null one
};

// The counts give the missing function's place: 43 bound means the 44th slot is the first null
// one, and 3 means Py_Finalize is the fourth.
TEST(PythonLibraryLoad, StopsAtTheFirstMissingFunctionInTableOrder) {
    const RefusedLibrary cases[] = {
        // The last function of the table: all others are bound first.
        {"libpython_missing_PyUnicode_Replace.so", "Cannot dlsym for PyUnicode_Replace\n", 43},
        // Two missing: only the earlier is reported, nothing after it is looked up.
        {"libpython_missing_Py_Finalize_and_PyUnicode_Join.so", "Cannot dlsym for Py_Finalize\n",
         3},
    };
    for (const RefusedLibrary &c : cases) {
        SCOPED_TRACE(c.library);
        TracedChild child = load_in_child(python_doubles_dir(), c.library);
        BindOutcome outcome = outcome_of(child);
        EXPECT_EQ(outcome.result, -1);
        EXPECT_EQ(outcome.leading_bound, c.bound);
        EXPECT_EQ(outcome.total_bound, c.bound);
        EXPECT_EQ(without_pids(child.err), c.message);
        // Looks at the raw text, since without_pids has removed the prefix from the one compared
        // above.
        EXPECT_EQ(child.err.rfind("[", 0), 0u) << "messages carry the pid prefix";
    }
}

TEST(PythonLibraryLoad, ALibraryOfAnotherVersionThanTheArchivesIsRefused) {
    // A 3.11 library handed a 3.9 configuration record would read and write
    // past its end.
    const std::string path = python_doubles_dir() + "/libpython_double.so";
    // Versions are major * 100 + minor, so 309 prints as 3.9 and a version of 0 as 0.0. The check
    // is for equality alone: 307 is refused for differing from 312, while 316 on both sides loads.
    struct Case {
        uint32_t archive_version;
        const char *library_version;
        std::string message;  // empty: loaded
    } cases[] = {
        {309, "311",
         "Python lib '" + path + "' is Python 3.11, but the archive was built for Python 3.9!\n"},
        {311, "309",
         "Python lib '" + path + "' is Python 3.9, but the archive was built for Python 3.11!\n"},
        {307, "312",
         "Python lib '" + path + "' is Python 3.12, but the archive was built for Python 3.7!\n"},
        {0, "312",
         "Python lib '" + path + "' is Python 3.12, but the archive was built for Python 0.0!\n"},
        {312, "312", ""},
        {308, "308", ""},
        {316, "316", ""},  // unsupported, but refused later, by the configuration
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.archive_version) + " / " + c.library_version);
        TracedChild child = load_in_child(python_doubles_dir(), "libpython_double.so",
                                          c.archive_version, c.library_version);
        EXPECT_EQ(outcome_of(child).result, c.message.empty() ? 0 : -1);
        EXPECT_EQ(without_pids(child.err), c.message);
    }
    // The version is asked for before the table is bound, so a library without Py_GetVersion gets
    // this message and not the "Cannot dlsym" one.
    TracedChild child = load_in_child(python_doubles_dir(), "libpython_missing_Py_GetVersion.so");
    EXPECT_EQ(outcome_of(child).result, -1);
    EXPECT_EQ(without_pids(child.err),
              "Cannot tell the version of Python lib '" + python_doubles_dir() +
                  "/libpython_missing_Py_GetVersion.so': no Py_GetVersion!\n");
}

TEST(PythonLibraryLoad, MissingFileReportsComposedPathAndLoaderError) {
    TempDir dir;
    std::string expected_path = dir.path() + "/libpython_absent.so";
    // A run directory with a trailing slash still gives a single slash.
    for (const std::string &runtime_dir : {dir.path(), dir.path() + "/"}) {
        TracedChild child = load_in_child(runtime_dir, "libpython_absent.so");
        EXPECT_EQ(outcome_of(child).result, -1);
        // When the library cannot be opened, the table keeps its null slots.
        EXPECT_EQ(outcome_of(child).total_bound, 0);
        EXPECT_EQ(without_pids(child.err),
                  "Error loading Python lib '" + expected_path + "': dlopen: " + expected_path +
                      ": cannot open shared object file: No such file or directory\n");
    }
    // Running from its own folder (onedir), the executable says what it needs.
    TracedChild child = load_in_child(dir.path(), "libpython_absent.so", 312, nullptr, false);
    // The same failure with the directory not marked as unpacked: the loader's error comes first,
    // unchanged, and the advice follows with the executable's path and the run directory.
    EXPECT_EQ(outcome_of(child).result, -1);
    EXPECT_EQ(without_pids(child.err),
              "Error loading Python lib '" + expected_path + "': dlopen: " + expected_path +
                  ": cannot open shared object file: No such file or directory\n"
                  "/some/where/app needs the files of its folder beside it, in " +
                  dir.path() +
                  ": copy or move the whole folder, not the executable alone (or build it with "
                  "--onefile)\n");
}

TEST(PythonLibraryLoad, NameOf63BytesLoadsAnd64IsRefusedWithItsLength) {
    TempDir dir;
    // "libpython_" and ".so" take 13 characters, leaving 50 for the filling. 63 characters and an
    // ending null are exactly 64 bytes.
    std::string name63 = "libpython_" + std::string(63 - 13, 'x') + ".so";
    ASSERT_EQ(name63.size(), 63u);
    ASSERT_EQ(
        symlink((python_doubles_dir() + "/libpython_double.so").c_str(), dir.file(name63).c_str()),
        0);
    EXPECT_EQ(outcome_of(load_in_child(dir.path(), name63)).result, 0);

    // No file has this name, yet the message is about length: the name is measured before anything
    // is opened. It is also printed whole, without running past the full field.
    std::string name64 = name63 + "y";
    TracedChild child = load_in_child(dir.path(), name64);
    EXPECT_EQ(outcome_of(child).result, -1);
    EXPECT_EQ(without_pids(child.err), "Reported length (64) of DLL name (" + name64 +
                                           ") length exceeds buffer[64] space\n");
}

TEST(PythonLibraryLoad, RunDirectoryTooLongForThePathIsRefused) {
    // 4091 characters still fit the run directory's own buffer, as the message repeats them in
    // full. The slash and the 19 characters of the library name bring the path to 4111, over the
    // 4095 that 4096 bytes can hold.
    std::string runtime_dir = "/" + std::string(4090, 'd');
    TracedChild child = load_in_child(runtime_dir, "libpython_double.so");
    EXPECT_EQ(outcome_of(child).result, -1);
    EXPECT_EQ(without_pids(child.err),
              "Path of DLL (" + runtime_dir + ") length exceeds buffer[4096] space\n");
}

}  // namespace
}  // namespace qnz_test
