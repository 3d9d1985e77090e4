// The splash thread with the real Tcl/Tk 8.6 under a private X server: start,
// status texts, the replaced commands, the three ways it ends, and unloading.
// Each scenario runs in a forked child (Tcl's process-wide state is fresh, and
// a hang becomes a failure through the child's time-out).

#include "splash/splash_thread.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "splash/splash_resource.h"
#include "splash/splash_test_support.h"
#include "splash/tcltk_binding.h"
#include "support/archive_builder.h"

using namespace splash_test;

namespace {

/// A 2x3 binary PPM image.
std::string small_ppm() { return "P6 2 3 255\n" + std::string(2 * 3 * 3, '\x7f'); }

// The splash scripts report to the file named by SPLASH_OUT, one line per fact.
const char *const SCRIPT_HEADER = R"(
set out [open $env(SPLASH_OUT) w]
fconfigure $out -buffering line
proc report {args} { puts $::out [join $args] }
)";

class SplashThreadTest : public testing::Test {
   protected:
    void SetUp() override {
        std::string failure = display.start();
        ASSERT_EQ(failure, "") << "the splash thread tests need an X server";
        env.set("SPLASH_OUT", out_path());
        env.set("SPLASH_GO", go_path());
        env.set("SPLASH_XVFB_PID", std::to_string(display.pid()));
    }

    std::string out_path() const { return dir.file("out.txt"); }
    std::string go_path() const { return dir.file("go"); }
    std::string out() const { return file_text(out_path()); }
    bool out_has(const std::string &line) const {
        return out().find(line + "\n") != std::string::npos;
    }

    /// A record for the real Tcl/Tk, loaded, with the given script and image.
    SPLASH_STATUS *loaded_splash(const std::string &script, const std::string &image = small_ppm(),
                                 const char *tk_scripts = REAL_TK_SCRIPTS) {
        SPLASH_STATUS *splash = splash_status_create();
        if (splash == nullptr) return nullptr;
        strcpy(splash->tcl_library_path, REAL_TCL);
        strcpy(splash->tk_library_path, REAL_TK);
        strcpy(splash->tk_library_dir, tk_scripts);
        std::string text = SCRIPT_HEADER + script;
        splash->script_length = static_cast<int32_t>(text.size());
        splash->script = static_cast<char *>(calloc(text.size() + 1, 1));
        memcpy(splash->script, text.data(), text.size());
        splash->image_length = static_cast<int32_t>(image.size());
        splash->image = static_cast<unsigned char *>(malloc(image.size() + 1));
        memcpy(splash->image, image.data(), image.size());
        if (splash_load_tcltk(splash) != 0) splash_status_destroy(&splash);
        return splash;
    }

    qnz_test::TempDir dir;
    XvfbDisplay display;
    qnz_test::ScopedEnv env;  // put back before the display is stopped
};

// The main road: the script runs with the image and the replaced commands,
// status texts arrive in order, and splash_close stops a showing splash
// screen and unloads Tcl/Tk.
TEST_F(SplashThreadTest, ShowsStatusTextsInOrderAndClosesWhileShowing) {
    std::string extra = dir.file("extra.tcl");
    qnz_test::write_file(extra, "set extra_loaded yes\n");
    env.set("SPLASH_EXTRA", extra);
    ChildResult result = run_in_child([&] {
        SPLASH_STATUS *splash = loaded_splash(R"(
set image [image create photo -data $_image_data]
report image [image width $image]x[image height $image]
report tk_library $tk_library
report missing-source [catch {source -encoding utf-8 /no/such/file.tcl} r] <$r>
source -encoding utf-8 $env(SPLASH_EXTRA)
report extra $extra_loaded
report other-library [catch {tcl_findLibrary tcl 8.6 8.6 init.tcl TCL_LIBRARY tcl_library} r] <$r>
label .picture -image $image
label .status -textvariable status_text
pack .picture .status
trace add variable status_text write {apply {{args} { report status $::status_text }}}
report evaluated
)");
        CHILD_CHECK(splash != nullptr);
        CHILD_CHECK(splash_launch(splash, "/usr/bin/app") == 0);
        CHILD_CHECK(out_has("evaluated"));  // launch returns only after the script
        CHILD_CHECK(splash->image == nullptr);
        const char *a = "a";
        for (const char *text : {a, "lib/b.so", "c"}) splash_show_text(splash, text);
        CHILD_CHECK(eventually([&] { return out_has("status c"); }));
        CHILD_CHECK(splash_thread_is_running(splash));
        splash_close(splash);
        CHILD_CHECK(thread_count() == 1);  // neither the splash thread nor one of Tcl's is left
        CHILD_CHECK(splash->tcltk_loaded == 0);
        CHILD_CHECK(splash->tcl_handle == nullptr && splash->tk_handle == nullptr);
        CHILD_CHECK(!library_mapped("libtk8.6.so"));
        CHILD_CHECK(!library_mapped("libtcl8.6.so"));
        splash_show_text(splash, a);
        splash_close(splash);
        splash_status_destroy(&splash);
        return 0;
    });
    ASSERT_FALSE(result.timed_out) << out();
    EXPECT_EQ(result.exit_code(), 0) << result.err << out();
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(out(), std::string("image 2x3\n") + "tk_library " + REAL_TK_SCRIPTS + "\n" +
                         "missing-source 0 <>\n"
                         "extra yes\n"
                         "other-library 1 <>\n"
                         "evaluated\n"
                         "status a\n"
                         "status lib/b.so\n"
                         "status c\n");
}

