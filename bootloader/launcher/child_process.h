#pragma once
// Starting the executable again: in place (onedir) or as a supervised child
// whose signals are relayed and whose end the parent copies (self-extracting).

#include <sys/types.h>

#include <csignal>
#include <cstdint>

/// Heap copies of the command line, terminated by a null pointer for execvp.
struct ARGUMENT_COPY {
    int32_t count;  // strings held in values
    char **values;  // count + 1 slots, or null
};
extern ARGUMENT_COPY argument_copy;

/// A descriptor the child keeps across its exec (the splash channel's end for
/// the application), made inheritable in the child only; -1 for none.
extern int child_kept_descriptor;

/// Process id of the child; written before any relaying handler is installed.
extern pid_t child_pid;

/// Whether the last child was ended by a signal, and which one.
struct CHILD_SIGNAL {
    int32_t signalled;
    int32_t number;
};
extern CHILD_SIGNAL child_signal;

/// Fills argument_copy with copies of argv[0..argc-1], reporting a failure;
/// the copies made before a failure stay counted.
int copy_arguments(int argc, char **argv);

/// Frees every string of argument_copy and its array; leaves it empty.
void release_arguments();

/// Replaces this process by executable_path with the same argv. Returns -1
/// only when that failed, which is reported.
int restart_self(const char *executable_path, int argc, char **argv);

/// Runs executable_path with argv as a child, relaying to it (or, with
/// ignore_signals, ignoring) the signals this process receives until it ends.
/// The child's exit status; 1 when it was ended by a signal (recorded in
/// child_signal) or could not be forked or waited for; -1 when it could not
/// run the executable (reported, with the cause).
/// while_waiting (when not null) runs once the child has executed, before
/// the wait: work for which the parent is otherwise idle, which neither
/// delays the child nor is undone by a signal (the relays are in place).
int spawn_and_wait_child(const char *executable_path, bool ignore_signals, int argc, char **argv,
                         void (*while_waiting)() = nullptr);

/// Raises the signal that ended the child, if one did. Dispositions are the
/// defaults by then, so most such signals end the caller here.
void reraise_child_signal();

/// Handler: sends the signal on to child_pid, except a SIGINT, SIGQUIT or
/// SIGTSTP that the terminal sent to the foreground process group the child
/// shares with us (it has that one already; a second would interrupt the
/// application's own handling of the first). One sent to our pid alone, with
/// kill(2), is always sent on.
void forward_signal(int signal_number, siginfo_t *info, void *context);

/// Handler that does nothing, so the parent survives while the child runs.
void ignore_signal(int signal_number, siginfo_t *info, void *context);
