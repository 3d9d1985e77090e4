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
#include <sys/mount.h>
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
#include "support/parent_markers.h"

extern char **environ;

namespace {

using qnz_test::eventually;
using qnz_test::exists;
using qnz_test::make_entry;
using qnz_test::read_file;
using qnz_test::TempDir;
using qnz_test::TestArchive;
using qnz_test::TestEntry;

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
            if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
                names.push_back(e->d_name);
        }
        closedir(d);
    }
    return names;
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
    return at == std::string::npos ? 0
                                   : strtoull(status.c_str() + at + field.size() + 3, nullptr, 16);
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
            std::erase_if(env, [&](const std::string &v) {
                return v.compare(0, name.size() + 1, name + "=") == 0;
            });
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
        // "_QNZ_PASS_PID=self" stands for the started process's own pid, as
        // a onedir process sets it before its restart.
        std::string own_pid_entry;
        pid_ = fork();
        if (pid_ == 0) {
            for (char *&entry : c_env) {
                if (entry != nullptr && strcmp(entry, "_QNZ_PASS_PID=self") == 0) {
                    own_pid_entry = "_QNZ_PASS_PID=" + std::to_string(getpid());
                    entry = own_pid_entry.data();
                }
            }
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
        while (at != std::string::npos && at != 0 && out_[at - 1] != '\n')
            at = out_.find(name + "=", at + 1);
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
        ASSERT_TRUE(exists(PYTHON_DOUBLE))
            << "the stand-in Python library is not built: " << PYTHON_DOUBLE;
        mkdir(tmp().c_str(), 0700);
    }

    std::string dir() const { return real_path(root_.path()); }
    std::string app() const { return dir() + "/app"; }
    std::string link() const { return dir() + "/my-tool"; }
    std::string tmp() const { return dir() + "/tmp"; }
    std::string err_file() const { return dir() + "/stderr"; }

    void package(bool self_extracting, const std::string &script,
                 std::vector<TestEntry> extra = {}) {
        TestArchive archive;
        archive.prefix = read_file(QUENZA_BOOT_PATH);
        if (self_extracting) {
            archive.entries.push_back(make_entry("qnz-runtime-tmpdir " + tmp(), 'o'));
            archive.entries.push_back(
                make_entry(LIBRARY_NAME, 'b', read_file(PYTHON_DOUBLE), true));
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
    EXPECT_TRUE(eventually([&] { return process_state(app) == 'T'; }))
        << "application " << app << " never stopped";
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
    const Case cases[] = {
        {"print done\n", 0}, {"exit 3\n", 3}, {"raise\n", 1}, {"exit 255\n", 255}};
    for (bool self_extracting : {false, true}) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(self_extracting ? "self-extracting: " : "onedir: ") +
                         c.script);
            package(self_extracting, c.script);
            Running run = start();
            EXPECT_EQ(describe(run.finish()), exited(c.status)) << run.err();
            EXPECT_EQ(entries_of(tmp()), std::vector<std::string>{})
                << "extraction directory left behind";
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
        << "the application sees the user's own LD_LIBRARY_PATH\n"
        << run.out();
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
        ASSERT_TRUE(
            eventually([&] { return (signal_mask(parent, "SigCgt") >> (SIGTERM - 1) & 1) != 0; }));
        for (int number : c.to_parent) kill(parent, number);
        EXPECT_TRUE(eventually([&] {
            return signal_mask(parent, "ShdPnd") == 0 && signal_mask(parent, "SigPnd") == 0;
        }));
        // The parent relays from its handler, which may run a while after it
        // took the signal; a stopped application keeps what reached it pending.
        if (!c.ignore_option) {
            for (int number : c.to_parent)
                EXPECT_TRUE(eventually([&] {
                    return (signal_mask(app, "ShdPnd") >> (number - 1) & 1) != 0;
                })) << strsignal(number)
                    << " never reached the application";
        }
        if (c.to_application != 0) kill(app, c.to_application);
        kill(app, SIGCONT);
        EXPECT_EQ(describe(run.finish()), c.ends) << run.err();
        EXPECT_EQ(entries_of(tmp()), std::vector<std::string>{})
            << "extraction directory left behind";
        EXPECT_EQ(process_state(app), '?') << "application still running";
    }
}