// The main thread unpacks on while the splash thread is stuck in the handler
// of the first status text: sending never waits for the splash thread. The
// handler is released only after the later texts were sent, so a sender that
// waited would never get there and the child would time out.
TEST_F(SplashThreadTest, SendingStatusTextsNeverWaitsForTheSplashThread) {
    ChildResult result = run_in_child(
        [&] {
            SPLASH_STATUS *splash = loaded_splash(R"(
label .status -textvariable status_text
pack .status
trace add variable status_text write {apply {{args} {
    report status $::status_text
    if {$::status_text eq "a"} {
        while {![file exists $::env(SPLASH_GO)]} { after 10 }
    }
}}}
)");
            CHILD_CHECK(splash != nullptr);
            CHILD_CHECK(splash_launch(splash, "/usr/bin/app") == 0);
            const char *a = "a", *b = "b", *c = "c";
            splash_show_text(splash, a);
            CHILD_CHECK(eventually([&] { return out_has("status a"); }));
            splash_show_text(splash, b);
            splash_show_text(splash, c);
            qnz_test::write_file(go_path(), "");
            CHILD_CHECK(eventually([&] { return out_has("status c"); }));
            splash_close(splash);
            splash_status_destroy(&splash);
            return 0;
        },
        60);
    ASSERT_FALSE(result.timed_out) << out();
    EXPECT_EQ(result.exit_code(), 0) << result.err << out();
    EXPECT_EQ(out(), "status a\nstatus b\nstatus c\n");
}

// The texts are copied when they are sent: the caller's buffer may be
// overwritten and freed while the splash thread is still busy, as the TOC of a
// dependency archive is once its unpacking is done.
TEST_F(SplashThreadTest, StatusTextsAreCopiedWhenSent) {
    ChildResult result = run_in_child(
        [&] {
            SPLASH_STATUS *splash = loaded_splash(R"(
trace add variable status_text write {apply {{args} {
    report status $::status_text
    if {$::status_text eq "first"} {
        while {![file exists $::env(SPLASH_GO)]} { after 10 }
    }
}}}
)");
            CHILD_CHECK(splash != nullptr);
            CHILD_CHECK(splash_launch(splash, "/usr/bin/app") == 0);
            splash_show_text(splash, "first");
            CHILD_CHECK(eventually([&] { return out_has("status first"); }));
            for (const char *text : {"lib/b.so", "c"}) {
                char *buffer = strdup(text);
                splash_show_text(splash, buffer);
                memset(buffer, 'X', strlen(buffer));
                free(buffer);
            }
            qnz_test::write_file(go_path(), "");
            CHILD_CHECK(eventually([&] { return out_has("status c"); }));
            splash_close(splash);
            splash_status_destroy(&splash);
            return 0;
        },
        60);
    ASSERT_FALSE(result.timed_out) << out();
    EXPECT_EQ(result.exit_code(), 0) << result.err << out();
    EXPECT_EQ(out(), "status first\nstatus lib/b.so\nstatus c\n");
}

