#pragma once
// The Python embedding interface as the bootloader sees it: the few CPython
// types it needs, declared here so that one build serves every supported
// version, and the process-wide table of functions bound from the library.

#include <sys/types.h>
#include <wchar.h>

#include <cstddef>
#include <cstdint>

#include "archive/archive_status.h"

typedef ssize_t Py_ssize_t;

/// Every Python object is only ever handled through a pointer.
struct PyObject;
/// The configuration record; its layout differs per version (interpreter_config.h).
struct PyConfig;
struct PyCompilerFlags;

/// Result of the configuration functions, returned and passed by value; the
/// same in 3.8 to 3.15.
struct PyStatus {
    int _type;
    const char *func;
    const char *err_msg;
    int exitcode;
};

/// A list of wide strings inside PyConfig; set only through the library.
struct PyWideStringList {
    Py_ssize_t length;
    wchar_t **items;
};

/// The pre-configuration, identical in 3.8 to 3.15.
struct PyPreConfig {
    int _config_init;
    int parse_argv;
    int isolated;
    int use_environment;
    int configure_locale;
    int coerce_c_locale;
    int coerce_c_locale_warn;
    int utf8_mode;
    int dev_mode;
    int allocator;
};
static_assert(sizeof(PyPreConfig) == 40);
static_assert(offsetof(PyPreConfig, utf8_mode) == 28);
static_assert(offsetof(PyPreConfig, dev_mode) == 32);

// The bound functions in binding order: X(name, result type, parameter list).
#define QNZ_PYTHON_FUNCTIONS(X)                                                             \
    X(Py_DecRef, void, (PyObject *))                                                        \
    X(Py_DecodeLocale, wchar_t *, (const char *, size_t *))                                 \
    X(Py_ExitStatusException, void, (PyStatus))                                             \
    X(Py_Finalize, void, (void))                                                            \
    X(Py_InitializeFromConfig, PyStatus, (const PyConfig *))                                \
    X(Py_IsInitialized, int, (void))                                                        \
    X(Py_PreInitialize, PyStatus, (const PyPreConfig *))                                    \
    X(PyConfig_Clear, void, (PyConfig *))                                                   \
    X(PyConfig_InitIsolatedConfig, void, (PyConfig *))                                      \
    X(PyConfig_Read, PyStatus, (PyConfig *))                                                \
    X(PyConfig_SetBytesString, PyStatus, (PyConfig *, wchar_t **, const char *))            \
    X(PyConfig_SetString, PyStatus, (PyConfig *, wchar_t **, const wchar_t *))              \
    X(PyConfig_SetWideStringList, PyStatus,                                                 \
      (PyConfig *, PyWideStringList *, Py_ssize_t, wchar_t **))                             \
    X(PyErr_Clear, void, (void))                                                            \
    X(PyErr_Fetch, void, (PyObject **, PyObject **, PyObject **))                           \
    X(PyErr_NormalizeException, void, (PyObject **, PyObject **, PyObject **))              \
    X(PyErr_Occurred, PyObject *, (void))                                                   \
    X(PyErr_Print, void, (void))                                                            \
    X(PyErr_Restore, void, (PyObject *, PyObject *, PyObject *))                            \
    X(PyEval_EvalCode, PyObject *, (PyObject *, PyObject *, PyObject *))                    \
    X(PyImport_AddModule, PyObject *, (const char *))                                       \
    X(PyImport_ExecCodeModule, PyObject *, (const char *, PyObject *))                      \
    X(PyImport_ImportModule, PyObject *, (const char *))                                    \
    X(PyList_Append, int, (PyObject *, PyObject *))                                         \
    X(PyMarshal_ReadObjectFromString, PyObject *, (const char *, Py_ssize_t))               \
    X(PyMem_RawFree, void, (void *))                                                        \
    X(PyModule_GetDict, PyObject *, (PyObject *))                                           \
    X(PyObject_CallFunction, PyObject *, (PyObject *, const char *, ...))                   \
    X(PyObject_CallFunctionObjArgs, PyObject *, (PyObject *, ...))                          \
    X(PyObject_GetAttrString, PyObject *, (PyObject *, const char *))                       \
    X(PyObject_SetAttrString, int, (PyObject *, const char *, PyObject *))                  \
    X(PyObject_Str, PyObject *, (PyObject *))                                               \
    X(PyPreConfig_InitIsolatedConfig, void, (PyPreConfig *))                                \
    X(PyRun_SimpleStringFlags, int, (const char *, PyCompilerFlags *))                      \
    X(PyStatus_Exception, int, (PyStatus))                                                  \
    X(PySys_GetObject, PyObject *, (const char *))                                          \
    X(PySys_SetObject, int, (const char *, PyObject *))                                     \
    X(PyUnicode_AsUTF8, const char *, (PyObject *))                                         \
    X(PyUnicode_Decode, PyObject *, (const char *, Py_ssize_t, const char *, const char *)) \
    X(PyUnicode_DecodeFSDefault, PyObject *, (const char *))                                \
    X(PyUnicode_FromFormat, PyObject *, (const char *, ...))                                \
    X(PyUnicode_FromString, PyObject *, (const char *))                                     \
    X(PyUnicode_Join, PyObject *, (PyObject *, PyObject *))                                 \
    X(PyUnicode_Replace, PyObject *, (PyObject *, PyObject *, PyObject *, Py_ssize_t))

#define QNZ_PYTHON_SLOT(name, result, parameters) result(*name) parameters;
/// One slot per bound function, named after it, in binding order.
struct PYTHON_API {
    QNZ_PYTHON_FUNCTIONS(QNZ_PYTHON_SLOT)
};
#undef QNZ_PYTHON_SLOT

constexpr int PYTHON_API_FUNCTION_COUNT = 44;
static_assert(sizeof(PYTHON_API) == PYTHON_API_FUNCTION_COUNT * sizeof(void *));

/// The process-wide table; slots start null and are filled once by
/// bind_python_functions.
extern PYTHON_API python_api;

/// Size of the buffer that holds the library's file name.
constexpr int PYTHON_LIBRARY_NAME_MAX = 64;

/// Loads the library named in the cookie from runtime_dir, binds all
/// functions and checks its version against the cookie's, reporting why when
/// it cannot.
int interpreter_library_load(const ARCHIVE_STATUS *status);

/// Looks every function up in the opened library, in binding order, stopping
/// at the first one missing, which it reports.
int bind_python_functions(void *handle);

/// The opened library's own version as major * 100 + minor, read from the
/// text of its Py_GetVersion (which needs no initialised interpreter); -1
/// when it lacks the function or the text does not begin with "M.m".
int python_library_version(void *handle);

/// Refuses a library that is not the version the archive was built for: the
/// configuration record is laid out and sized for that version, and another
/// library would read and write past it. Reports a refusal.
int check_python_library_version(void *handle, const char *path, uint32_t archive_version);
