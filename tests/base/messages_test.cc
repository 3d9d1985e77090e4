#include "base/messages.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <regex>
#include <string>
#include <vector>

#include "support/pids.h"

namespace {

using qnz_test::pid_prefix;

TEST(ReportError, PrefixesTheProcessIdAndAddsNothingElse) {
    testing::internal::CaptureStderr();
    report_error("Cannot open %s (code %d)!\n", "/x.pkg", -1);
    report_error("no newline");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              pid_prefix() + "Cannot open /x.pkg (code -1)!\n" + pid_prefix() + "no newline");
}

// A parent and its child print to the same standard error at once (the
// debug steps do): each line must arrive whole, its prefix with it.
TEST(ReportError, LinesOfProcessesPrintingAtOnceDoNotInterleave) {
    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    constexpr int PRINTERS = 4, LINES = 300;
    std::vector<pid_t> printers;
    for (int i = 0; i < PRINTERS; ++i) {
        pid_t pid = fork();
        if (pid == 0) {
            dup2(pipe_fds[1], 2);
            for (int line = 0; line < LINES; ++line)
                report_error("quenza: step %d of a start\n", line);
            _exit(0);
        }
        printers.push_back(pid);
    }
    close(pipe_fds[1]);
    std::string all;
    char buffer[4096];
    for (ssize_t n; (n = read(pipe_fds[0], buffer, sizeof buffer)) > 0;) all.append(buffer, n);
    close(pipe_fds[0]);
    for (pid_t pid : printers) waitpid(pid, nullptr, 0);
    std::regex whole(R"(\[\d+\] quenza: step \d+ of a start)");
    std::size_t lines = 0, broken = 0;
    std::string first_broken;
    for (std::size_t start = 0, end; (end = all.find('\n', start)) != std::string::npos;
         start = end + 1) {
        std::string line = all.substr(start, end - start);
        if (!std::regex_match(line, whole) && broken++ == 0) first_broken = line;
        ++lines;
    }
    EXPECT_EQ(broken, 0u) << "first: " << first_broken;
    EXPECT_EQ(lines, static_cast<std::size_t>(PRINTERS * LINES));
}

TEST(ReportSystemError, PrintsTheMessageThenThePerrorLineOfTheFailedCall) {
    testing::internal::CaptureStderr();
    // The perror line depends on errno, so it has to survive the printing of the message before
    // it.
    errno = ENOENT;
    report_system_error("fopen", "Failed to open %s!\n", "a");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Failed to open a!\nfopen: No such file or directory\n");
}

}  // namespace
