#pragma once
// Running a piece of the bootloader in a forked child: the process-wide state
// (function tables, Tcl, signal dispositions, the environment) starts fresh,
// what the piece prints is collected, and a hang becomes a failure instead of
// stopping the test run.

#include <functional>
#include <string>

namespace qnz_test {

struct ChildResult {
    int wait_status = 0;     // as waitpid gives it
    bool timed_out = false;  // killed after the time-out
    std::string out, err;
    int exit_code() const;    // WEXITSTATUS, or -1 when not exited normally
    int term_signal() const;  // WTERMSIG, or 0 when not signalled
};

/// Runs body in a forked child, in a process group of its own, with standard
/// input from /dev/null and standard output and error going to files, so that
/// what was written survives a child that dies by a signal and a full pipe
/// never blocks it. The child exits with body's result (its low 8 bits). After
/// timeout_seconds the child and its group are killed; once it has ended,
/// whatever else it left running in its group is killed too.
ChildResult run_in_child(const std::function<int()> &body, int timeout_seconds = 120);

/// Inside such a child: writes text to standard output at once, unbuffered,
/// so that it is kept even when the child then ends by a signal.
void child_say(const std::string &text);

}  // namespace qnz_test
