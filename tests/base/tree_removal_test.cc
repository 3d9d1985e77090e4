// Removing trees through descriptors: any depth with a handful of open
// descriptors, and nothing outside the tree touched.

#include "base/tree_removal.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "support/archive_builder.h"
#include "support/run_in_child.h"

namespace {

using qnz_test::ChildResult;
using qnz_test::exists;
using qnz_test::read_file;
using qnz_test::run_in_child;
using qnz_test::TempDir;
using qnz_test::write_file;

/// Makes levels nested directories named component under top (with a file
/// in each), one mkdirat at a time, since the paths soon pass any limit.
/// Whether all were made.
bool make_deep_tree(const std::string &top, int levels, const std::string &component) {
    int fd = open(top.c_str(), O_RDONLY | O_DIRECTORY);
    for (int level = 0; level < levels && fd >= 0; ++level) {
        int file = openat(fd, "file", O_WRONLY | O_CREAT, 0600);
        if (file >= 0) close(file);
        if (level % 100 == 0) mkdirat(fd, "side", 0700);  // some breadth too
        mkdirat(fd, component.c_str(), 0700);
        int next = openat(fd, component.c_str(), O_RDONLY | O_DIRECTORY);
        close(fd);
        fd = next;
    }
    if (fd < 0) return false;
    close(fd);
    return true;
}

// Far deeper than one descriptor per level would allow under the limit set
// here, and deeper than any path buffer; both short and long names.
TEST(TreeRemoval, RemovesDeepTreesWithFewDescriptors) {
    struct Case {
        int levels;
        std::string component;
    };
    const Case cases[] = {{1500, "d"}, {1100, std::string(60, 'n')}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.levels) + " levels of " + std::to_string(c.component.size()));
        TempDir dir;
        std::string top = dir.file("tree");
        ASSERT_EQ(mkdir(top.c_str(), 0700), 0);
        ASSERT_TRUE(make_deep_tree(top, c.levels, c.component));
        ChildResult child = run_in_child([&] {
            struct rlimit few = {16, 16};
            if (setrlimit(RLIMIT_NOFILE, &few) != 0) return 99;
            int parent = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
            remove_tree_at(parent, "tree");
            return 0;
        });
        ASSERT_EQ(child.exit_code(), 0) << child.err;
        EXPECT_FALSE(exists(top));
    }
}

/// Where a mount point below top is now, from /proc/self/mounts; "" if none.
std::string mount_point_under(const std::string &top) {
    std::ifstream stream("/proc/self/mounts");  // its size reads as 0: streamed
    std::string mounts((std::istreambuf_iterator<char>(stream)), std::istreambuf_iterator<char>());
    std::size_t at = mounts.find(" " + top + "/");
    if (at == std::string::npos) return "";
    return mounts.substr(at + 1, mounts.find(' ', at + 1) - at - 1);
}

// Links are removed, never followed, wherever they stand; a file system
// mounted inside the tree keeps its contents (and stays mounted).
TEST(TreeRemoval, NeverLeavesTheTreeThroughALinkOrAMount) {
    TempDir dir;
    std::string top = dir.file("tree"), outside = dir.file("outside");
    ASSERT_EQ(mkdir(top.c_str(), 0700), 0);
    ASSERT_EQ(mkdir(outside.c_str(), 0700), 0);
    write_file(outside + "/precious", "keep");
    ASSERT_TRUE(make_deep_tree(top, 30, "d"));
    std::string deep = top;
    for (int i = 0; i < 20; ++i) deep += "/d";
    ASSERT_EQ(symlink(outside.c_str(), (deep + "/to-dir").c_str()), 0);
    ASSERT_EQ(symlink((outside + "/precious").c_str(), (top + "/d/to-file").c_str()), 0);
    ASSERT_EQ(symlink("..", (deep + "/up").c_str()), 0);
    std::string mount_point = top + "/d/d/mounted";
    ASSERT_EQ(mkdir(mount_point.c_str(), 0700), 0);
    bool mounted = mount("tmpfs", mount_point.c_str(), "tmpfs", 0, "size=64k") == 0;
    int mounted_fd = -1;
    if (mounted) {
        write_file(mount_point + "/on-another-fs", "keep");
        // The removal may move the directory that holds the mount point.
        mounted_fd = open(mount_point.c_str(), O_RDONLY | O_DIRECTORY);
    }

    int parent = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
    remove_tree_at(parent, "tree");
    close(parent);
    EXPECT_EQ(read_file(outside + "/precious"), "keep");
    if (mounted) {
        struct stat info;
        EXPECT_EQ(fstatat(mounted_fd, "on-another-fs", &info, 0), 0);
        EXPECT_FALSE(exists(top + "/d/d/d")) << "what is beside the mount goes";
        close(mounted_fd);  // it would keep the file system busy
        std::string moved_to = mount_point_under(top);
        EXPECT_EQ(umount2(moved_to.c_str(), MNT_DETACH), 0) << moved_to;
        parent = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
        remove_tree_at(parent, "tree");
        close(parent);
    }
    EXPECT_FALSE(exists(top));
    // A name that is a link is left alone, and so is what it points to.
    ASSERT_EQ(symlink(outside.c_str(), dir.file("link").c_str()), 0);
    parent = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
    remove_tree_at(parent, "link");
    close(parent);
    EXPECT_TRUE(exists(dir.file("link")));
    EXPECT_EQ(read_file(outside + "/precious"), "keep");
}

