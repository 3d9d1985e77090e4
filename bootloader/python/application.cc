#include "python/application.h"

#include <pthread.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "archive/extraction.h"
#include "archive/format_names.h"
#include "archive/reader.h"
#include "base/messages.h"
#include "base/paths.h"
#include "python/interpreter_config.h"
#include "python/python_api.h"

// Flush the stream in use and, when the application replaced it, the one the
// interpreter started with.
static const char flush_stdout[] =
    "import sys; sys.stdout.flush();         (sys.__stdout__.flush if sys.__stdout__         "
    "is not sys.stdout else (lambda: None))()";
static const char flush_stderr[] =
    "import sys; sys.stderr.flush();         (sys.__stderr__.flush if sys.__stderr__         "
    "is not sys.stderr else (lambda: None))()";
// The 129 bytes are 128 characters and the terminating null. The runs of spaces inside the
// literals count too, so a change of spacing that alters the length stops the build.
static_assert(sizeof flush_stdout == 129 && sizeof flush_stderr == 129);

APPLICATION_RESULT application_launch(ARCHIVE_STATUS *status, int argc, char **argv) {
    if (interpreter_library_load(status) != 0) return APPLICATION_FAILED;
    // Set before interpreter_start, so that after a failed start interpreter_shutdown still asks
    // Py_IsInitialized whether there is something to finalize.
    status->python_loaded = true;
    if (interpreter_start(status, argc, argv) != 0) return APPLICATION_FAILED;
    if (import_modules(status) != 0) return APPLICATION_FAILED;
    if (install_pyz_archives(status) != 0) return APPLICATION_FAILED;
    return run_scripts(status);
}

static void print_pending_error() {
    if (python_api.PyErr_Occurred() != nullptr) {
        python_api.PyErr_Print();
        python_api.PyErr_Clear();
    }
}

// Whether the exception PyErr_Print has just printed (it keeps it as
// sys.last_type) is KeyboardInterrupt itself: python ends by SIGINT for that
// type only, not for its subclasses.
static bool last_exception_was_interrupt() {
    PyObject *last_type = python_api.PySys_GetObject("last_type");  // borrowed
    PyObject *builtins = python_api.PyImport_ImportModule("builtins");
    if (last_type == nullptr || builtins == nullptr) {
        if (builtins != nullptr) python_api.Py_DecRef(builtins);
        python_api.PyErr_Clear();
        return false;
    }
    PyObject *interrupt = python_api.PyObject_GetAttrString(builtins, "KeyboardInterrupt");
    bool same = interrupt != nullptr && interrupt == last_type;
    if (interrupt != nullptr) python_api.Py_DecRef(interrupt);
    python_api.Py_DecRef(builtins);
    python_api.PyErr_Clear();
    return same;
}

// Unmarshals and executes one bootstrap module, reporting a failure.
static int import_module(const ARCHIVE_STATUS *status, const TOC_ENTRY *entry) {
    unsigned char *data = archive_read_entry(status, entry);
    if (data == nullptr) return -1;
    PyObject *code = python_api.PyMarshal_ReadObjectFromString(reinterpret_cast<const char *>(data),
                                                               entry->uncompressed_length);
    PyObject *module = nullptr;
    // A failed unmarshal leaves module null as well, so the check below handles both failures, and
    // the pending Python error tells them apart.
    if (code != nullptr) module = python_api.PyImport_ExecCodeModule(entry->name, code);
    if (module == nullptr) {
        report_error("Module object for %s is NULL!\n", entry->name);
        print_pending_error();
        free(data);
        return -1;
    }
    // An error left pending despite success is printed and cleared here, so that the next API call
    // is not blamed for it.
    print_pending_error();
    free(data);
    return 0;
}

// The descriptor for the application, or -1 for none. import_modules reads it once, so a value set
// after that has no effect.
int application_splash_channel = -1;

// Names the splash channel's descriptor in sys, as text; without it the
// application simply has no splash channel, so a failure is not reported.
static void hand_over_splash_channel() {
    if (application_splash_channel < 0) return;
    PyObject *number = python_api.PyUnicode_FromFormat("%d", application_splash_channel);
    // Either failure leaves a Python exception pending, which would otherwise surface in the first
    // bootstrap module.
    if (number == nullptr || python_api.PySys_SetObject(SYS_SPLASH_CHANNEL, number) != 0)
        python_api.PyErr_Clear();
    // PySys_SetObject takes a reference of its own, so ours is released whether or not it
    // succeeded.
    if (number != nullptr) python_api.Py_DecRef(number);
}

int import_modules(const ARCHIVE_STATUS *status) {
    PyObject *run_dir = python_api.PyUnicode_DecodeFSDefault(status->runtime_dir);
    if (run_dir == nullptr) {
        report_error("Failed to get _ZEBPASS as PyObject.\n");
        return -1;
    }
    // The run directory and the splash descriptor go into sys before the loop, because the
    // bootstrap modules execute as they are imported and may read them.
    python_api.PySys_SetObject(SYS_RUN_DIR, run_dir);
    hand_over_splash_channel();
    for (const TOC_ENTRY *entry = archive_first_entry(status); archive_entry_in_toc(status, entry);
         entry = archive_next_entry(status, entry)) {
        // Both module type codes are treated alike, and the modules execute in the order of the
        // archive's table.
        if (entry->type_code != TYPE_MODULE && entry->type_code != TYPE_MODULE_ALT) continue;
        if (import_module(status, entry) != 0) return -1;
    }
    return 0;
}

