// The run modes end to end: the real quenza-boot with an appended archive and
// the stand-in Python library, in onedir and in self-extracting mode.
//
// Scripts are the stand-in library's one-command-per-line language. A script
// that must be caught in the middle prints its pid and "ready" and then stops
// itself with SIGSTOP ("kill 19"); the test looks around, acts, and lets it go
// on with SIGCONT. Nothing waits on a clock except the generous time-outs.

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "support/archive_builder.h"
#include "support/eventually.h"

extern char **environ;

namespace {

using qnz_test::read_file;
using qnz_test::TempDir;
using qnz_test::TestArchive;
using qnz_test::TestEntry;
using qnz_test::eventually;
using qnz_test::make_entry;

const std::string PYTHON_DOUBLE = QUENZA_DOUBLES_DIR "/python/libpython_double.so";
const char *LIBRARY_NAME = "libpython3.12.so.1.0";

std::string real_path(const std::string &path) {
    char resolved[PATH_MAX];
    return realpath(path.c_str(), resolved) != nullptr ? resolved : path;
}

std::vector<std::string> entries_of(const std::string &dir) {
    std::vector<std::string> names;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d)) {
            if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
        }
        closedir(d);
    }
    return names;
}

bool exists(const std::string &path) {
    struct stat ignored {};
    return lstat(path.c_str(), &ignored) == 0;
}

std::string proc_field(pid_t pid, const std::string &file) {
    try {
        return read_file("/proc/" + std::to_string(pid) + "/" + file);
    } catch (...) {
        return "";
    }
}

// The state letter of /proc/<pid>/stat ('T' when stopped); '?' when gone.
char process_state(pid_t pid) {
    std::string stat = proc_field(pid, "stat");
    size_t paren = stat.rfind(')');
    return paren != std::string::npos && paren + 2 < stat.size() ? stat[paren + 2] : '?';
}

unsigned long long signal_mask(pid_t pid, const std::string &field) {
    std::string status = proc_field(pid, "status");
    size_t at = status.find("\n" + field + ":\t");
    return at == std::string::npos ? 0 : strtoull(status.c_str() + at + field.size() + 3, nullptr, 16);
}

// A bootloader started in the background, its standard output read line by
// line, its standard error collected in a file.
class Running {
public:
    Running(const std::string &file, const std::vector<std::string> &argv,
            const std::vector<std::string> &env_changes, const std::string &err_path)
        : err_path_(err_path) {
        std::vector<std::string> env;
        for (char **e = environ; *e; ++e) env.emplace_back(*e);
        for (const std::string &change : env_changes) {
            std::string name = change.substr(0, change.find('='));
            std::erase_if(env, [&](const std::string &v) { return v.compare(0, name.size() + 1, name + "=") == 0; });
            if (change.find('=') != std::string::npos) env.push_back(change);
        }
        std::vector<std::string> args = argv;
        std::vector<char *> c_args, c_env;
        for (std::string &a : args) c_args.push_back(a.data());
        for (std::string &e : env) c_env.push_back(e.data());
        c_args.push_back(nullptr);
        c_env.push_back(nullptr);

        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0) abort();
        pid_ = fork();
        if (pid_ == 0) {
            setpgid(0, 0);
            int null_fd = open("/dev/null", O_RDONLY);
            int err_fd = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(null_fd, 0);
            dup2(out[1], 1);
            dup2(err_fd, 2);
            execve(file.c_str(), c_args.data(), c_env.data());
            _exit(127);
        }
        close(out[1]);
        out_fd_ = out[0];
    }
    ~Running() {
        kill(-pid_, SIGKILL);
        if (!reaped_) waitpid(pid_, nullptr, 0);
        close(out_fd_);
    }

    pid_t pid() const { return pid_; }
    const std::string &out() const { return out_; }
    std::string err() const { return read_file(err_path_); }

    /// Reads standard output until it holds needle; false at its end or after
    /// a minute.
    bool read_until(const std::string &needle) {
        time_t deadline = time(nullptr) + 60;
        while (out_.find(needle) == std::string::npos) {
            if (time(nullptr) > deadline) return false;
            pollfd p{out_fd_, POLLIN, 0};
            if (poll(&p, 1, 1000) <= 0) continue;
            char buffer[4096];
            ssize_t n = read(out_fd_, buffer, sizeof buffer);
            if (n <= 0) return false;
            out_.append(buffer, static_cast<size_t>(n));
        }
        return true;
    }

    /// The value printed after "name=" on a line of its own; empty if none.
    std::string printed(const std::string &name) const {
        size_t at = out_.find(name + "=");
        while (at != std::string::npos && at != 0 && out_[at - 1] != '\n') at = out_.find(name + "=", at + 1);
        if (at == std::string::npos) return "";
        size_t start = at + name.size() + 1;
        return out_.substr(start, out_.find('\n', start) - start);
    }

    /// Waits (a minute at most, then kills) and returns the wait status; the
    /// rest of standard output is read first.
    int finish() {
        read_until("\x01never printed");
        int status = 0;
        if (!eventually([&] { return waitpid(pid_, &status, WNOHANG) == pid_; })) {
            kill(-pid_, SIGKILL);
            waitpid(pid_, &status, 0);
            ADD_FAILURE() << "killed after the time-out";
        }
        reaped_ = true;
        return status;
    }

