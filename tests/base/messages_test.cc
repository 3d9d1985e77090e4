#include "base/messages.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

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

TEST(ReportSystemError, PrintsTheMessageThenThePerrorLineOfTheFailedCall) {
    testing::internal::CaptureStderr();
    errno = ENOENT;
    report_system_error("fopen", "Failed to open %s!\n", "a");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Failed to open a!\nfopen: No such file or directory\n");
}

}  // namespace
