// Loading Tcl/Tk and binding their functions, and what the splash operations
// do when loading or the thread's creation failed: all against stand-in
// libraries that record every call made into them.

#include "splash/tcltk_binding.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "splash/splash_resource.h"
#include "splash/splash_test_support.h"
#include "splash/splash_thread.h"
#include "support/run_in_child.h"

using splash_test::double_path;
using splash_test::library_mapped;
using splash_test::reported;

namespace {

/// The call log of a stand-in library, kept loaded by the test's own handle so
/// that it can be read after the code under test has closed the library.
class CallLog {
   public:
    explicit CallLog(const std::string &path) : handle_(dlopen(path.c_str(), RTLD_NOW)) {}
    ~CallLog() {
        if (handle_ != nullptr) dlclose(handle_);
    }
    CallLog(const CallLog &) = delete;
    CallLog &operator=(const CallLog &) = delete;
    std::string text() const {
        auto log = reinterpret_cast<const char *(*)()>(dlsym(handle_, "fake_call_log"));
        return log ? log() : "<no log>";
    }
    void clear() const {
        auto clear = reinterpret_cast<void (*)()>(dlsym(handle_, "fake_call_log_clear"));
        if (clear) clear();
    }

   private:
    void *handle_;
};

class TclTkBindingTest : public testing::Test {
   protected:
    void SetUp() override {
        splash = splash_status_create();
        ASSERT_NE(splash, nullptr);
    }
    void TearDown() override {
        splash_close(splash);
        splash_status_destroy(&splash);
    }
    void use(const std::string &tcl, const std::string &tk) {
        strcpy(splash->tcl_library_path, tcl.c_str());
        strcpy(splash->tk_library_path, tk.c_str());
    }

    SPLASH_STATUS *splash = nullptr;
};

TEST_F(TclTkBindingTest, LoadsAndBindsEveryFunction) {
    use(double_path("fake_tcl"), double_path("fake_tk"));
    testing::internal::CaptureStderr();
    ASSERT_EQ(splash_load_tcltk(splash), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(splash->tcltk_loaded, 1);
    EXPECT_NE(splash->tcl_handle, nullptr);
    EXPECT_NE(splash->tk_handle, nullptr);
    EXPECT_EQ(reinterpret_cast<void *>(tcltk.Tcl_Init), dlsym(splash->tcl_handle, "Tcl_Init"));
    EXPECT_EQ(reinterpret_cast<void *>(tcltk.Tcl_Free), dlsym(splash->tcl_handle, "Tcl_Free"));
    EXPECT_EQ(reinterpret_cast<void *>(tcltk.Tk_GetNumMainWindows),
              dlsym(splash->tk_handle, "Tk_GetNumMainWindows"));
    EXPECT_EQ(tcltk.Tcl_JoinThread, nullptr);  // optional, and the stand-in has none
}

// Whatever fails, one message, -1, and the handles that did open stay in the
// record until splash_close, which then calls no Tcl function.
TEST_F(TclTkBindingTest, FailuresLeaveTheOpenHandlesForClose) {
    const std::string failed = "SPLASH: Failed to load Tcl/Tk libraries!\n";
    const std::string missing = double_path("no_such_library");
    struct Case {
        std::string tcl, tk, message;
        bool tcl_open, tk_open;
    } cases[] = {
        {double_path("fake_tcl"), missing, failed, true, false},
        {missing, double_path("fake_tk"), failed, false, true},
        {missing, missing, failed, false, false},
        {double_path("fake_tcl_no_create_thread"), double_path("fake_tk"),
         "Cannot dlsym for Tcl_CreateThread\n", true, true},
        {double_path("fake_tcl_no_getvar2"), double_path("fake_tk"),
         "Cannot dlsym for Tcl_GetVar2\n", true, true},
        {double_path("fake_tcl"), double_path("fake_tk_no_main_windows"),
         "Cannot dlsym for Tk_GetNumMainWindows\n", true, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.tcl + " " + c.tk);
        CallLog tcl_log(c.tcl), tk_log(c.tk);
        use(c.tcl, c.tk);
        testing::internal::CaptureStderr();
        EXPECT_EQ(splash_load_tcltk(splash), -1);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), reported(c.message));
        EXPECT_EQ(splash->tcltk_loaded, 0);
        EXPECT_EQ(splash->tcl_handle != nullptr, c.tcl_open);
        EXPECT_EQ(splash->tk_handle != nullptr, c.tk_open);
        EXPECT_EQ(splash_launch(splash, "/bin/app"), -1);
        splash_show_text(splash, nullptr);

        splash_close(splash);
        EXPECT_EQ(splash->tcl_handle, nullptr);
        EXPECT_EQ(splash->tk_handle, nullptr);
        EXPECT_EQ(splash_launch(splash, "/bin/app"), -1);
        splash_show_text(splash, nullptr);
        splash_close(splash);
        if (c.tcl_open) {
            EXPECT_EQ(tcl_log.text(), "");
        }
        if (c.tk_open) {
            EXPECT_EQ(tk_log.text(), "");
        }
    }
}