int install_pyz_archives(const ARCHIVE_STATUS *status) {
    for (const TOC_ENTRY *entry = archive_first_entry(status); archive_entry_in_toc(status, entry);
         entry = archive_next_entry(status, entry)) {
        if (entry->type_code != TYPE_PYZ) continue;
        if (install_pyz_entry(status, entry) != 0) return -1;
    }
    return 0;
}

int install_pyz_entry(const ARCHIVE_STATUS *status, const TOC_ENTRY *entry) {
    PyObject *archive_path = python_api.PyUnicode_DecodeFSDefault(status->archive_path);
    if (archive_path == nullptr) {
        report_error("Installing PYZ: Could not decode archive path!\n");
        return -1;
    }
    // data_offset counts from the start of the archive, not of the file that holds it. With
    // archive_start 4096 and data_offset 100, the sys.path item ends in "?4196".
    unsigned long long position = status->archive_start + entry->data_offset;
    PyObject *item = python_api.PyUnicode_FromFormat("%U?%llu", archive_path, position);
    python_api.Py_DecRef(archive_path);
    if (item == nullptr) {
        report_error("Installing PYZ: Could not make sys.path item!\n");
        return -1;
    }
    // A borrowed reference: path must not be released here.
    PyObject *path = python_api.PySys_GetObject("path");
    if (path == nullptr) {
        report_error("Installing PYZ: Could not get sys.path!\n");
        python_api.Py_DecRef(item);
        return -1;
    }
    if (python_api.PyList_Append(path, item) != 0) {
        report_error("Failed to append PYZ entry to sys.path!\n");
        return -1;
    }
    return 0;
}

// Runs one script entry in __main__.
static APPLICATION_RESULT run_script(const ARCHIVE_STATUS *status, const TOC_ENTRY *entry,
                                     PyObject *main_module, PyObject *main_dict) {
    unsigned char *data = archive_read_entry(status, entry);
    if (data == nullptr) return APPLICATION_FAILED;
    char path[QNZ_PATH_MAX];
    int length = snprintf(path, sizeof path, "%s%c%s.py", status->runtime_dir, '/', entry->name);
    if (length < 0 || length >= static_cast<int>(QNZ_PATH_MAX)) {
        report_error("Absolute path to script exceeds PATH_MAX\n");
        free(data);
        return APPLICATION_FAILED;
    }
    // A run directory that is not UTF-8 makes PyUnicode_FromString fail with
    // an error pending, and a null value would delete __file__ instead; the
    // file-system decoding gives the name Python itself would use.
    PyObject *file = python_api.PyUnicode_FromString(path);
    if (file == nullptr) {
        python_api.PyErr_Clear();
        file = python_api.PyUnicode_DecodeFSDefault(path);
    }
    if (file != nullptr) {
        python_api.PyObject_SetAttrString(main_module, "__file__", file);
        python_api.Py_DecRef(file);
    } else {
        python_api.PyErr_Clear();
    }

    PyObject *code = python_api.PyMarshal_ReadObjectFromString(reinterpret_cast<const char *>(data),
                                                               entry->uncompressed_length);
    if (code == nullptr) {
        report_error("Failed to unmarshal code object for %s\n", entry->name);
        python_api.PyErr_Print();
        free(data);
        return APPLICATION_FAILED;
    }
    python_api.PyObject_SetAttrString(main_module, "_qnz_main_co", code);
    PyObject *result = python_api.PyEval_EvalCode(code, main_dict, main_dict);
    if (result == nullptr) {
        python_api.PyErr_Print();
        report_error("Failed to execute script '%s' due to unhandled exception!\n", entry->name);
        free(data);
        return last_exception_was_interrupt() ? APPLICATION_INTERRUPTED : APPLICATION_RAISED;
    }
    free(data);
    return APPLICATION_COMPLETED;
}

int application_end_by_interrupt() {
    signal(SIGINT, SIG_DFL);
    sigset_t interrupt;
    sigemptyset(&interrupt);
    sigaddset(&interrupt, SIGINT);
    pthread_sigmask(SIG_UNBLOCK, &interrupt, nullptr);
    raise(SIGINT);
    return APPLICATION_INTERRUPTED;
}

APPLICATION_RESULT run_scripts(const ARCHIVE_STATUS *status) {
    // This reference and the dictionary's below are borrowed, so neither is released on any path.
    PyObject *main_module = python_api.PyImport_AddModule("__main__");
    if (main_module == nullptr) {
        report_error("Could not get __main__ module.\n");
        return APPLICATION_FAILED;
    }
    PyObject *main_dict = python_api.PyModule_GetDict(main_module);
    if (main_dict == nullptr) {
        report_error("Could not get __main__ module's dict.\n");
        return APPLICATION_FAILED;
    }
    for (const TOC_ENTRY *entry = archive_first_entry(status); archive_entry_in_toc(status, entry);
         entry = archive_next_entry(status, entry)) {
        if (entry->type_code != TYPE_SCRIPT) continue;
        APPLICATION_RESULT result = run_script(status, entry, main_module, main_dict);
        // A script that fails or raises keeps the later ones from running; an archive without
        // scripts counts as completed.
        if (result != APPLICATION_COMPLETED) return result;
    }
    return APPLICATION_COMPLETED;
}

void interpreter_shutdown(ARCHIVE_STATUS *status) {
    // Must come first: without the library loaded, python_api cannot be called, not even for
    // Py_IsInitialized.
    if (!status->python_loaded) return;
    if (python_api.Py_IsInitialized() == 0) return;
    // The streams are flushed in separate runs, so an exception while flushing stdout does not
    // skip stderr. Both have to happen before Py_Finalize, while sys still exists.
    python_api.PyRun_SimpleStringFlags(flush_stdout, nullptr);
    python_api.PyRun_SimpleStringFlags(flush_stderr, nullptr);
    python_api.Py_Finalize();
}
