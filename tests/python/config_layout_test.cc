// The configuration layouts and the declared types checked against each
// installed Python's own headers, compiled here with that version's
// declarations.

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

#include "python/interpreter_config.h"
#include "python/python_api.h"
#include "python_test_support.h"

namespace qnz_test {
namespace {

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

// Compiles and runs the probe against one installation; its output, or "".
std::string probe(const std::string &prefix, int version) {
    TempDir dir;
    write_file(dir.file("probe.c"), probe_source);
    std::string command = "cc -I'" + prefix + "/include/python" + dotted(version) + "' -o '" +
                          dir.file("probe") + "' '" + dir.file("probe.c") + "' && '" +
                          dir.file("probe") + "'";
    std::string output;
    if (FILE *pipe = popen(command.c_str(), "r")) {
        char buffer[512];
        size_t count;
        while ((count = fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, count);
        if (pclose(pipe) != 0) return "";
    }
    return output;
}

std::string ours(const CONFIG_LAYOUT &l) {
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

TEST(ConfigLayout, MatchesTheHeadersOfEveryInstalledVersion) {
    std::map<int, std::string> pythons = installed_pythons();
    ASSERT_FALSE(pythons.empty()) << "no CPython 3.8 to 3.12 under " << pyenv_root();
    for (const auto &[version, prefix] : pythons) {
        SCOPED_TRACE(prefix);
        const CONFIG_LAYOUT *layout = config_layout_for(version);
        ASSERT_NE(layout, nullptr);
        std::string theirs = probe(prefix, version);
        ASSERT_NE(theirs, "") << "could not compile against " << prefix;
        EXPECT_EQ(ours(*layout), theirs);
    }
}

}  // namespace
}  // namespace qnz_test
