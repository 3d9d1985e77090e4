// Setting the splash screen up from an archive as the run modes do, and
// closing it: every failure on the way ends in no splash screen, reported
// once, and the application carries on.

#include "splash/splash_screen.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "archive/unpack_test_support.h"
#include "splash/splash_resource.h"
#include "splash/splash_test_support.h"
#include "splash/splash_thread.h"
#include "support/archive_builder.h"

using namespace qnz_test;
using namespace splash_test;

namespace {

std::string name_field(const std::string &name) {
    std::string padded = name;
    padded.resize(16, '\0');
    return padded;
}

/// An 'l' entry naming the libraries, "tk8.6" as Tk's script directory and
/// "__splash" as the run directory; the blocks follow the header in order.
TestEntry splash_entry(const std::string &tcl, const std::string &tk, const std::string &script,
                       const std::string &requirements = "") {
    std::string payload =
        name_field(tcl) + name_field(tk) + name_field("tk8.6") + name_field("__splash");
    uint32_t at = 88;
    for (const std::string *block : {&script, &requirements}) {
        payload += big_endian32(block->size()) + big_endian32(at);
        at += block->size();
        if (block == &script) payload += big_endian32(0) + big_endian32(at);  // no image
    }
    TestEntry entry;
    entry.name = "splash";
    entry.type_code = 'l';
    entry.data = payload + script + requirements;
    entry.compress = true;
    return entry;
}

class SplashScreenTest : public testing::Test {
   protected:
    /// Attaches an archive of the entries written beside the given links
    /// (name -> target); self-extracting with an extraction directory ready.
    void load(const std::vector<TestEntry> &entries,
              const std::vector<std::pair<std::string, std::string>> &links = {},
              bool self_extracting = false) {
        for (const auto &[name, target] : links)
            ASSERT_EQ(symlink(target.c_str(), dir.file(name).c_str()), 0) << name;
        TestArchive archive;
        archive.entries = entries;
        attached.load(archive, dir.file("app"), self_extracting ? dir.file("_ZEBtest") : "");
    }

    TempDir dir;
    unpack_test::Attached attached;
};

TEST_F(SplashScreenTest, WithoutSplashResourceNothingIsLoaded) {
    load({make_entry("a", 'x', "1")});
    ChildResult result = run_in_child([&] {
        SPLASH_STATUS *splash = splash_screen_start(attached.status, "/usr/bin/app");
        CHILD_CHECK(splash == nullptr);
        CHILD_CHECK(!library_mapped("libtcl") && !library_mapped("libtk"));
        splash_screen_finish(&splash);
        CHILD_CHECK(splash == nullptr);
        return 0;
    });
    EXPECT_EQ(result.exit_code(), 0) << result.err;
    EXPECT_EQ(result.err, "");
}

TEST_F(SplashScreenTest, FailuresBeforeLaunchGiveNoSplashScreen) {
    struct Case {
        const char *what;
        bool self_extracting;
        std::vector<TestEntry> entries;
        std::string message;
    } cases[] = {
        {"libraries missing",
         false,
         {splash_entry("libtcl8.6.so", "libtk8.6.so", "")},
         "SPLASH: Failed to load Tcl/Tk libraries!\n"},
        {"requirement missing after one was found",
         true,
         {splash_entry("libtcl8.6.so", "libtk8.6.so", "", std::string("b\0c\0", 4)),
          make_entry("b", 'x', "bee")},
         "SPLASH: Cannot find requirement c in archive.\n"},
        {"requirement held but no extraction directory (onedir)",
         false,
         {splash_entry("libtcl8.6.so", "libtk8.6.so", "", std::string("b\0c\0", 4)),
          make_entry("b", 'x', "bee")},
         "SPLASH: Cannot extract requirement b.\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        load(c.entries, {}, c.self_extracting);
        ChildResult result = run_in_child([&] {
            SPLASH_STATUS *splash = splash_screen_start(attached.status, "/usr/bin/app");
            CHILD_CHECK(splash == nullptr);
            return 0;
        });
        EXPECT_EQ(result.exit_code(), 0) << result.err;
        EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
        EXPECT_EQ(result.err.find("SPLASH: ", result.err.find("SPLASH: ") + 1), std::string::npos)
            << "reported more than once: " << result.err;
    }
}

// A Tcl without threads: the record stays, but Tcl/Tk are unloaded and every
// later splash call does nothing.
TEST_F(SplashScreenTest, TclWithoutThreadsLeavesAnInertRecord) {
    load({splash_entry("libfake_tcl.so", "libfake_tk.so", "")},
         {{"libfake_tcl.so", double_path("fake_tcl")}, {"libfake_tk.so", double_path("fake_tk")}});
    ChildResult result = run_in_child([&] {
        SPLASH_STATUS *splash = splash_screen_start(attached.status, "/usr/bin/app");
        CHILD_CHECK(splash != nullptr);
        CHILD_CHECK(splash->tcltk_loaded == 0 && splash->tcl_handle == nullptr);
        splash_show_text(splash, archive_first_entry(attached.status)->name);
        splash_screen_finish(&splash);
        CHILD_CHECK(splash == nullptr);
        return 0;
    });
    EXPECT_EQ(result.exit_code(), 0) << result.err;
    EXPECT_EQ(without_pids(result.err),
              "SPLASH: Tcl is not threaded. Only threaded tcl is supported.\n");
}

// Onedir: Tcl, Tk and Tk's scripts lie beside the executable; the splash
// screen shows the status texts sent to it until it is finished.
TEST_F(SplashScreenTest, ShowsTheSplashScreenFromTheHomeDirectory) {
    XvfbDisplay display;
    ASSERT_EQ(display.start(), "");
    std::string out = dir.file("out.txt");
    std::string script = "set out [open {" + out +
                         "} w]\n"
                         "fconfigure $out -buffering line\n"
                         "label .status -textvariable status_text\n"
                         "pack .status\n"
                         "trace add variable status_text write "
                         "{apply {{args} { puts $::out $::status_text }}}\n";
    load({splash_entry("libtcl8.6.so", "libtk8.6.so", script), make_entry("a", 'x', "1"),
          make_entry("b", 'x', "2")},
         {{"libtcl8.6.so", REAL_TCL}, {"libtk8.6.so", REAL_TK}, {"tk8.6", REAL_TK_SCRIPTS}});
    ChildResult result = run_in_child([&] {
        SPLASH_STATUS *splash = splash_screen_start(attached.status, "/usr/bin/app");
        CHILD_CHECK(splash != nullptr);
        CHILD_CHECK(splash_thread_is_running(splash));
        // The way the unpacking sends them: through the splash screen's sink.
        STATUS_SINK progress = splash_screen_status_sink(splash);
        for (const char *name : {"a", "b"}) status_sink_send(&progress, name);
        CHILD_CHECK(eventually([&] { return file_text(out) == "a\nb\n"; }));
        splash_screen_finish(&splash);
        CHILD_CHECK(splash == nullptr);
        CHILD_CHECK(!library_mapped("libtcl8.6.so"));
        return 0;
    });
    ASSERT_FALSE(result.timed_out);
    EXPECT_EQ(result.exit_code(), 0) << result.err << file_text(out);
    EXPECT_EQ(result.err, "");
}

}  // namespace
