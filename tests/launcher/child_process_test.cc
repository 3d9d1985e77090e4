// Re-executing and supervising a child: the library search path, the copied
// command line, exit statuses, signal relaying and re-raising, LISTEN_PID.
//
// Signal dispositions and child_signal are process-wide, so every case that
// spawns runs in a forked test process of its own and reports what it saw
// through a pipe. Synchronisation is by files and a FIFO, never by sleeping.

#include "launcher/child_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "launcher/library_path.h"
#include "support/archive_builder.h"
#include "support/pids.h"
#include "support/run_in_child.h"
#include "support/scoped_env.h"

namespace {

using qnz_test::ChildResult;
using qnz_test::read_file;
using qnz_test::TempDir;
using qnz_test::write_file;

// --- Running a case in a process of its own --------------------------------

// Runs body in a forked process (support/run_in_child.h); body appends to the
// report (the child's standard output) with `say`, and what it said is kept
// even when it then ends the process by a signal.
ChildResult run_isolated(
    const std::function<void(const std::function<void(const std::string &)> &)> &body,
    int timeout_seconds = 60) {
    return qnz_test::run_in_child(
        [&] {
            body(qnz_test::child_say);
            return 0;
        },
        timeout_seconds);
}

// What the parent does with the signals it receives while the child runs.
constexpr bool RELAYING = false;
constexpr bool IGNORING = true;

// Runs /bin/sh -c script as the child; argv[0] is deliberately not "sh".
int spawn_shell(bool ignore_signals, const std::string &script) {
    std::vector<std::string> words = {"child-argv0", "-c", script};
    std::vector<char *> argv;
    for (std::string &w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    return spawn_and_wait_child("/bin/sh", ignore_signals, static_cast<int>(words.size()),
                                argv.data());
}

std::string outcome(int result) {
    return "result=" + std::to_string(result) +
           " signalled=" + std::to_string(child_signal.signalled) +
           " number=" + std::to_string(child_signal.number);
}

bool has_default_disposition(int number) {
    struct sigaction current {};
    sigaction(number, nullptr, &current);
    return current.sa_handler == SIG_DFL;
}

// One hexadecimal signal mask of /proc/<pid>/status ("SigPnd", "SigCgt", ...);
// 0 when the process is gone.
unsigned long long signal_mask(pid_t target, const std::string &field) {
    std::string status;
    try {
        status = read_file("/proc/" + std::to_string(target) + "/status");
    } catch (...) {
        return 0;
    }
    size_t at = status.find("\n" + field + ":\t");
    if (at == std::string::npos) return 0;
    return strtoull(status.c_str() + at + field.size() + 3, nullptr, 16);
}

// True once the process has ended (a zombie or gone).
bool process_ended(pid_t target) {
    std::string stat;
    try {
        stat = read_file("/proc/" + std::to_string(target) + "/stat");
    } catch (...) {
        return true;
    }
    size_t paren = stat.rfind(')');
    return paren == std::string::npos || paren + 2 >= stat.size() || stat[paren + 2] == 'Z';
}

// A helper process for the signal cases. Once the child shell has written its
// pid to dir/ready and the parent has installed its handlers (SIGTERM, the
// highest number used here, is caught), it sends the signals to the parent,
// waits until the parent has taken them and, when they are to be relayed,
// until the child has died of them, then writes a line into the FIFO dir/go,
// which the child shell holds open and reads. Gives up after a minute.
pid_t start_signaller(const std::string &dir, pid_t parent, const std::vector<int> &signals,
                      bool relayed = false) {
    std::string fifo = dir + "/go";
    if (mkfifo(fifo.c_str(), 0600) != 0) abort();
    pid_t pid = fork();
    if (pid != 0) return pid;
    int go = open(fifo.c_str(), O_RDWR);  // never blocks, and never gets SIGPIPE
    time_t deadline = time(nullptr) + 60;
    auto wait_until = [&](const std::function<bool()> &condition) {
        while (!condition() && time(nullptr) < deadline) usleep(2000);
    };
    std::string ready;
    wait_until([&] {
        try {
            ready = read_file(dir + "/ready");
        } catch (...) {
        }
        return !ready.empty() && ready.back() == '\n';
    });
    wait_until([&] { return (signal_mask(parent, "SigCgt") >> (SIGTERM - 1) & 1) != 0; });
    for (int number : signals) kill(parent, number);
    wait_until(
        [&] { return signal_mask(parent, "ShdPnd") == 0 && signal_mask(parent, "SigPnd") == 0; });
    // The parent relays from its handler, which may run a while after it took
    // the signal: the child must not be let go before the relay has come.
    if (relayed) wait_until([&] { return process_ended(static_cast<pid_t>(atol(ready.c_str()))); });
    if (write(go, "go\n", 3) < 0) _exit(2);
    _exit(0);
}

// The child's part: hold the FIFO open, say it is ready, wait for the line.
std::string wait_for_signaller(const TempDir &dir) {
    return "exec 3< " + dir.file("go") + "; echo $$ > " + dir.file("ready") + "; read line <&3";
}

// --- prepend_library_path --------------------------------------------------

using qnz_test::env_value;
using qnz_test::ScopedEnv;

struct PrependCase {
    std::optional<std::string> path_before, orig_before;
    std::string path_after;
    std::optional<std::string> orig_after;
};

TEST(PrependLibraryPath, PutsTheDirectoryFirstAndKeepsTheFormerValue) {
    ScopedEnv env;
    const PrependCase cases[] = {
        {std::nullopt, std::nullopt, "/d", std::nullopt},
        {"/x", std::nullopt, "/d:/x", "/x"},
        {"/x:/y", "/old", "/d:/x:/y", "/x:/y"},
        {"", std::nullopt, "/d", std::nullopt},
        // An inherited LD_LIBRARY_PATH_ORIG is only replaced by a real value.
        {std::nullopt, "/inherited", "/d", "/inherited"},
        {"", "/inherited", "/d", "/inherited"},
    };
    for (const PrependCase &c : cases) {
        SCOPED_TRACE("LD_LIBRARY_PATH before: " + c.path_before.value_or("(unset)"));
        env.set_or_unset("LD_LIBRARY_PATH", c.path_before);
        env.set_or_unset("LD_LIBRARY_PATH_ORIG", c.orig_before);
        ASSERT_TRUE(prepend_library_path("/d"));
        EXPECT_EQ(env_value("LD_LIBRARY_PATH"), c.path_after);
        EXPECT_EQ(env_value("LD_LIBRARY_PATH_ORIG"), c.orig_after);
    }
}

TEST(PrependLibraryPath, RepeatedPrependingStacksDirectories) {
    ScopedEnv env;
    env.unset("LD_LIBRARY_PATH");
    env.save("LD_LIBRARY_PATH_ORIG");
    ASSERT_TRUE(prepend_library_path("/a"));
    ASSERT_TRUE(prepend_library_path("/b"));
    EXPECT_EQ(env_value("LD_LIBRARY_PATH"), "/b:/a");
    EXPECT_EQ(env_value("LD_LIBRARY_PATH_ORIG"), "/a");
}

TEST(RestoreLibraryPath, ThePrependedDirectoryGoesAgainAndTheUsersValueComesBack) {
    // What the process that started this one left, and what the application
    // then sees: the user's own value, or none.
    struct RestoreCase {
        std::optional<std::string> path_before, orig_before, path_after, orig_after;
    };
    ScopedEnv env;
    const RestoreCase cases[] = {
        {std::nullopt, std::nullopt, std::nullopt, std::nullopt},
        {"", std::nullopt, std::nullopt, std::nullopt},
        {"/x", std::nullopt, "/x", std::nullopt},
        {"/x:/y", "/old", "/x:/y", std::nullopt},
        {"::odd:", std::nullopt, "::odd:", std::nullopt},
        // An LD_LIBRARY_PATH_ORIG of the user's own stays where the prepending kept it.
        {std::nullopt, "/inherited", std::nullopt, "/inherited"},
    };
    for (const RestoreCase &c : cases) {
        SCOPED_TRACE("user's LD_LIBRARY_PATH: " + c.path_before.value_or("(unset)"));
        env.set_or_unset("LD_LIBRARY_PATH", c.path_before);
        env.set_or_unset("LD_LIBRARY_PATH_ORIG", c.orig_before);
        ASSERT_TRUE(prepend_library_path("/run/_ZEBabc"));
        ASSERT_TRUE(restore_library_path("/run/_ZEBabc"));
        EXPECT_EQ(env_value("LD_LIBRARY_PATH"), c.path_after);
        EXPECT_EQ(env_value("LD_LIBRARY_PATH_ORIG"), c.orig_after);
    }
}

TEST(RestoreLibraryPath, AValueThatDoesNotBeginWithTheDirectoryIsLeftAlone) {
    ScopedEnv env;
    env.set("LD_LIBRARY_PATH_ORIG", "/x");
    for (const char *value : {"/other:/x", "/run/_ZEBabcd:/x", "/run/_ZEBab", "x/run/_ZEBabc"}) {
        SCOPED_TRACE(value);
        env.set("LD_LIBRARY_PATH", value);
        ASSERT_TRUE(restore_library_path("/run/_ZEBabc"));
        EXPECT_EQ(env_value("LD_LIBRARY_PATH"), value);
        EXPECT_EQ(env_value("LD_LIBRARY_PATH_ORIG"), "/x");
    }
}

// --- copy_arguments / restart_self -----------------------------------------

TEST(CopyArguments, CopiesEveryArgumentAndEndsWithNull) {
    char first[] = "prog", second[] = "", third[] = "with space";
    char *argv[] = {first, second, third, nullptr};
    ASSERT_EQ(copy_arguments(3, argv), 0);
    ASSERT_EQ(argument_copy.count, 3);
    for (int i = 0; i < 3; ++i) {
        EXPECT_STREQ(argument_copy.values[i], argv[i]);
        EXPECT_NE(argument_copy.values[i], argv[i]) << "element " << i << " is not a copy";
    }
    EXPECT_EQ(argument_copy.values[3], nullptr);
    release_arguments();
    EXPECT_EQ(argument_copy.count, 0);
    EXPECT_EQ(argument_copy.values, nullptr);
}

TEST(RestartSelf, ReplacesTheProcessKeepingPidAndArgv) {
    TempDir dir;
    std::string out = dir.file("out");
    ChildResult run = run_isolated([&](const auto &say) {
        say(std::to_string(getpid()));
        std::string script =
            "echo $$ > " + out + "; tr '\\0' ' ' < /proc/$$/cmdline >> " + out + "; exit 4";
        std::string words[] = {"restarted-argv0", "-c", script};
        char *argv[] = {words[0].data(), words[1].data(), words[2].data(), nullptr};
        restart_self("/bin/sh", 3, argv);
        say(" restart_self returned");
    });
    ASSERT_FALSE(run.timed_out);
    EXPECT_TRUE((run.exit_code() == 4)) << run.out;
    EXPECT_EQ(read_file(out), run.out + "\nrestarted-argv0 -c " + "echo $$ > " + out +
                                  "; tr '\\0' ' ' < /proc/$$/cmdline >> " + out + "; exit 4 ");
}

// Executables that cannot be run, and what the message names as the cause.
struct FailingExec {
    const char *what;
    std::string path;
    std::string argument;  // one argument after argv[0]
    std::string cause;
};

std::vector<FailingExec> failing_execs(const TempDir &dir) {
    write_file(dir.file("not-executable"), "#!/bin/sh\n", 0644);
    return {
        {"missing", "/nonexistent/quenza-test", "a", "No such file or directory"},
        {"not executable", dir.file("not-executable"), "a", "Permission denied"},
        // Longer than the kernel takes for one argument.
        {"argument too long", "/bin/true", std::string(200 * 1024, 'a'), "Argument list too long"},
    };
}

TEST(RestartSelf, ReturnsMinusOneAndNamesThePathAndCauseWhenTheExecutableCannotRun) {
    TempDir dir;
    for (const FailingExec &c : failing_execs(dir)) {
        SCOPED_TRACE(c.what);
        ChildResult run = run_isolated([&](const auto &say) {
            std::string name = "x", argument = c.argument;
            char *argv[] = {name.data(), argument.data(), nullptr};
            say(std::to_string(restart_self(c.path.c_str(), 2, argv)));
        });
        EXPECT_TRUE((run.exit_code() == 0));
        EXPECT_EQ(run.out, "-1");
        EXPECT_EQ(qnz_test::without_pids(run.err),
                  "LOADER: failed to execute " + c.path + ": " + c.cause + "\n");
    }
}

// --- spawn_and_wait_child: statuses ----------------------------------------

TEST(SpawnAndWaitChild, ChildGetsTheSameArgvIncludingArgvZero) {
    TempDir dir;
    std::string out = dir.file("cmdline");
    std::string script = "tr '\\0' '\\n' < /proc/$$/cmdline > " + out;
    ChildResult run =
        run_isolated([&](const auto &say) { say(outcome(spawn_shell(RELAYING, script))); });
    EXPECT_EQ(run.out, "result=0 signalled=0 number=0");
    EXPECT_EQ(read_file(out), "child-argv0\n-c\n" + script + "\n");
}

TEST(SpawnAndWaitChild, ResultIsTheChildsExitStatusOrOne) {
    struct Case {
        const char *executable_or_script;
        std::string expected;
    };
    const Case cases[] = {
        {"exit 0", "result=0 signalled=0 number=0"},
        {"exit 3", "result=3 signalled=0 number=0"},
        {"exit 255", "result=255 signalled=0 number=0"},
        {"kill -KILL $$", "result=1 signalled=1 number=9"},
        {"kill -TERM $$", "result=1 signalled=1 number=15"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.executable_or_script);
        ChildResult run = run_isolated(
            [&](const auto &say) { say(outcome(spawn_shell(RELAYING, c.executable_or_script))); });
        EXPECT_TRUE((run.exit_code() == 0));
        EXPECT_EQ(run.out, c.expected);
    }
}

TEST(SpawnAndWaitChild, ChildThatCannotExecuteGivesMinusOneAndTheParentNamesPathAndCause) {
    TempDir dir;
    for (const FailingExec &c : failing_execs(dir)) {
        SCOPED_TRACE(c.what);
        ChildResult run = run_isolated([&](const auto &say) {
            std::string name = "x", argument = c.argument;
            char *argv[] = {name.data(), argument.data(), nullptr};
            say(outcome(spawn_and_wait_child(c.path.c_str(), RELAYING, 2, argv)));
        });
        EXPECT_TRUE((run.exit_code() == 0)) << "only the parent may report: " << run.out;
        EXPECT_EQ(run.out, "result=-1 signalled=0 number=0");
        EXPECT_EQ(qnz_test::without_pids(run.err),
                  "LOADER: failed to execute " + c.path + ": " + c.cause + "\n");
    }
}

TEST(SpawnAndWaitChild, FailedWaitGivesOneWhenSigchldIsIgnored) {
    // With SIGCHLD ignored the system reaps the child itself, so waitpid
    // fails whatever the child's status was.
    ChildResult run = run_isolated([](const auto &say) {
        signal(SIGCHLD, SIG_IGN);
        say(outcome(spawn_shell(RELAYING, "exit 5")));
        say(has_default_disposition(SIGCHLD) ? " SIGCHLD default" : " SIGCHLD changed");
    });
    EXPECT_EQ(run.out, "result=1 signalled=0 number=0 SIGCHLD default");
}

// --- re-raising ------------------------------------------------------------

TEST(ReraiseChildSignal, ParentEndsByTheSignalThatEndedTheChild) {
    for (int number : {SIGKILL, SIGTERM, SIGINT}) {
        SCOPED_TRACE(strsignal(number));
        ChildResult run = run_isolated([&](const auto &say) {
            say(outcome(spawn_shell(RELAYING, "kill -" + std::to_string(number) + " $$")));
            reraise_child_signal();
            say(" survived");
        });
        EXPECT_EQ(run.term_signal(), number) << run.out;
        EXPECT_EQ(run.out, "result=1 signalled=1 number=" + std::to_string(number));
    }
}

TEST(ReraiseChildSignal, DoesNothingAfterANormalExit) {
    ChildResult run = run_isolated([](const auto &say) {
        say(outcome(spawn_shell(RELAYING, "exit 2")));
        reraise_child_signal();
        say(" survived");
    });
    EXPECT_TRUE((run.exit_code() == 0));
    EXPECT_EQ(run.out, "result=2 signalled=0 number=0 survived");
}

// --- relaying and ignoring signals -----------------------------------------

TEST(SpawnAndWaitChild, SignalSentToTheParentReachesTheChild) {
    for (int number : {SIGTERM, SIGINT, SIGHUP, SIGUSR1}) {
        SCOPED_TRACE(strsignal(number));
        TempDir dir;
        ChildResult run = run_isolated(
            [&](const auto &say) {
                pid_t signaller = start_signaller(dir.path(), getpid(), {number}, true);
                // Should the signal not be relayed, the child exits 7 once the
                // signaller has given up waiting for its death.
                int result = spawn_shell(RELAYING, wait_for_signaller(dir) + "; exit 7");
                say(outcome(result));
                say(has_default_disposition(number) ? " default again" : " handler left");
                waitpid(signaller, nullptr, 0);
            },
            90);
        ASSERT_FALSE(run.timed_out);
        EXPECT_TRUE((run.exit_code() == 0)) << "the parent must survive";
        EXPECT_EQ(run.out,
                  "result=1 signalled=1 number=" + std::to_string(number) + " default again");
    }
}

TEST(SpawnAndWaitChild, WithTheIgnoreOptionTheParentSurvivesAndRelaysNothing) {
    TempDir dir;
    std::string log = dir.file("log");
    ChildResult run = run_isolated([&](const auto &say) {
        pid_t signaller = start_signaller(dir.path(), getpid(), {SIGINT, SIGTERM, SIGHUP});
        int result =
            spawn_shell(IGNORING, "trap 'echo INT >> " + log + "' INT; trap 'echo TERM >> " + log +
                                      "' TERM; trap 'echo HUP >> " + log + "' HUP; " +
                                      wait_for_signaller(dir) + "; exit 7");
        say(outcome(result));
        say(has_default_disposition(SIGTERM) && has_default_disposition(SIGINT) ? " default again"
                                                                                : " handler left");
        waitpid(signaller, nullptr, 0);
    });
    ASSERT_FALSE(run.timed_out);
    EXPECT_TRUE((run.exit_code() == 0));
    EXPECT_EQ(run.out, "result=7 signalled=0 number=0 default again");
    struct stat ignored {};
    EXPECT_NE(stat(log.c_str(), &ignored), 0) << "relayed: " << read_file(log);
}

TEST(SpawnAndWaitChild, SigtstpAndSigchldAreNotRelayed) {
    // SIGTSTP keeps the disposition the parent had (here a handler that
    // counts), and neither signal reaches the child.
    static volatile sig_atomic_t tstp_seen = 0;
    TempDir dir;
    std::string log = dir.file("log");
    ChildResult run = run_isolated([&](const auto &say) {
        signal(SIGTSTP, [](int) { tstp_seen = 1; });
        pid_t signaller = start_signaller(dir.path(), getpid(), {SIGTSTP, SIGCHLD});
        int result =
            spawn_shell(RELAYING, "trap 'echo TSTP >> " + log + "' TSTP; trap 'echo CHLD >> " +
                                      log + "' CHLD; " + wait_for_signaller(dir) + "; exit 7");
        say(outcome(result));
        say(tstp_seen ? " parent took SIGTSTP" : " parent missed SIGTSTP");
        say(has_default_disposition(SIGTSTP) ? " default again" : " handler left");
        waitpid(signaller, nullptr, 0);
    });
    ASSERT_FALSE(run.timed_out);
    EXPECT_EQ(run.out, "result=7 signalled=0 number=0 parent took SIGTSTP default again");
    struct stat ignored {};
    EXPECT_NE(stat(log.c_str(), &ignored), 0) << "relayed: " << read_file(log);
}

// --- LISTEN_PID ------------------------------------------------------------

TEST(SpawnAndWaitChild, ListenPidBecomesTheChildsOwnPidOnlyWhenSet) {
    struct Case {
        std::optional<std::string> value;
        bool becomes_child_pid;
    };
    const Case cases[] = {{"1", true}, {"not-a-number", true}, {"", false}, {std::nullopt, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE("LISTEN_PID " + c.value.value_or("(unset)"));
        TempDir dir;
        std::string out = dir.file("out");
        ChildResult run = run_isolated([&](const auto &say) {
            ScopedEnv env;
            env.set_or_unset("LISTEN_PID", c.value);
            spawn_shell(RELAYING, "printf '%s\\n%s' \"${LISTEN_PID-(unset)}\" $$ > " + out);
            say(env_value("LISTEN_PID").value_or("(unset)"));  // the parent's own stays
        });
        EXPECT_EQ(run.out, c.value.value_or("(unset)"));
        std::string seen = read_file(out);
        size_t newline = seen.find('\n');
        ASSERT_NE(newline, std::string::npos);
        std::string listen_pid = seen.substr(0, newline), child = seen.substr(newline + 1);
        if (c.becomes_child_pid)
            EXPECT_EQ(listen_pid, child);
        else
            EXPECT_EQ(listen_pid, c.value.value_or("(unset)"));
    }
}

}  // namespace