private:
    pid_t pid_ = -1;
    int out_fd_ = -1;
    bool reaped_ = false;
    std::string out_, err_path_;
};

std::string describe(int wait_status) {
    if (WIFEXITED(wait_status)) return "exit " + std::to_string(WEXITSTATUS(wait_status));
    if (WIFSIGNALED(wait_status)) return std::string("signal ") + strsignal(WTERMSIG(wait_status));
    return "status " + std::to_string(wait_status);
}
std::string exited(int code) { return "exit " + std::to_string(code); }
std::string killed(int number) { return std::string("signal ") + strsignal(number); }

// One packaged application in a directory of its own: `app` (the bootloader
// and the archive), and a symbolic link `my-tool` to it. A self-extracting
// archive carries the library and unpacks under `tmp`; a onedir one finds the
// library beside the executable.
class RunModes : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(exists(PYTHON_DOUBLE)) << "the stand-in Python library is not built: " << PYTHON_DOUBLE;
        mkdir(tmp().c_str(), 0700);
    }

    std::string dir() const { return real_path(root_.path()); }
    std::string app() const { return dir() + "/app"; }
    std::string link() const { return dir() + "/my-tool"; }
    std::string tmp() const { return dir() + "/tmp"; }
    std::string err_file() const { return dir() + "/stderr"; }

    void package(bool self_extracting, const std::string &script, std::vector<TestEntry> extra = {}) {
        TestArchive archive;
        archive.prefix = read_file(QUENZA_BOOT_PATH);
        if (self_extracting) {
            archive.entries.push_back(make_entry("qnz-runtime-tmpdir " + tmp(), 'o'));
            archive.entries.push_back(make_entry(LIBRARY_NAME, 'b', read_file(PYTHON_DOUBLE), true));
        } else {
            qnz_test::write_file(dir() + "/" + LIBRARY_NAME, read_file(PYTHON_DOUBLE), 0755);
        }
        for (TestEntry &e : extra) archive.entries.push_back(std::move(e));
        archive.entries.push_back(make_entry("main", 's', script));
        archive.write(app(), 0755);
        unlink(link().c_str());
        ASSERT_EQ(symlink("app", link().c_str()), 0);
    }

    Running start(const std::vector<std::string> &env = {}, std::vector<std::string> argv = {}) {
        if (argv.empty()) argv = {link()};
        return Running(link(), argv, env, err_file());
    }

    /// The one extraction directory below tmp, or "" when there is not exactly one.
    std::string only_extraction_dir() const {
        std::vector<std::string> names = entries_of(tmp());
        return names.size() == 1 ? tmp() + "/" + names[0] : "";
    }

    TempDir root_;
};

// A script that shows its pid, stops until the test continues it, then
// exits with 4.
const char *STOPPING_SCRIPT = "pid\nprint ready\nkill 19\nexit 4\n";

// Waits until the application that printed pid= has stopped itself.
pid_t stopped_application(Running &run) {
    EXPECT_TRUE(run.read_until("ready\n")) << run.out() << run.err();
    pid_t app = atoi(run.printed("pid").c_str());
    EXPECT_TRUE(eventually([&] { return process_state(app) == 'T'; })) << "application " << app << " never stopped";
    return app;
}

// --- onedir ------------------------------------------------------------------

TEST_F(RunModes, OnedirRestartsInPlaceAndRunsTheApplication) {
    package(false,
            "pid\nzebpass\nargv\nenv _ZEBPASS2\nenv _QNZ_ONEDIR_MODE\nenv _QNZ_PROCNAME\n"
            "env LD_LIBRARY_PATH\nenv LD_LIBRARY_PATH_ORIG\nexit 3\n");
    Running run = start({"LD_LIBRARY_PATH=/x", "LD_LIBRARY_PATH_ORIG"}, {"argv-zero", "a b", ""});
    EXPECT_EQ(describe(run.finish()), exited(3)) << run.err();
    EXPECT_EQ(run.out(), "pid=" + std::to_string(run.pid()) + "\n_ZEBPASS=" + dir() +
                             "\nargv[0]=argv-zero\nargv[1]=a b\nargv[2]=\n"
                             "_ZEBPASS2 unset\n_QNZ_ONEDIR_MODE unset\n_QNZ_PROCNAME unset\n"
                             "LD_LIBRARY_PATH=/x\nLD_LIBRARY_PATH_ORIG unset\n")
        << "the application sees the user's own LD_LIBRARY_PATH";
    EXPECT_EQ(run.err(), "");
}