TEST_F(RunModes, AStrayOnedirMarkerFromTheUsersEnvironmentDoesNotSteerTheChild) {
    // The first process leaves a stray _QNZ_ONEDIR_MODE alone; its child is
    // recognised by the markers its parent set, runs from the one directory
    // its parent made, and removes the stray marker.
    for (bool marker : {false, true}) {
        SCOPED_TRACE(marker ? "with _QNZ_ONEDIR_MODE=1" : "without");
        package(true, "zebpass\nenv _QNZ_ONEDIR_MODE\npid\nprint ready\nkill 19\nprint done\n");
        Running run = start({marker ? "_QNZ_ONEDIR_MODE=1" : "_QNZ_ONEDIR_MODE"});
        pid_t app = stopped_application(run);
        EXPECT_EQ(entries_of(tmp()).size(), 1u);
        kill(app, SIGCONT);
        EXPECT_EQ(describe(run.finish()), exited(0)) << run.err();
        EXPECT_EQ(run.printed("_ZEBPASS").rfind(tmp() + "/_ZEB", 0), 0u) << run.out();
        EXPECT_NE(run.out().find("_QNZ_ONEDIR_MODE unset\n"), std::string::npos);
        EXPECT_EQ(entries_of(tmp()), std::vector<std::string>{});
    }
}

