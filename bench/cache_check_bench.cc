// What a warm --onefile-cache start spends checking its cache entry (one
// fstatat per unpacked file), against whole warm starts of the same
// executable measured in the same run, interleaved:
//   check        - cache_entry_is_whole over the entry, in this process
//                  (the mean of --calls calls, so that a call of a few
//                  microseconds is above the clock's resolution);
//   warm start   - the executable run to its end (stdout to /dev/null), from
//                  the entry already there.
// Each figure is the median of the rounds with the spread (min-max); the
// ratio check / warm start is what the check adds to a warm start (target:
// at most 0.03).
//
//   cache_check_bench EXECUTABLE ENTRY_DIR [--rounds N] [--calls N]
//
// EXECUTABLE is built with --onefile-cache and ENTRY_DIR is its entry, made by
// one start with the same XDG_CACHE_HOME (or HOME) as this program's;
// bench/cache_startup_bench.py --check-bench runs it so.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "archive/cache_entry_check.h"
#include "archive/format_names.h"
#include "archive/reader.h"

extern char **environ;

namespace {

double now() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

/// Seconds of one run of executable; negative when it failed.
double time_start(const char *executable) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    char *argv[] = {const_cast<char *>(executable), nullptr};
    double started = now();
    pid_t pid;
    int status = 0;
    bool ran = posix_spawn(&pid, executable, &actions, nullptr, argv, environ) == 0 &&
               waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    double seconds = now() - started;
    posix_spawn_file_actions_destroy(&actions);
    return ran ? seconds : -1;
}

/// Mean seconds of one check over calls calls; negative when it found damage.
double time_check(const ARCHIVE_STATUS *status, int entry_fd, int calls) {
    double started = now();
    ENTRY_DAMAGE damage;
    for (int i = 0; i < calls; ++i)
        if (!cache_entry_is_whole(status, entry_fd, &damage)) return -1;
    return (now() - started) / calls;
}

struct Spread {
    double low, middle, high;
};

Spread spread(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return {values.front(), values[values.size() / 2], values.back()};
}

int count_checked(const ARCHIVE_STATUS *status) {
    int count = 0;
    for (const TOC_ENTRY *entry = archive_first_entry(status); archive_entry_in_toc(status, entry);
         entry = archive_next_entry(status, entry))
        count += type_is_extracted(entry->type_code);
    return count;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s EXECUTABLE ENTRY_DIR [--rounds N] [--calls N]\n", argv[0]);
        return 2;
    }
    int rounds = 40, calls = 200;
    for (int i = 3; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::atoi(argv[i + 1]);
        if (std::strcmp(argv[i], "--calls") == 0) calls = std::atoi(argv[i + 1]);
    }
    ARCHIVE_STATUS *status = archive_status_create();
    int entry_fd = open(argv[2], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (status == nullptr || archive_attach(status, argv[1], argv[1]) != 0 || entry_fd < 0) {
        std::fprintf(stderr, "cannot attach %s or open %s\n", argv[1], argv[2]);
        return 1;
    }
    std::vector<double> checks, starts, ratios;
    for (int round = 0; round < rounds + 2; ++round) {
        double check = time_check(status, entry_fd, calls);
        double start = time_start(argv[1]);
        if (check < 0 || start < 0) {
            std::fprintf(stderr, "the entry is damaged or the start failed\n");
            return 1;
        }
        if (round < 2) continue;  // warm-up
        checks.push_back(check);
        starts.push_back(start);
        ratios.push_back(check / start);
    }
    Spread check = spread(checks), start = spread(starts), ratio = spread(ratios);
    std::printf("%s: %d files checked, %d rounds\n", argv[1], count_checked(status), rounds);
    std::printf("  check        %8.1f us (%.1f-%.1f)\n", check.middle * 1e6, check.low * 1e6,
                check.high * 1e6);
    std::printf("  warm start   %8.2f ms (%.2f-%.2f)\n", start.middle * 1e3, start.low * 1e3,
                start.high * 1e3);
    std::printf("  check / warm start: %.4f (%.4f-%.4f)\n", ratio.middle, ratio.low, ratio.high);
    close(entry_fd);
    archive_status_destroy(status);
    return 0;
}