TEST_F(RunModes, OnedirProcessBearsTheNameOfTheResolvedExecutable) {
    package(false, STOPPING_SCRIPT);
    Running run = start();
    pid_t app = stopped_application(run);
    EXPECT_EQ(app, run.pid()) << "the restart must keep the process id";
    EXPECT_EQ(proc_field(app, "comm"), "app\n");
    kill(app, SIGCONT);
    EXPECT_EQ(describe(run.finish()), exited(4)) << run.err();
}

// --- both modes ----------------------------------------------------------------

TEST_F(RunModes, ExitStatusIsTheApplicationsInBothModes) {
    struct Case {
        const char *script;
        int status;
    };
    const Case cases[] = {{"print done\n", 0}, {"exit 3\n", 3}, {"raise\n", 1}, {"exit 255\n", 255}};
    for (bool self_extracting : {false, true}) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(self_extracting ? "self-extracting: " : "onedir: ") + c.script);
            package(self_extracting, c.script);
            Running run = start();
            EXPECT_EQ(describe(run.finish()), exited(c.status)) << run.err();
            EXPECT_EQ(entries_of(tmp()), std::vector<std::string>{}) << "extraction directory left behind";
        }
    }
}

// --- self-extracting -----------------------------------------------------------

TEST_F(RunModes, SelfExtractingChildRunsFromTheDirectoryThatIsRemovedAfterwards) {
    package(true,
            "pid\nzebpass\nargv\nenv _ZEBPASS2\nenv _QNZ_PROCNAME\nenv _QNZ_ONEDIR_MODE\n"
            "env LD_LIBRARY_PATH\nenv LISTEN_PID\nprint ready\nkill 19\nexit 0\n");
    Running run = start({"LD_LIBRARY_PATH", "LISTEN_PID=77"}, {"argv-zero", "x"});
    pid_t app = stopped_application(run);
    std::string extraction_dir = only_extraction_dir();
    ASSERT_NE(extraction_dir, "") << "expected one extraction directory under " << tmp();
    EXPECT_TRUE(exists(extraction_dir + "/" + LIBRARY_NAME));
    EXPECT_NE(app, run.pid());
    EXPECT_EQ(proc_field(app, "comm"), "my-tool\n") << "the child bears its parent's name";
    kill(app, SIGCONT);
    EXPECT_EQ(describe(run.finish()), exited(0)) << run.err();

    EXPECT_EQ(run.printed("_ZEBPASS"), extraction_dir);
    EXPECT_NE(run.out().find("LD_LIBRARY_PATH unset\n"), std::string::npos)
        << "the application sees the user's own LD_LIBRARY_PATH\n" << run.out();
    EXPECT_EQ(run.printed("LISTEN_PID"), std::to_string(app));
    EXPECT_EQ(run.printed("argv[0]"), "argv-zero");
    EXPECT_EQ(run.printed("argv[1]"), "x");
    for (const char *marker : {"_ZEBPASS2", "_QNZ_PROCNAME", "_QNZ_ONEDIR_MODE"})
        EXPECT_NE(run.out().find(std::string(marker) + " unset\n"), std::string::npos) << marker;
    EXPECT_FALSE(exists(extraction_dir));
    EXPECT_EQ(run.err(), "");
}