TEST_F(RunModes, MarkersAreTakenOnlyFromTheParentOrFromTheRestartedProcessItself) {
    // The test starts the bootloader, so it can stand in for a one-file
    // parent (its pid, a private directory with the key file) or, setting
    // the pid after fork, for the process before a onedir restart. Anything
    // else in the environment is refused before a library is loaded.
    const std::string key = qnz_test::TEST_PASS_KEY;
    const std::string other_key = "ffffffffffffffffffffffffffffffff";
    const std::string parent = std::to_string(getpid());
    struct Case {
        const char *what;
        std::function<std::vector<std::string>()> environment;
        std::string reason;    // empty: runs from the passed directory
        bool one_file = true;  // the archive needs extraction
    };
    auto passed = [&] { return dir() + "/passed"; };
    auto with_key_file = [&](const std::string &stored, mode_t mode) {
        std::vector<std::string> env = qnz_test::parent_markers(passed(), stored);
        chmod(passed().c_str(), mode);
        env[2] = "_QNZ_PASS_KEY=" + key;
        return env;
    };
    const Case cases[] = {
        {"the parent's markers", [&] { return with_key_file(key, 0700); }, ""},
        {"_ZEBPASS2 alone", [&] { return std::vector<std::string>{"_ZEBPASS2=" + passed()}; },
         "they were set neither by this process nor by its parent"},
        {"another pid",
         [&] {
             return std::vector<std::string>{"_ZEBPASS2=" + passed(), "_QNZ_PASS_PID=1",
                                             "_QNZ_PASS_KEY=" + key};
         },
         "they were set neither by this process nor by its parent"},
        {"no key",
         [&] {
             return std::vector<std::string>{"_ZEBPASS2=" + passed(), "_QNZ_PASS_PID=" + parent};
         },
         "no key came with them"},
        {"a key that is not the directory's", [&] { return with_key_file(other_key, 0700); },
         "the directory does not hold their key"},
        {"a directory others may enter", [&] { return with_key_file(key, 0711); },
         "the directory is open to other users"},
        {"another user's directory",
         [&] {
             std::vector<std::string> env = with_key_file(key, 0700);
             if (lchown(passed().c_str(), 65534, 65534) != 0) ADD_FAILURE() << "needs root";
             return env;
         },
         "the directory does not belong to this user"},
        {"a link to the directory",
         [&] {
             std::vector<std::string> env = with_key_file(key, 0700);
             rename(passed().c_str(), (passed() + "-real").c_str());
             symlink((passed() + "-real").c_str(), passed().c_str());
             return env;
         },
         "the directory cannot be opened"},
        {"a onedir restart from another directory",
         [&] {
             return std::vector<std::string>{"_ZEBPASS2=" + passed(), "_QNZ_ONEDIR_MODE=1",
                                             "_QNZ_PASS_PID=self"};
         },
         "a restart runs from its own home directory only", false},
        {"a onedir restart from its home directory",
         [&] {
             return std::vector<std::string>{"_ZEBPASS2=" + dir(), "_QNZ_ONEDIR_MODE=1",
                                             "_QNZ_PASS_PID=self"};
         },
         "", false},
        // A one-file executable copied beside a library of somebody else's,
        // started as if it were a onedir folder restarting.
        {"a onedir restart's markers at a one-file executable",
         [&] {
             return std::vector<std::string>{"_ZEBPASS2=" + dir(), "_QNZ_ONEDIR_MODE=1",
                                             "_QNZ_PASS_PID=self"};
         },
         "a one-file executable takes no onedir restart"},
        {"the parent's markers at a onedir executable", [&] { return with_key_file(key, 0700); },
         "a onedir executable is never a one-file child", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        package(c.one_file, "zebpass\nexit 0\n");
        system(("rm -rf '" + passed() + "' '" + passed() + "-real'").c_str());
        std::vector<std::string> env = c.environment();
        if (exists(passed()))
            qnz_test::write_file(passed() + "/" + LIBRARY_NAME, read_file(PYTHON_DOUBLE), 0755);
        std::string log = dir() + "/double.log";
        unlink(log.c_str());
        env.push_back("QNZ_DOUBLE_LOG=" + log);
        Running run = start(env);
        int status = run.finish();
        if (c.reason.empty()) {
            EXPECT_EQ(describe(status), exited(0)) << run.err();
            EXPECT_NE(run.printed("_ZEBPASS"), "");
            continue;
        }
        EXPECT_EQ(describe(status), exited(255));
        EXPECT_EQ(run.out(), "");
        EXPECT_FALSE(exists(log)) << "no library may be loaded";
        std::string shown = env[0].substr(std::string("_ZEBPASS2=").size());
        EXPECT_NE(run.err().find("LOADER: refusing the markers of another process (_ZEBPASS2=" +
                                 shown + "): " + c.reason + "!\n"),
                  std::string::npos)
            << run.err();
        EXPECT_EQ(entries_of(tmp()), std::vector<std::string>{}) << "nothing is unpacked";
    }
}

// Even with its parent's markers, a child runs from a directory only when no
// other user can change the directories above it: the names it opens later
// (the library, the standard library, extension modules) must keep meaning
// what its parent wrote.
TEST_F(RunModes, ChildRefusesADirectoryUnderOneAnotherUserCouldChange) {
    package(true, "zebpass\nexit 0\n");
    std::string open_parent = dir() + "/open";
    mkdir(open_parent.c_str(), 0777);
    chmod(open_parent.c_str(), 0777);
    struct Case {
        std::string passed;
        bool runs;
    };
    const Case cases[] = {{dir() + "/private", true}, {open_parent + "/private", false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.passed);
        std::vector<std::string> env = qnz_test::parent_markers(c.passed);
        qnz_test::write_file(c.passed + "/" + LIBRARY_NAME, read_file(PYTHON_DOUBLE), 0755);
        Running run = start(env);
        EXPECT_EQ(describe(run.finish()), c.runs ? exited(0) : exited(255)) << run.err();
        EXPECT_EQ(run.printed("_ZEBPASS"), c.runs ? c.passed : "");
        if (!c.runs) {
            EXPECT_NE(run.err().find("LOADER: refusing to run from " + c.passed + ": " +
                                     open_parent + " is writable by other users and not sticky\n"),
                      std::string::npos)
                << run.err();
        }
    }
}

TEST_F(RunModes, FailedUnpackingEndsWithMinusOneAndRemovesTheDirectory) {
    package(true, "print not reached\n", {make_entry("no-such-app:some-file", 'd')});
    Running run = start();
    EXPECT_EQ(describe(run.finish()), exited(255));
    EXPECT_EQ(run.out(), "");
    EXPECT_NE(run.err().find("Referenced dependency archive no-such-app not found.\n"),
              std::string::npos)
        << run.err();
    EXPECT_EQ(entries_of(tmp()), std::vector<std::string>{});
}

// A full disk fails the start and leaves nothing, so the next start, with
// room enough, works. The base is a tmpfs with room for the library (whose
// size depends on the build) and 1 MiB more.
TEST_F(RunModes, FullDiskLeavesNothingBehind) {
    std::size_t room = read_file(PYTHON_DOUBLE).size() + 1024 * 1024;
    std::string options = "size=" + std::to_string(room) + ",mode=0700";
    if (mount("tmpfs", tmp().c_str(), "tmpfs", 0, options.c_str()) != 0)
        GTEST_SKIP() << "cannot mount a tmpfs here: " << strerror(errno);
    struct Unmount {
        std::string path;
        ~Unmount() { umount2(path.c_str(), MNT_DETACH); }
    } unmount{tmp()};
    for (bool fits : {false, true}) {
        SCOPED_TRACE(fits ? "small enough" : "too big");
        std::vector<TestEntry> extra;
        extra.push_back(make_entry("data/big", 'x', std::string(fits ? 1000 : room, 'q')));
        package(true, "print ran\nexit 0\n", std::move(extra));
        Running run = start();
        EXPECT_EQ(describe(run.finish()), fits ? exited(0) : exited(255)) << run.err();
        if (!fits) {
            EXPECT_NE(run.err().find("No space left on device"), std::string::npos) << run.err();
        }
        EXPECT_EQ(entries_of(tmp()), std::vector<std::string>{});
    }
}

// SIGTERM, SIGINT or SIGHUP while the parent unpacks: the directory goes and
// the parent ends by that signal. Many small files make unpacking last; the
// parent is stopped in the middle, which is when no child exists yet.
TEST_F(RunModes, SignalDuringUnpackingRemovesTheDirectory) {
    std::vector<TestEntry> many;
    for (int i = 0; i < 4000; ++i)
        many.push_back(
            make_entry("pkg" + std::to_string(i % 40) + "/m" + std::to_string(i), 'x', "data"));
    for (int number : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(strsignal(number));
        package(true, "print ran\nexit 0\n", many);
        bool caught = false;
        for (int attempt = 0; attempt < 20 && !caught; ++attempt) {
            Running run = start();
            // Stopped as soon as its directory holds something; a child in
            // /proc means unpacking was already over, and the run is tried
            // again.
            eventually([&] {
                return entries_of(tmp()).size() == 1 &&
                       entries_of(only_extraction_dir()).size() > 1;
            });
            kill(run.pid(), SIGSTOP);
            std::string children =
                proc_field(run.pid(), "task/" + std::to_string(run.pid()) + "/children");
            if (!children.empty() || only_extraction_dir().empty()) {
                kill(run.pid(), SIGCONT);
                run.finish();
                continue;
            }
            caught = true;
            kill(run.pid(), number);
            kill(run.pid(), SIGCONT);
            EXPECT_EQ(describe(run.finish()), killed(number)) << run.err();
            EXPECT_EQ(run.out(), "");
        }
        EXPECT_TRUE(caught) << "never stopped the parent while it unpacked";
        EXPECT_EQ(entries_of(tmp()), std::vector<std::string>{});
    }
}

// A parent killed outright takes its child along, and leaves its directory,
// whose lock is free from then on: the next start of any application with
// the same base removes it, while a live run's directory stays.
TEST_F(RunModes, KilledParentsChildEndsAndItsDirectoryGoesAtTheNextStart) {
    package(true, STOPPING_SCRIPT);
    Running live = start();
    pid_t live_app = stopped_application(live);
    std::string live_dir = only_extraction_dir();
    ASSERT_NE(live_dir, "");
    {
        Running doomed = start();
        pid_t app = stopped_application(doomed);
        kill(doomed.pid(), SIGKILL);
        EXPECT_TRUE(eventually([&] {
            char state = process_state(app);
            return state == '?' || state == 'Z';
        })) << "the child outlived its parent";
        EXPECT_EQ(entries_of(tmp()).size(), 2u) << "nothing removed the killed run's directory";
    }
    package(true, "print other application\nexit 0\n");
    Running next = start();
    EXPECT_EQ(describe(next.finish()), exited(0)) << next.err();
    EXPECT_EQ(entries_of(tmp()), std::vector<std::string>{live_dir.substr(tmp().size() + 1)})
        << "the stale directory went, the live one stayed";
    kill(live_app, SIGCONT);
    EXPECT_EQ(describe(live.finish()), exited(4)) << live.err();
    EXPECT_EQ(entries_of(tmp()), std::vector<std::string>{});
}

}  // namespace