// The Tk stand-in needs libfake_dep, which needs libfake_leaf, and no search
// path leads to either (as in a one-file parent, which has none for the
// libraries the application carries). The staged ones are opened first, in
// list order, and the loader then takes them for Tk's needs.
TEST_F(TclTkBindingTest, OpensTheOtherStagedLibrariesFirstInListOrder) {
    const std::string tcl = "libfake_tcl.so", tk = "libfake_tk_needs_dep.so";
    const std::string leaf = "libfake_leaf.so", dep = "libfake_dep.so";
    const std::string failed = "SPLASH: Failed to load Tcl/Tk libraries!\n";
    struct Case {
        std::vector<std::string> requirements;
        int result;
        std::vector<bool> opened;
        std::string message;
    } cases[] = {
        {{tcl, tk, leaf, dep, "_tk_library/tk.tcl"}, 0, {true, true}, ""},
        {{leaf, tcl, dep, tk}, 0, {true, true}, ""},
        // A library that cannot be opened is passed over silently.
        {{tcl, tk, "libno_such_library.so", leaf, dep}, 0, {false, true, true}, ""},
        // Dependant first: it cannot open before its own dependency is there.
        {{tcl, tk, dep, leaf}, -1, {false, true}, failed},
        {{tcl, tk, leaf}, -1, {true}, failed},
        {{tcl, tk}, -1, {}, failed},
    };
    for (const Case &c : cases) {
        std::string block;
        for (const std::string &name : c.requirements) block += name + '\0';
        SCOPED_TRACE(block);
        free(splash->requirements);
        splash->requirements = static_cast<char *>(malloc(block.size()));
        memcpy(splash->requirements, block.data(), block.size());
        splash->requirements_length = static_cast<int32_t>(block.size());
        use(double_path("fake_tcl"), double_path("fake_tk_needs_dep"));

        testing::internal::CaptureStderr();
        EXPECT_EQ(splash_load_tcltk(splash), c.result);
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  c.message.empty() ? "" : reported(c.message));
        ASSERT_EQ(splash->dependency_count, static_cast<int32_t>(c.opened.size()));
        for (std::size_t i = 0; i < c.opened.size(); ++i)
            EXPECT_EQ(splash->dependency_handles[i] != nullptr, c.opened[i]) << i;
        EXPECT_EQ(splash->tk_handle != nullptr, c.result == 0);

        splash_close(splash);
        EXPECT_EQ(splash->dependency_count, 0);
        EXPECT_EQ(splash->dependency_handles, nullptr);
        EXPECT_FALSE(library_mapped(dep));
        EXPECT_FALSE(library_mapped(leaf));
    }
}

// A start without a splash screen closes a null record (splash_screen_finish):
// nothing happens and nothing is said. In a child, so that a null
// dereference shows as that child's signal.
TEST(SplashCloseTest, NullRecordIsAccepted) {
    qnz_test::ChildResult child = qnz_test::run_in_child([] {
        splash_close(nullptr);
        return 0;
    });
    EXPECT_EQ(child.term_signal(), 0);
    EXPECT_EQ(child.exit_code(), 0);
    EXPECT_EQ(child.err, "");
}

// The stand-in Tcl behaves as one built without threads: Tcl_CreateThread
// fails and every thread is named null.
TEST_F(TclTkBindingTest, TclWithoutThreadsIsUnloadedAtOnce) {
    use(double_path("fake_tcl"), double_path("fake_tk"));
    CallLog tcl_log(double_path("fake_tcl")), tk_log(double_path("fake_tk"));
    ASSERT_EQ(splash_load_tcltk(splash), 0);
    tcl_log.clear();

    testing::internal::CaptureStderr();
    EXPECT_EQ(splash_launch(splash, "/bin/app"), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              reported("SPLASH: Tcl is not threaded. Only threaded tcl is supported.\n"));
    EXPECT_EQ(splash->tcltk_loaded, 0);
    EXPECT_EQ(splash->tcl_handle, nullptr);
    EXPECT_EQ(splash->tk_handle, nullptr);
    // No interpreter, no waiting: the close handshake finds no thread running.
    EXPECT_EQ(tcl_log.text(),
              "Tcl_MutexLock Tcl_FindExecutable Tcl_CreateThread Tcl_MutexUnlock "
              "Tcl_MutexLock Tcl_ConditionFinalize Tcl_MutexUnlock Tcl_Finalize ");
    EXPECT_EQ(tk_log.text(), "");

    tcl_log.clear();
    splash_show_text(splash, "a");
    splash_close(splash);
    EXPECT_EQ(tcl_log.text(), "");
}

}  // namespace