TEST_F(RunModes, SelfExtractingParentRelaysOrIgnoresSignalsAndEndsLikeTheChild) {
    struct Case {
        const char *what;
        bool ignore_option;
        std::vector<int> to_parent;
        int to_application;  // 0: none
        std::string ends;
    };
    const Case cases[] = {
        {"no signal", false, {}, 0, exited(4)},
        {"SIGTERM to the parent is relayed", false, {SIGTERM}, 0, killed(SIGTERM)},
        {"SIGINT to the parent is relayed", false, {SIGINT}, 0, killed(SIGINT)},
        {"ignored SIGINT and SIGTERM", true, {SIGINT, SIGTERM}, 0, exited(4)},
        {"application killed", false, {}, SIGKILL, killed(SIGKILL)},
        {"application killed, ignoring", true, {SIGTERM}, SIGKILL, killed(SIGKILL)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<TestEntry> extra;
        if (c.ignore_option) extra.push_back(make_entry("qnz-bootloader-ignore-signals", 'o'));
        package(true, STOPPING_SCRIPT, std::move(extra));
        Running run = start();
        pid_t app = stopped_application(run);
        pid_t parent = run.pid();
        // The parent installs its handlers right after forking; SIGTERM is
        // the highest number used here.
        ASSERT_TRUE(eventually([&] { return (signal_mask(parent, "SigCgt") >> (SIGTERM - 1) & 1) != 0; }));
        for (int number : c.to_parent) kill(parent, number);
        EXPECT_TRUE(eventually([&] {
            return signal_mask(parent, "ShdPnd") == 0 && signal_mask(parent, "SigPnd") == 0;
        }));
        // The parent relays from its handler, which may run a while after it
        // took the signal; a stopped application keeps what reached it pending.
        if (!c.ignore_option) {
            for (int number : c.to_parent)
                EXPECT_TRUE(eventually([&] { return (signal_mask(app, "ShdPnd") >> (number - 1) & 1) != 0; }))
                    << strsignal(number) << " never reached the application";
        }
        if (c.to_application != 0) kill(app, c.to_application);
        kill(app, SIGCONT);
        EXPECT_EQ(describe(run.finish()), c.ends) << run.err();
        EXPECT_EQ(entries_of(tmp()), std::vector<std::string>{}) << "extraction directory left behind";
        EXPECT_EQ(process_state(app), '?') << "application still running";
    }
}

TEST_F(RunModes, OnedirMarkerFromTheUsersEnvironmentReachesTheChild) {
    // The first process leaves a stray _QNZ_ONEDIR_MODE alone; the child then
    // takes the onedir path and makes a directory of its own besides the one
    // it runs from, which it removes again.
    for (bool marker : {false, true}) {
        SCOPED_TRACE(marker ? "with _QNZ_ONEDIR_MODE=1" : "without");
        // Ends normally: an application that exits the process itself leaves
        // no chance to clean up.
        package(true, "zebpass\nenv _QNZ_ONEDIR_MODE\npid\nprint ready\nkill 19\nprint done\n");
        Running run = start({marker ? "_QNZ_ONEDIR_MODE=1" : "_QNZ_ONEDIR_MODE"});
        pid_t app = stopped_application(run);
        EXPECT_EQ(entries_of(tmp()).size(), marker ? 2u : 1u);
        kill(app, SIGCONT);
        EXPECT_EQ(describe(run.finish()), exited(0)) << run.err();
        EXPECT_EQ(run.printed("_ZEBPASS").rfind(tmp() + "/_ZEB", 0), 0u) << run.out();
        EXPECT_NE(run.out().find("_QNZ_ONEDIR_MODE unset\n"), std::string::npos);
        EXPECT_EQ(entries_of(tmp()), std::vector<std::string>{});
    }
}

TEST_F(RunModes, PassedDirectoryDecidesWhereTheApplicationRuns) {
    // A process that finds _ZEBPASS2 runs as a child: from home_dir when the
    // value is home_dir, without unpacking; a value too long for a path buffer
    // ends it with -1 before the Python library is even loaded.
    struct Case {
        std::string passed;
        std::string ends;
        std::string zebpass;  // "" when the application did not run
        bool library_loaded;
        bool silent;
    };
    package(true, "zebpass\nexit 0\n");
    qnz_test::write_file(dir() + "/" + LIBRARY_NAME, read_file(PYTHON_DOUBLE), 0755);
    const Case cases[] = {
        {dir(), exited(0), dir(), true, true},
        // 4095 characters fit: the library is looked for there, and is missing.
        {"/" + std::string(4094, 'a'), exited(255), "", false, false},
        {"/" + std::string(4095, 'a'), exited(255), "", false, true},
        {"/" + std::string(5000, 'a'), exited(255), "", false, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.passed.substr(0, 40) + "... (" + std::to_string(c.passed.size()) + " characters)");
        std::string log = dir() + "/double.log";
        unlink(log.c_str());
        Running run = start({"_ZEBPASS2=" + c.passed, "QNZ_DOUBLE_LOG=" + log});
        EXPECT_EQ(describe(run.finish()), c.ends) << run.err();
        EXPECT_EQ(run.printed("_ZEBPASS"), c.zebpass);
        EXPECT_EQ(exists(log), c.library_loaded);
        EXPECT_EQ(run.err().empty(), c.silent) << run.err();
        EXPECT_EQ(entries_of(tmp()), std::vector<std::string>{}) << "a child must not unpack";
    }
}

TEST_F(RunModes, FailedUnpackingEndsWithMinusOneAndKeepsTheDirectory) {
    package(true, "print not reached\n",
            {make_entry("no-such-app:some-file", 'd')});
    Running run = start();
    EXPECT_EQ(describe(run.finish()), exited(255));
    EXPECT_EQ(run.out(), "");
    EXPECT_NE(run.err().find("Referenced dependency archive no-such-app not found.\n"), std::string::npos)
        << run.err();
    EXPECT_EQ(entries_of(tmp()).size(), 1u);
}

}  // namespace