// exit during evaluation: the rest of the script still runs (the process goes
// on), but the event loop services nothing and the thread ends by itself.
TEST_F(SplashThreadTest, ExitDuringEvaluationEndsTheThreadWithoutServicingEvents) {
    ChildResult result = run_in_child([&] {
        SPLASH_STATUS *splash = loaded_splash(R"(
after 0 {report serviced}
after idle {report serviced}
exit
report after-exit
)");
        CHILD_CHECK(splash != nullptr);
        CHILD_CHECK(splash_launch(splash, "/usr/bin/app") == 0);
        CHILD_CHECK(eventually([&] { return !splash_thread_is_running(splash); }));
        const char *late = "late";
        splash_show_text(splash, late);
        splash_close(splash);
        CHILD_CHECK(!library_mapped("libtcl8.6.so"));
        splash_status_destroy(&splash);
        return 0;
    });
    ASSERT_FALSE(result.timed_out) << out();
    EXPECT_EQ(result.exit_code(), 0) << result.err;
    EXPECT_EQ(out(), "after-exit\n");
}

// The script closes its window while the main thread goes on working; later
// status texts are dropped and splash_close does not wait.
TEST_F(SplashThreadTest, WindowClosedByTheScriptEndsTheThread) {
    ChildResult result = run_in_child([&] {
        SPLASH_STATUS *splash = loaded_splash(R"(
proc wait_for_go {} {
    if {[file exists $::env(SPLASH_GO)]} { report destroying; destroy . } else { after 10 wait_for_go }
}
wait_for_go
)");
        CHILD_CHECK(splash != nullptr);
        CHILD_CHECK(splash_launch(splash, "/usr/bin/app") == 0);
        CHILD_CHECK(splash_thread_is_running(splash));
        const char *a = "a";
        splash_show_text(splash, a);
        qnz_test::write_file(go_path(), "");
        CHILD_CHECK(eventually([&] { return !splash_thread_is_running(splash); }));
        splash_show_text(splash, a);
        splash_close(splash);
        CHILD_CHECK(thread_count() == 1);
        CHILD_CHECK(splash->tcltk_loaded == 0);
        splash_status_destroy(&splash);
        return 0;
    });
    ASSERT_FALSE(result.timed_out) << out();
    EXPECT_EQ(result.exit_code(), 0) << result.err;
    EXPECT_EQ(out(), "destroying\n");
}

// Tk cannot start (no "tk.tcl", or no display): nothing is shown or printed,
// splash_launch still returns 0, and the thread ends.
TEST_F(SplashThreadTest, FailedSetUpEndsTheThreadSilently) {
    for (bool without_display : {false, true}) {
        SCOPED_TRACE(without_display ? "no display" : "no tk.tcl");
        ChildResult result = run_in_child([&] {
            qnz_test::ScopedEnv child_env;
            if (without_display) child_env.unset("DISPLAY");
            SPLASH_STATUS *splash =
                loaded_splash("report evaluated\n", small_ppm(),
                              without_display ? REAL_TK_SCRIPTS : "/no/such/tk8.6");
            CHILD_CHECK(splash != nullptr);
            CHILD_CHECK(splash_launch(splash, "/usr/bin/app") == 0);
            CHILD_CHECK(eventually([&] { return !splash_thread_is_running(splash); }));
            splash_close(splash);
            CHILD_CHECK(splash->tcltk_loaded == 0);
            splash_status_destroy(&splash);
            return 0;
        });
        ASSERT_FALSE(result.timed_out);
        EXPECT_EQ(result.exit_code(), 0) << result.err;
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(out(), "");
    }
}

// Tcl helpers for the X server tests: kill this test's server, and wait until
// the main thread sleeps in a futex (x86-64 call 202), which is where
// splash_close waits for the splash thread.
const char *const X_SERVER_HELPERS = R"(
proc kill_x_server {} { exec kill -TERM $::env(SPLASH_XVFB_PID) }
proc main_thread_waits {} {
    set f [open /proc/[pid]/task/[pid]/syscall]
    set call [lindex [split [read $f]] 0]
    close $f
    return [expr {$call eq "202"}]
}
proc talk_to_x_until_it_breaks {} { while 1 { update; after 10 } }
)";

