// The glibc floor the packer records: how it is compared with the system's
// version, and the real bootloader stopping a start on an older system in one
// line, before it unpacks or loads anything.
#include "launcher/glibc_floor.h"

#include <dirent.h>
#include <gnu/libc-version.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/archive_builder.h"
#include "support/pids.h"

namespace {

using qnz_test::make_entry;
using qnz_test::RunResult;
using qnz_test::TempDir;
using qnz_test::TestArchive;

TEST(GlibcFloor, ComparedNumberByNumber) {
    struct Case {
        const char *floor;
        const char *system;
        bool met;
    };
    const Case cases[] = {
        {"2.43", "2.36", false},
        {"2.36", "2.43", true},
        {"2.36", "2.36", true},
        {"2.10", "2.9", false},  // not compared as text
        {"2.9", "2.10", true},
        {"3.0", "2.99", false},
        {"2.99", "3.0", true},
        {"2.43", "2.42.9000", false},  // a snapshot before 2.43
        {"2.42", "2.42.9000", true},
        {"2.36", "2.36-debian", true},
        {"0.0", "2.36", true},
        {"999999.999999", "2.36", false},  // the largest numbers still read
    };
    for (const Case &c : cases)
        EXPECT_EQ(glibc_floor_met(c.floor, c.system), c.met) << c.floor << " on " << c.system;
}

TEST(GlibcFloor, MalformedVersionsSetNoFloor) {
    const char *floors[] = {"",
                            "2",
                            "2.",
                            ".36",
                            "2.36.1",
                            "2.36 ",
                            " 2.36",
                            "+2.36",
                            "-2.3",
                            "2,36",
                            "2..3",
                            "a.b",
                            "2.3x",
                            "x2.3",
                            "9.99\n",
                            "1000000.0",
                            "2.1000000",
                            "99999999999999999999999.1",
                            "2.18446744073709551617"};
    for (const char *floor : floors) {
        EXPECT_TRUE(glibc_floor_met(floor, "2.36")) << "'" << floor << "'";
        EXPECT_TRUE(glibc_floor_met(floor, "0.0")) << "'" << floor << "'";
    }
    EXPECT_TRUE(glibc_floor_met(nullptr, "2.36"));
    // A system version that cannot be read stops nothing either.
    for (const char *system : {"", "unknown", "2", "x.36", "99999999999999999999.1"})
        EXPECT_TRUE(glibc_floor_met("9.99", system)) << "'" << system << "'";
    EXPECT_TRUE(glibc_floor_met("9.99", nullptr));
}

const std::string PYTHON_DOUBLE = std::string(QUENZA_DOUBLES_DIR) + "/python/libpython_double.so";

std::vector<std::string> directory_names(const std::string &path) {
    std::vector<std::string> found;
    DIR *dir = opendir(path.c_str());
    if (dir == nullptr) return found;
    while (dirent *entry = readdir(dir)) {
        std::string name = entry->d_name;
        if (name != "." && name != "..") found.push_back(name);
    }
    closedir(dir);
    return found;
}

// The real bootloader with an archive whose interpreter is the stand-in; the
// stand-in logs each call to a file, so a start that loaded it leaves one.
class GlibcFloorStartTest : public testing::Test {
   protected:
    void SetUp() override {
        if (access(PYTHON_DOUBLE.c_str(), R_OK) != 0) GTEST_SKIP() << "no " << PYTHON_DOUBLE;
        mkdir(dir.file("tmp").c_str(), 0700);
    }
    // onefile: the interpreter is an entry, unpacked before it is loaded;
    // else it lies beside the executable, as in a onedir build.
    RunResult start(const std::string &floor_option, bool onefile) {
        TestArchive a;
        a.prefix = qnz_test::read_file(QUENZA_BOOT_PATH);
        a.python_library_name = "libpython_double.so";
        if (!floor_option.empty()) a.entries.push_back(make_entry(floor_option, 'o'));
        if (onefile)
            a.entries.push_back(
                make_entry("libpython_double.so", 'b', qnz_test::read_file(PYTHON_DOUBLE)));
        else
            qnz_test::write_file(dir.file("libpython_double.so"),
                                 qnz_test::read_file(PYTHON_DOUBLE), 0755);
        a.entries.push_back(make_entry("main", 's', "print the application ran\n"));
        a.write(dir.file("app"), 0755);
        unlink(log().c_str());
        return qnz_test::run_program(dir.file("app"), {"app"},
                                     {"TMPDIR=" + dir.file("tmp"), "QNZ_DOUBLE_LOG=" + log(),
                                      "QUENZA_DEBUG", "_ZEBPASS2", "_QNZ_ONEDIR_MODE"});
    }
    std::string log() const { return dir.file("double.log"); }
    TempDir dir;
};

TEST_F(GlibcFloorStartTest, NewerFloorStopsEveryModeBeforeAnythingIsLoaded) {
    const std::string message =
        "[pid] This application needs glibc 9.99 or newer, but this "
        "system has glibc " +
        std::string(gnu_get_libc_version()) + ".\n";
    for (bool onefile : {true, false}) {
        RunResult r = start("qnz-glibc-floor 9.99", onefile);
        EXPECT_EQ(qnz_test::without_pids(r.err, "[pid] "), message) << "onefile " << onefile;
        EXPECT_EQ(r.exit_code(), 255);
        EXPECT_EQ(r.out, "");
        EXPECT_FALSE(qnz_test::exists(log())) << "the interpreter was loaded";
        EXPECT_EQ(directory_names(dir.file("tmp")), std::vector<std::string>{}) << "unpacked";
    }
}

TEST_F(GlibcFloorStartTest, MetOrUnreadableFloorLetsTheApplicationRun) {
    // Older archives have no floor; this system's own version is met.
    const std::string own = std::string("qnz-glibc-floor ") + gnu_get_libc_version();
    for (const std::string &option :
         {std::string(), own, std::string("qnz-glibc-floor 2.0"),
          std::string("qnz-glibc-floor 9.99x"), std::string("qnz-glibc-floor"),
          std::string("qnz-glibc-floor ") + std::string(200, '9')}) {
        for (bool onefile : {true, false}) {
            RunResult r = start(option, onefile);
            EXPECT_EQ(r.exit_code(), 0) << option << ", onefile " << onefile << ": " << r.err;
            EXPECT_EQ(r.out, "the application ran\n") << option;
            EXPECT_EQ(r.err, "") << option;
            EXPECT_TRUE(qnz_test::exists(log())) << option;
        }
    }
}

}  // namespace