// A bind mount of a directory of the same file system has the tree's own
// device: only the mount id tells that removing through it would delete
// the files of the directory it shows, wherever it stands in the tree, or
// when the tree itself is one.
TEST(TreeRemoval, NeverDeletesThroughABindMount) {
    TempDir dir;
    std::string top = dir.file("tree"), outside = dir.file("outside");
    ASSERT_EQ(mkdir(top.c_str(), 0700), 0);
    ASSERT_EQ(mkdir(outside.c_str(), 0700), 0);
    write_file(outside + "/precious", "keep");
    ASSERT_EQ(mkdir((outside + "/inner").c_str(), 0700), 0);
    write_file(outside + "/inner/deeper", "keep too");
    ASSERT_TRUE(make_deep_tree(top, 5, "d"));
    const std::string points[] = {top + "/bound", top + "/d/d/d/bound"};
    for (const std::string &point : points) {
        ASSERT_EQ(mkdir(point.c_str(), 0700), 0);
        if (mount(outside.c_str(), point.c_str(), nullptr, MS_BIND, nullptr) != 0)
            GTEST_SKIP() << "cannot bind-mount here (needs root): " << strerror(errno);
    }
    int parent = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
    remove_tree_at(parent, "tree");
    EXPECT_EQ(read_file(outside + "/precious"), "keep");
    EXPECT_EQ(read_file(outside + "/inner/deeper"), "keep too");
    EXPECT_FALSE(exists(top + "/d/file")) << "what is beside the mounts goes";
    // The tree a bind mount itself: left whole.
    std::string bound_top = dir.file("bound-top");
    ASSERT_EQ(mkdir(bound_top.c_str(), 0700), 0);
    ASSERT_EQ(mount(outside.c_str(), bound_top.c_str(), nullptr, MS_BIND, nullptr), 0);
    remove_tree_at(parent, "bound-top");
    EXPECT_EQ(read_file(bound_top + "/precious"), "keep");
    EXPECT_EQ(read_file(outside + "/inner/deeper"), "keep too");
    EXPECT_EQ(umount2(bound_top.c_str(), MNT_DETACH), 0);
    for (std::string moved = mount_point_under(top); !moved.empty(); moved = mount_point_under(top))
        ASSERT_EQ(umount2(moved.c_str(), MNT_DETACH), 0) << moved;
    remove_tree_at(parent, "tree");
    close(parent);
    EXPECT_FALSE(exists(top));
    EXPECT_EQ(read_file(outside + "/precious"), "keep");
}

// The tests' own temporary directories go too when a test left a tree in
// them deeper than a path can name (one of the launcher's tests makes one).
TEST(TreeRemoval, TheTestsTemporaryDirectoriesGoAtAnyDepth) {
    std::string top;
    {
        TempDir dir;
        top = dir.path();
        ASSERT_TRUE(make_deep_tree(top, 25, std::string(200, 'd')));
        ASSERT_EQ(chmod(dir.file(std::string(200, 'd')).c_str(), 0500), 0);
    }
    EXPECT_FALSE(exists(top));
}

}  // namespace
