// The real bootloader started as a user would start it: which archive it
// attaches, what it refuses, and what it leaves in the environment.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "support/archive_builder.h"
#include "support/parent_markers.h"
#include "support/pids.h"

namespace {

using qnz_test::make_entry;
using qnz_test::RunResult;
using qnz_test::TempDir;
using qnz_test::TestArchive;
using qnz_test::TestEntry;

const char *const LOADER = "/lib64/ld-linux-x86-64.so.2";
const std::string PYTHON_DOUBLE = std::string(QUENZA_DOUBLES_DIR) + "/python/libpython_double.so";

const std::string &boot_image() {
    static const std::string image = qnz_test::read_file(QUENZA_BOOT_PATH);
    return image;
}

std::string real_path(const std::string &path) {
    char resolved[PATH_MAX];
    return realpath(path.c_str(), resolved) ? resolved : path;
}

// A onedir archive (nothing to unpack) whose files would lie in
// contents_dir; its interpreter library is missing, which shows where the
// bootloader looked for it.
TestArchive onedir_archive(const std::string &contents_dir = "") {
    TestArchive a;
    a.python_library_name = "libmissing.so";
    a.entries = {make_entry("main", 's', "print never runs")};
    if (!contents_dir.empty())
        a.entries.push_back(make_entry("qnz-contents-directory " + contents_dir, 'o'));
    return a;
}

// The bootloader alone, optionally marked as accepting a side file.
void install_bare(const std::string &path, bool side_load_allowed) {
    std::string bytes = boot_image();
    if (side_load_allowed) bytes += std::string(100, '\0') + qnz_test::side_load_signature();
    qnz_test::write_file(path, bytes, 0755);
}

void install_with_archive(const std::string &path, TestArchive archive) {
    archive.prefix = boot_image();
    archive.write(path, 0755);
}

// A start the entry refused: exactly these messages and status 255.
void expect_refused(const RunResult &r, const std::string &messages) {
    EXPECT_EQ(qnz_test::without_pids(r.err, "[pid] "), messages);
    EXPECT_EQ(r.exit_code(), 255);
    EXPECT_EQ(r.out, "");
}

std::string cannot_open(const std::string &executable) {
    return "[pid] Cannot open Quenza archive from executable (" + executable +
           ") or external archive (" + executable + ".pkg)\n";
}

// A start the entry let through with the application's home in home_dir:
// the run then ends either quietly or because the interpreter library named
// in the archive is not in home_dir.
void expect_started_from(const RunResult &r, const std::string &home_dir) {
    for (const char *entry_message : {"Cannot open Quenza archive", "Cannot side-load",
                                      "Malformed archive", "failed to set linux process name"})
        EXPECT_EQ(r.err.find(entry_message), std::string::npos) << r.err;
    bool quiet = r.exit_code() == 0 && r.err.empty() && r.out.empty();
    bool library_looked_up = r.err.find("Error loading Python lib '" + home_dir +
                                        "/libmissing.so'") != std::string::npos;
    EXPECT_TRUE(quiet || library_looked_up)
        << "expected home " << home_dir << "; status " << r.wait_status << ", stderr: " << r.err;
}

class EntryTest : public testing::Test {
   protected:
    void SetUp() override { root = real_path(dir.path()); }
    std::string at(const std::string &relative) const { return root + "/" + relative; }
    void make_dir(const std::string &relative) const { mkdir(at(relative).c_str(), 0755); }
    TempDir dir;
    std::string root;  // the temporary directory with its links resolved
};

TEST_F(EntryTest, NoArchiveAnywhereNamesBothPlaces) {
    install_bare(at("app"), true);
    expect_refused(qnz_test::run_program(at("app"), {"app"}), cannot_open(at("app")));
    // Even without any argument vector at all.
    expect_refused(qnz_test::run_program(at("app"), {}), cannot_open(at("app")));
}

TEST_F(EntryTest, MalformedArchiveIsRefusedAndNamed) {
    TestArchive a = onedir_archive();
    a.entries[0].entry_length = 0;
    install_with_archive(at("app"), a);
    expect_refused(qnz_test::run_program(at("app"), {"app"}),
                   "[pid] Malformed archive in " + at("app") +
                       ": TOC entry length out of range!\n" + cannot_open(at("app")));
}

TEST_F(EntryTest, SideFileNeedsTheSignatureUnlessAParentStartedUs) {
    onedir_archive("side-contents").write(at("app.pkg"));
    const std::string refused =
        "[pid] Cannot side-load external archive " + at("app.pkg") + " (code 1)!\n";

    install_bare(at("app"), false);
    expect_refused(qnz_test::run_program(at("app"), {"app"}), refused);
    // An empty _ZEBPASS2 is no parent.
    expect_refused(qnz_test::run_program(at("app"), {"app"}, {"_ZEBPASS2="}), refused);
    // A one-file child its bootloader parent started skips the guard and runs
    // from the passed directory; a _ZEBPASS2 from anybody else lets nothing
    // through.
    TestArchive one_file = onedir_archive();
    one_file.entries.push_back(make_entry("data.txt", 'x', "unpacked by the parent"));
    one_file.write(at("app.pkg"));
    expect_started_from(
        qnz_test::run_program(at("app"), {"app"}, qnz_test::parent_markers(at("passed"))),
        at("passed"));
    expect_refused(
        qnz_test::run_program(at("app"), {"app"}, {"_ZEBPASS2=" + at("passed")}),
        "[pid] LOADER: refusing the markers of another process (_ZEBPASS2=" + at("passed") +
            "): they were set neither by this process nor by its parent!\n");

    onedir_archive("side-contents").write(at("app.pkg"));
    install_bare(at("app"), true);
    expect_started_from(qnz_test::run_program(at("app"), {"app"}), at("side-contents"));
}

TEST_F(EntryTest, SideFileThatIsAFifoIsNoArchive) {
    install_bare(at("app"), true);
    ASSERT_EQ(mkfifo(at("app.pkg").c_str(), 0600), 0);
    // Nobody ever writes to it: reading it must not wait for a writer.
    expect_refused(qnz_test::run_program(at("app"), {"app"}), cannot_open(at("app")));
}

TEST_F(EntryTest, ArchiveInTheExecutableWinsOverASideFile) {
    install_with_archive(at("app"), onedir_archive("exe-contents"));
    onedir_archive("side-contents").write(at("app.pkg"));
    expect_started_from(qnz_test::run_program(at("app"), {"app"}), at("exe-contents"));
}

TEST_F(EntryTest, SymbolicLinkIsFollowedToTheRealExecutable) {
    make_dir("real");
    make_dir("links");
    install_bare(at("real/app"), true);
    ASSERT_EQ(symlink("../real/app", at("links/run").c_str()), 0);
    expect_refused(qnz_test::run_program(at("links/run"), {"run"}), cannot_open(at("real/app")));

    // The side file beside the link is not the one taken.
    onedir_archive("beside-link").write(at("links/run.pkg"));
    onedir_archive("beside-target").write(at("real/app.pkg"));
    expect_started_from(qnz_test::run_program(at("links/run"), {"run"}), at("real/beside-target"));
}

TEST_F(EntryTest, StartedThroughTheDynamicLoaderUsesArgv0) {
    install_bare(at("app"), true);
    expect_refused(qnz_test::run_program_in(root, LOADER, {LOADER, "./app"}),
                   cannot_open(at("app")));

    // A bare argv[0] is looked up in PATH: empty entries are skipped and the
    // first existing file wins, executable or not.
    make_dir("first");
    qnz_test::write_file(at("first/app"), "not a program", 0644);
    const std::vector<std::string> loader_argv = {LOADER, "--argv0", "app", at("app")};
    expect_refused(qnz_test::run_program_in(root, LOADER, loader_argv, {"PATH=::" + root + "::"}),
                   cannot_open(at("app")));
    expect_refused(qnz_test::run_program_in(root, LOADER, loader_argv,
                                            {"PATH=::" + at("first") + "::" + root}),
                   cannot_open(at("first/app")));

    install_with_archive(at("app"), onedir_archive());
    expect_started_from(qnz_test::run_program_in(root, LOADER, {LOADER, "./app"}), root);
}

// Runs ./app inside the directory open at directory_fd (its path may be too
// long for any call that takes a path) and collects standard error.
RunResult run_here(int directory_fd) {
    int err[2];
    if (pipe(err) != 0) return {};
    pid_t pid = fork();
    if (pid == 0) {
        dup2(err[1], 2);
        if (fchdir(directory_fd) != 0) _exit(126);
        char name[] = "./app";
        char *argv[] = {name, nullptr};
        execv(name, argv);
        _exit(127);
    }
    close(err[1]);
    RunResult r;
    char buffer[4096];
    for (ssize_t n; (n = read(err[0], buffer, sizeof buffer)) > 0;) r.err.append(buffer, n);
    close(err[0]);
    waitpid(pid, &r.wait_status, 0);
    return r;
}

TEST_F(EntryTest, AWorkingDirectoryDeeperThanAPathIsNamedAsTheCause) {
    // /proc/self/exe cannot give a path that long, and argv[0] is relative
    // to a directory that realpath cannot resolve.
    int fd = open(root.c_str(), O_RDONLY | O_DIRECTORY);
    std::string component(200, 'd');
    for (int level = 0; level < 25; ++level) {
        ASSERT_EQ(mkdirat(fd, component.c_str(), 0755), 0);
        int next = openat(fd, component.c_str(), O_RDONLY | O_DIRECTORY);
        close(fd);
        fd = next;
        ASSERT_GE(fd, 0);
    }
    TestArchive a = onedir_archive();
    a.prefix = boot_image();
    std::string bytes = a.bytes();
    int app = openat(fd, "app", O_WRONLY | O_CREAT | O_TRUNC, 0755);
    ASSERT_GE(app, 0);
    ASSERT_EQ(write(app, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    close(app);
    RunResult r = run_here(fd);
    close(fd);
    // The sanitizer build warns first that it cannot read its own name either.
    const std::string message =
        "[pid] Cannot work out the path of the executable (started as ./app): "
        "File name too long\n";
    std::string err = qnz_test::without_pids(r.err, "[pid] ");
    EXPECT_EQ(err.substr(err.size() >= message.size() ? err.size() - message.size() : 0), message)
        << err;
    EXPECT_EQ(r.exit_code(), 255);
}

// The markers as the application sees them, through the stand-in interpreter.
class MarkerVisibilityTest : public EntryTest {
   protected:
    void SetUp() override {
        EntryTest::SetUp();
        if (access(PYTHON_DOUBLE.c_str(), R_OK) != 0) GTEST_SKIP() << "no " << PYTHON_DOUBLE;
        qnz_test::write_file(at("libpython_double.so"), qnz_test::read_file(PYTHON_DOUBLE), 0755);
        // Where a parent would have unpacked the application.
        mkdir(at("passed").c_str(), 0700);
        qnz_test::write_file(at("passed/libpython_double.so"), qnz_test::read_file(PYTHON_DOUBLE),
                             0755);
        // A one-file archive, as a parent's markers are for a one-file child.
        TestArchive a;
        a.python_library_name = "libpython_double.so";
        a.entries = {make_entry("libpython_double.so", 'b', qnz_test::read_file(PYTHON_DOUBLE)),
                     make_entry("main", 's',
                                "env _ZEBPASS2\nenv _QNZ_ONEDIR_MODE\nenv _QNZ_PROCNAME\n"
                                "env _QNZ_PASS_PID\nenv _QNZ_PASS_KEY\n")};
        install_with_archive(at("app"), a);
    }
    std::string markers_seen(const std::vector<std::string> &env) {
        RunResult r = qnz_test::run_program(at("app"), {"app"}, env);
        EXPECT_EQ(r.exit_code(), 0) << r.err;
        return r.out;
    }
};

TEST_F(MarkerVisibilityTest, RemovedBeforeTheApplicationRuns) {
    const std::string none =
        "_ZEBPASS2 unset\n_QNZ_ONEDIR_MODE unset\n_QNZ_PROCNAME unset\n"
        "_QNZ_PASS_PID unset\n_QNZ_PASS_KEY unset\n";
    EXPECT_EQ(markers_seen({"_QNZ_PROCNAME=inherited", "_ZEBPASS2=", "_QNZ_PASS_PID=1"}), none);
    // Handed a directory by its parent, with each form of the onedir marker
    // (from the user's environment: this parent is no onedir restart).
    for (const char *mode : {"1", "0", "11", "1 "}) {
        std::vector<std::string> env = qnz_test::parent_markers(at("passed"));
        env.push_back(std::string("_QNZ_ONEDIR_MODE=") + mode);
        EXPECT_EQ(markers_seen(env), none) << "mode '" << mode << "'";
        EXPECT_NE(access(qnz_test::pass_key_path(at("passed")).c_str(), F_OK), 0)
            << "the key file is gone";
    }
    // Only an empty onedir marker is left where it was.
    std::vector<std::string> env = qnz_test::parent_markers(at("passed"));
    env.push_back("_QNZ_ONEDIR_MODE=");
    EXPECT_EQ(markers_seen(env),
              "_ZEBPASS2 unset\n_QNZ_ONEDIR_MODE=\n_QNZ_PROCNAME unset\n"
              "_QNZ_PASS_PID unset\n_QNZ_PASS_KEY unset\n");
}

}  // namespace
