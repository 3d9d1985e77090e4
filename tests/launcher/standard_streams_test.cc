// Standard descriptors closed at entry are filled with /dev/null, so that the
// files opened later do not receive the bootloader's messages.
#include "launcher/standard_streams.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "support/run_in_child.h"

namespace {

std::string target_of(int fd) {
    char link[64], target[256];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t length = readlink(link, target, sizeof target - 1);
    return length < 0 ? "closed" : std::string(target, static_cast<size_t>(length));
}

TEST(StandardStreams, EveryClosedOneIsOpenedOnDevNullAndTheOthersAreLeftAlone) {
    // Which of 0, 1, 2 are closed at entry, as bits.
    for (int closed = 1; closed < 8; ++closed) {
        SCOPED_TRACE("closed mask " + std::to_string(closed));
        qnz_test::ChildResult result = qnz_test::run_in_child([closed] {
            // A report channel of its own, above the three.
            int report = fcntl(1, F_DUPFD, 10);
            std::string before[3];
            for (int fd = 0; fd < 3; ++fd) before[fd] = target_of(fd);
            for (int fd = 0; fd < 3; ++fd)
                if (closed & (1 << fd)) close(fd);
            if (!open_closed_standard_streams()) return 1;
            std::string seen;
            for (int fd = 0; fd < 3; ++fd) {
                std::string expected = (closed & (1 << fd)) ? "/dev/null" : before[fd];
                if (target_of(fd) != expected)
                    seen += "fd " + std::to_string(fd) + " is " + target_of(fd) + "\n";
            }
            // The next file opened takes a number above the three.
            int next = open("/dev/null", O_RDONLY);
            if (next < 3) seen += "next file got " + std::to_string(next) + "\n";
            if (write(report, seen.data(), seen.size()) < 0) return 2;
            return 0;
        });
        EXPECT_EQ(result.exit_code(), 0);
        EXPECT_EQ(result.out, "");
    }
}

}  // namespace
