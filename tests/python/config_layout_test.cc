// The configuration layouts and the declared types checked against each
// installed Python's own headers, compiled here with that version's
// declarations.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "python/interpreter_config.h"
#include "python/python_api.h"
#include "python_test_support.h"

namespace qnz_test {
namespace {

// Checks the hand-kept structure sizes and offsets against what a C compiler finds in the headers
// of each installed Python. This program prints them for one version, probe compiles and runs it,
// and ours prints the project's own numbers in the same form, so the test compares two texts. The
// order of the numbers and the line breaks must therefore stay the same here and in ours; a new
// field goes in the same place in both.
const char probe_source[] = R"(#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <stdio.h>
#include <stddef.h>
int main(void) {
    printf("%zu %zu %zu %zu %zu %zu %zu %zu %zu %zu %zu %zu %zu %zu %zu %zu %zu %zu\n",
           sizeof(PyConfig), offsetof(PyConfig, dev_mode),
           offsetof(PyConfig, install_signal_handlers), offsetof(PyConfig, use_hash_seed),
           offsetof(PyConfig, hash_seed), offsetof(PyConfig, argv),
           offsetof(PyConfig, program_name), offsetof(PyConfig, xoptions),
           offsetof(PyConfig, warnoptions), offsetof(PyConfig, site_import),
           offsetof(PyConfig, optimization_level), offsetof(PyConfig, write_bytecode),
           offsetof(PyConfig, verbose), offsetof(PyConfig, configure_c_stdio),
           offsetof(PyConfig, buffered_stdio), offsetof(PyConfig, home),
           offsetof(PyConfig, module_search_paths_set), offsetof(PyConfig, module_search_paths));
    printf("%zu %zu %zu\n", sizeof(PyPreConfig), offsetof(PyPreConfig, utf8_mode),
           offsetof(PyPreConfig, dev_mode));
    printf("%zu %zu %zu %zu\n", sizeof(PyStatus), offsetof(PyStatus, func),
           offsetof(PyStatus, err_msg), offsetof(PyStatus, exitcode));
    printf("%zu %zu\n", sizeof(PyWideStringList), offsetof(PyWideStringList, items));
    return 0;
}
)";

// One set of a version's headers: where they are, and the compiler flags
// that find them.
struct Headers {
    std::string where;
    std::string flags;
};

// The headers of every CPython 3.8 to 3.15 found here, by version: pyenv's
// installations, and Debian's python3.X-dev here and in the Debian roots the
// test setup makes under build/roots (a Debian pyconfig.h includes its
// multiarch part as <x86_64-linux-gnu/python3.X/pyconfig.h>, found after the
// host's own system headers so that these stay the host's).
std::map<int, std::vector<Headers>> installed_headers() {
    std::map<int, std::vector<Headers>> found;
    for (const auto &[version, prefix] : installed_pythons())
        found[version].push_back(
            {prefix, "-I'" + prefix + "/include/python" + dotted(version) + "'"});
    for (const std::string &root : {std::string(), std::string(QUENZA_ROOTS_DIR) + "/sid"}) {
        std::string usr = root + "/usr/include";
        for (int version = 308; version <= 315; ++version) {
            std::string multiarch = usr + "/x86_64-linux-gnu/python" + dotted(version);
            if (access((multiarch + "/pyconfig.h").c_str(), R_OK) != 0) continue;
            found[version].push_back(
                {usr + "/python" + dotted(version),
                 "-I'" + usr + "/python" + dotted(version) + "' -idirafter '" + usr + "'"});
        }
    }
    return found;
}

// Compiles and runs the probe against one set of headers; its output, or "".
std::string probe(const Headers &headers) {
    TempDir dir;
    write_file(dir.file("probe.c"), probe_source);
    std::string command = "cc " + headers.flags + " -o '" + dir.file("probe") + "' '" +
                          dir.file("probe.c") + "' && '" + dir.file("probe") + "'";
    std::string output;
    if (FILE *pipe = popen(command.c_str(), "r")) {
        char buffer[512];
        size_t count;
        while ((count = fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, count);
        if (pclose(pipe) != 0) return "";
    }
    return output;
}

// The first 18 numbers come from the layout table and change with the version. The other 9 come
// from the project's own declarations of PyPreConfig, PyStatus and PyWideStringList, so one
// declaration has to fit all the versions tested.
std::string ours(const CONFIG_LAYOUT &l) {
    // 27 numbers of four digits with their separators take 135 characters, so the text is not cut
    // short.
    char text[512];
    snprintf(text, sizeof text,
             "%zu %zu %zu %zu %zu %zu %zu %zu %zu %zu %zu %zu %zu %zu %zu %zu %zu %zu\n"
             "%zu %zu %zu\n%zu %zu %zu %zu\n%zu %zu\n",
             l.size, l.dev_mode, l.install_signal_handlers, l.use_hash_seed, l.hash_seed, l.argv,
             l.program_name, l.xoptions, l.warnoptions, l.site_import, l.optimization_level,
             l.write_bytecode, l.verbose, l.configure_c_stdio, l.buffered_stdio, l.home,
             l.module_search_paths_set, l.module_search_paths, sizeof(PyPreConfig),
             offsetof(PyPreConfig, utf8_mode), offsetof(PyPreConfig, dev_mode), sizeof(PyStatus),
             offsetof(PyStatus, func), offsetof(PyStatus, err_msg), offsetof(PyStatus, exitcode),
             sizeof(PyWideStringList), offsetof(PyWideStringList, items));
    return text;
}

class ConfigLayout : public testing::TestWithParam<int> {};

// Each supported version on its own, so that a version whose headers are not
// on this machine shows as skipped, with where it was looked for.
TEST_P(ConfigLayout, MatchesTheHeadersOfTheVersion) {
    const int version = GetParam();
    const CONFIG_LAYOUT *layout = config_layout_for(version);
    ASSERT_NE(layout, nullptr);
    std::vector<Headers> headers = installed_headers()[version];
    if (headers.empty())
        GTEST_SKIP() << "no headers of CPython " << dotted(version) << " under " << pyenv_root()
                     << "/versions, /usr/include (Debian's python" << dotted(version) << "-dev) or "
                     << QUENZA_ROOTS_DIR
                     << "/sid/usr/include (scripts/setup-roots.sh makes that root)";
    for (const Headers &found : headers) {
        SCOPED_TRACE(found.where);
        std::string theirs = probe(found);
        ASSERT_NE(theirs, "") << "could not compile against " << found.where;
        EXPECT_EQ(ours(*layout), theirs);
    }
}

INSTANTIATE_TEST_SUITE_P(EverySupportedVersion, ConfigLayout, testing::Range(308, 316),
                         [](const testing::TestParamInfo<int> &info) {
                             return "Python3_" + std::to_string(info.param % 100);
                         });

}  // namespace
}  // namespace qnz_test