// The X server goes away while the splash screen is up. Xlib would end the
// whole process; instead the splash thread is parked, the application's
// thread goes on, and splash_close returns at once without unloading the
// libraries the parked thread is in. The loss is tried at the three points
// where the main thread may be: busy elsewhere, already waiting in
// splash_close, or still waiting in splash_launch for the script.
TEST_F(SplashThreadTest, LostXServerParksTheSplashThreadAndTheProcessGoesOn) {
    enum Moment { WHILE_SHOWING, WHILE_CLOSING, WHILE_EVALUATING };
    struct Case {
        const char *name;
        Moment moment;
        const char *script;
    };
    const Case cases[] = {
        {"while showing", WHILE_SHOWING, "label .l -text splash\npack .l\nreport evaluated\n"},
        {"while splash_close waits", WHILE_CLOSING, R"(
label .l -textvariable status_text
pack .l
trace add variable status_text write {apply {{args} {
    report handling
    kill_x_server
    while {![main_thread_waits]} { after 10 }
    report main-waits
    talk_to_x_until_it_breaks
}}}
)"},
        {"while splash_launch waits", WHILE_EVALUATING, R"(
label .l -text splash
pack .l
kill_x_server
report killed
talk_to_x_until_it_breaks
)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        if (display.pid() < 0) {
            ASSERT_EQ(display.start(), "");
        }
        env.set("SPLASH_XVFB_PID", std::to_string(display.pid()));
        ChildResult result = run_in_child([&] {
            SPLASH_STATUS *splash = loaded_splash(X_SERVER_HELPERS + std::string(c.script));
            CHILD_CHECK(splash != nullptr);
            CHILD_CHECK(splash_launch(splash, "/usr/bin/app") == 0);
            const char *a = "a";
            if (c.moment == WHILE_SHOWING) {
                CHILD_CHECK(out_has("evaluated"));
                CHILD_CHECK(kill(display.pid(), SIGTERM) == 0);
                CHILD_CHECK(eventually([] { return splash_display_lost == 1; }));
                splash_show_text(splash, a);  // dropped
            } else if (c.moment == WHILE_CLOSING) {
                CHILD_CHECK(splash_display_lost == 0);
                splash_show_text(splash, a);
                // Before that the event loop might stop ahead of the text.
                CHILD_CHECK(eventually([&] { return out_has("handling"); }));
            } else {
                CHILD_CHECK(splash_display_lost == 1);  // launch returned only through the loss
            }
            splash_close(splash);
            CHILD_CHECK(splash_display_lost == 1);
            CHILD_CHECK(splash->tcltk_loaded == 0);
            CHILD_CHECK(splash->tcl_handle == nullptr && splash->tk_handle == nullptr);
            // Still mapped: the parked thread and Tcl's notifier are inside them.
            CHILD_CHECK(library_mapped("libtk8.6.so") && library_mapped("libtcl8.6.so"));
            CHILD_CHECK(thread_count() >= 2);
            splash_show_text(splash, a);
            splash_close(splash);
            splash_status_destroy(&splash);
            // The normal way out, exit handlers included, with the thread still parked.
            std::fflush(nullptr);
            exit(0);
            return 0;
        });
        display.stop();
        ASSERT_FALSE(result.timed_out) << out();
        EXPECT_EQ(result.exit_code(), 0) << result.err << out();
        EXPECT_EQ(without_pids(result.err),
                  "SPLASH: X server connection lost; splash screen closed.\n");
        const char *expected = c.moment == WHILE_SHOWING   ? "evaluated\n"
                               : c.moment == WHILE_CLOSING ? "handling\nmain-waits\n"
                                                           : "killed\n";
        EXPECT_EQ(out(), expected);
    }
}

// Only the splash thread is parked: a broken connection of another thread
// (the application's own Tk, say) still ends the process as Xlib always did.
TEST_F(SplashThreadTest, LostXServerOnAnotherThreadStillEndsTheProcess) {
    ChildResult result = run_in_child([&] {
        SPLASH_STATUS *splash = loaded_splash("label .l -text splash\npack .l\nreport evaluated\n");
        CHILD_CHECK(splash != nullptr);
        CHILD_CHECK(splash_launch(splash, "/usr/bin/app") == 0);
        auto open_display =
            reinterpret_cast<void *(*)(const char *)>(dlsym(splash->tk_handle, "XOpenDisplay"));
        auto sync = reinterpret_cast<int (*)(void *, int)>(dlsym(splash->tk_handle, "XSync"));
        CHILD_CHECK(open_display != nullptr && sync != nullptr);
        void *own = open_display(nullptr);
        CHILD_CHECK(own != nullptr);
        CHILD_CHECK(kill(display.pid(), SIGTERM) == 0);
        // The splash thread is parked first, so that it is out of Xlib when
        // Xlib exits; then the main thread's own connection breaks, and Xlib
        // ends the process from here. A parked main thread would time out.
        CHILD_CHECK(eventually([] { return splash_display_lost == 1; }));
        for (;;) {
            sync(own, 0);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return 0;
    });
    ASSERT_FALSE(result.timed_out) << result.err;
    EXPECT_EQ(result.exit_code(), 1) << result.err;
    EXPECT_EQ(without_pids(result.err)
                  .rfind("SPLASH: X server connection lost; splash screen closed.\n", 0),
              0u)
        << result.err;
}

}  // namespace
