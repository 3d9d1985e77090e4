// The splash channel's own checks: what a child accepts as the end its parent
// named, and that no channel is opened without a running splash thread.

#include "splash/splash_channel.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>

namespace {

TEST(SplashChannelTest, AdoptsOnlyAnOpenSocketAndMakesItCloseOnExec) {
    int ends[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);  // inheritable, as handed down
    EXPECT_EQ(splash_channel_adopt(ends[1]), ends[1]);
    EXPECT_EQ(fcntl(ends[1], F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);

    int pipe_ends[2];
    ASSERT_EQ(pipe(pipe_ends), 0);
    FILE *file = tmpfile();
    ASSERT_NE(file, nullptr);
    // (descriptor, what it is)
    for (auto [descriptor, what] :
         {std::pair{pipe_ends[0], "a pipe"}, std::pair{fileno(file), "a regular file"},
          std::pair{-1, "negative"}, std::pair{4000000, "not open"}}) {
        SCOPED_TRACE(what);
        EXPECT_EQ(splash_channel_adopt(descriptor), -1);
    }
    int closed = dup(ends[0]);
    close(closed);
    EXPECT_EQ(splash_channel_adopt(closed), -1);
    fclose(file);
    for (int fd : {ends[0], ends[1], pipe_ends[0], pipe_ends[1]}) close(fd);
}

TEST(SplashChannelTest, NoSplashScreenNoChannel) {
    EXPECT_EQ(splash_channel_open(nullptr), nullptr);
    EXPECT_EQ(splash_channel_application_end(nullptr), -1);
    EXPECT_EQ(splash_channel_hand_over(nullptr), -1);
    SPLASH_CHANNEL *channel = nullptr;
    splash_channel_finish(&channel);  // accepted, nothing to do
    EXPECT_EQ(channel, nullptr);
}

}  // namespace
