// The embedded-interpreter code on real CPython 3.8 to 3.15 (pyenv's and Debian's): a run directory
// made by hand (the library, a base_library.zip with what start-up imports,
// lib-dynload) and an archive whose scripts that interpreter compiled. The run
// directory's name is not UTF-8, as a temporary directory's may be.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "python/application.h"
#include "python_test_support.h"

namespace qnz_test {
namespace {

// Run with the interpreter under test: argv[1] is the run directory.
const char prepare_script[] = R"(
import importlib.util, marshal, os, sys, sysconfig, zipfile
run = sys.argv[1]
lib = os.path.dirname(os.__file__)
# The shared library and the extension modules, wherever this build keeps them.
config = sysconfig.get_config_var
os.symlink(os.path.join(config('LIBDIR'), config('INSTSONAME')),
           os.path.join(run, config('INSTSONAME')))
os.symlink(config('DESTSHARED'), os.path.join(run, 'lib-dynload'))
def add(archive, source, name):
    with open(source, 'rb') as f:
        code = compile(f.read(), name, 'exec')
    # Unchecked timestamp header: no source sits beside it in the zip.
    archive.writestr(name + 'c', importlib.util.MAGIC_NUMBER + bytes(12) + marshal.dumps(code))
with zipfile.ZipFile(os.path.join(run, 'base_library.zip'), 'w') as archive:
    for module in ('abc', 'codecs', 'io'):
        add(archive, os.path.join(lib, module + '.py'), module + '.py')
    for name in sorted(os.listdir(os.path.join(lib, 'encodings'))):
        if name.endswith('.py'):
            add(archive, os.path.join(lib, 'encodings', name), 'encodings/' + name)
scripts = {
    'main': 'import sys\n'
            'print(sys.flags.isolated, ascii(sys._ZEBPASS))\n'
            'print(sys.argv)\n'
            'print(sys.flags.optimize, sys.flags.dont_write_bytecode, sys.flags.no_site)\n'
            'print(__file__ == sys._ZEBPASS + "/main.py", sys.path[-1])\n',
    'fail': 'raise ValueError("boom")\n',
}
for name, text in scripts.items():
    with open(os.path.join(run, name + '.code'), 'wb') as f:
        f.write(marshal.dumps(compile(text, name, 'exec')))
)";

// Joins names onto the directory as raw bytes, so the 0xff byte in the directory name reaches
// mkdir, symlink and the shell unchanged. It neither creates nor removes anything: the directory
// lives inside the TempDir of the same loop pass.
struct RunDir {
    std::string directory;
    const std::string &path() const { return directory; }
    std::string file(const std::string &name) const { return directory + "/" + name; }
};

TEST(RealInterpreter, RunsScriptsInEveryInstalledVersion) {
    std::vector<RunnablePython> pythons = runnable_pythons();
    if (pythons.empty())
        GTEST_SKIP() << "no CPython 3.8 to 3.15 under " << pyenv_root()
                     << "/versions, nor Debian's /usr/bin/python3.X with its libpython3.X";
    for (const auto &[version, executable] : pythons) {
        SCOPED_TRACE(executable);
        TempDir base;
        RunDir run{base.file("run \xff")};
        ASSERT_EQ(mkdir(run.path().c_str(), 0700), 0);
        std::string library = "libpython" + dotted(version) + ".so.1.0";
        write_file(run.file("prepare.py"), prepare_script);
        std::string command =
            "'" + executable + "' -I -S '" + run.file("prepare.py") + "' '" + run.path() + "'";
        ASSERT_EQ(system(command.c_str()), 0) << command;

        TestArchive archive;
        archive.python_version = version;
        archive.python_library_name = library;
        archive.prefix = std::string(100, 'B');
        archive.entries = {make_entry("O", 'o'), make_entry("app.pyz", 'z', "PYZ"),
                           make_entry("main", 's', read_file(run.file("main.code"))),
                           make_entry("fail", 's', read_file(run.file("fail.code"))),
                           make_entry("never", 's', read_file(run.file("main.code")))};
        LoadedArchive loaded(archive, run.path(), {"/app/exe", "one", "two words"});
        ASSERT_TRUE(loaded.loaded());
        TracedChild child = run_with_trace([&] {
            int result = application_launch(loaded.status(), loaded.argc(), loaded.argv());
            interpreter_shutdown(loaded.status());
            return result;
        });
        EXPECT_EQ(child.exit_code(), 1) << child.err;
        EXPECT_EQ(child.out, "1 '" + base.path() +
                                 "/run \\udcff'\n['/app/exe', 'one', 'two words']\n1 1 1\nTrue " +
                                 loaded.path() + "?100\n");
        std::string err = without_pids(child.err);
        EXPECT_EQ(err.rfind("Traceback (most recent call last):\n", 0), 0u) << err;
        std::string tail =
            "ValueError: boom\nFailed to execute script 'fail' due to unhandled exception!\n";
        ASSERT_GE(err.size(), tail.size()) << err;
        EXPECT_EQ(err.substr(err.size() - tail.size()), tail);
    }
}

}  // namespace
}  // namespace qnz_test
