// A stand-in for the Python shared library: it exports the 44 functions the
// bootloader binds and Py_GetVersion, records every interesting call, and runs tiny "scripts".
//
// Script language. PyMarshal_ReadObjectFromString turns the entry's bytes into
// a "code object" that holds them as text; PyEval_EvalCode and
// PyImport_ExecCodeModule run that text one command per line:
//   print TEXT      writes TEXT and a newline to stdout and flushes
//   env NAME        prints "NAME=value", or "NAME unset"
//   argv            prints "argv[i]=..." for each element of the argv list set
//                   in the configuration (UTF-8, undecodable bytes restored)
//   zebpass         prints "_ZEBPASS=" and the string set as sys._ZEBPASS
//   syspath         prints "path[i]=..." for each item appended to sys.path
//   file            prints "__file__=" and __main__.__file__
//   pid             prints "pid=" and the process id
//   sleep SECONDS   sleeps (fractions allowed)
//   kill SIGNUM     raises that signal in this process
//   exit N          flushes stdout and stderr and ends the process with N at
//                   once (_exit: no exit handlers, so no sanitizer leak report)
//   raise           leaves an error pending and makes the run fail (NULL)
//   pending         leaves an error pending but lets the run go on
// Unknown lines are ignored. PyErr_Print writes "Traceback (double)\n" to
// stderr when an error is pending and clears it.
//
// Inspection. Every call worth checking appends one line "Function details"
// (Py_InitializeFromConfig also tells how many bytes stdout and stderr still
// held unflushed) to a trace, readable through double_trace() and, when QNZ_DOUBLE_LOG names a
// file, appended to that file as well. double_config_snapshot() gives the raw
// bytes of the configuration as Py_InitializeFromConfig received it, and
// double_decoded_outstanding() how many strings made by Py_DecodeLocale have
// not been released with PyMem_RawFree yet.
//
// Knobs (environment, read when used):
//   QNZ_DOUBLE_PYTHON_VERSION  layout of the configuration record (default:
//                              guessed from the size of the buffer, 3.10 for
//                              the size that 3.9 shares)
//   QNZ_DOUBLE_FAIL            comma-separated "Function" or "Function@N": that
//                              function fails (every call, or only the Nth)
//   QNZ_DOUBLE_LIBRARY_VERSION  the version Py_GetVersion claims (default:
//                              QNZ_DOUBLE_PYTHON_VERSION, else 312)
//   QNZ_DOUBLE_EXIT_STATUS_RETURNS  when set, Py_ExitStatusException returns
//                              instead of ending the process
// Compile definitions: DOUBLE_OMIT_<Function> leaves a function out;
// DOUBLE_FAIL_PREINIT and DOUBLE_FAIL_INIT make Py_PreInitialize or
// Py_InitializeFromConfig fail.

#include <malloc.h>
#include <signal.h>
#include <stdio_ext.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <cwchar>
#include <map>
#include <set>
#include <string>
#include <vector>

typedef ssize_t Py_ssize_t;

struct PyStatus {
    int _type;
    const char *func;
    const char *err_msg;
    int exitcode;
};

struct PyWideStringList {
    Py_ssize_t length;
    wchar_t **items;
};

struct PyPreConfig {
    int _config_init, parse_argv, isolated, use_environment, configure_locale, coerce_c_locale,
        coerce_c_locale_warn, utf8_mode, dev_mode, allocator;
};

struct PyConfig;
struct PyCompilerFlags;

struct PyObject {
    enum Kind { STRING, CODE, MODULE, DICT, LIST, NONE, ERROR } kind;
    std::string text;
    std::vector<PyObject *> items;
    std::map<std::string, PyObject *> attributes;
    PyObject *dict = nullptr;
};

namespace {

// Offsets of the fields the double itself reads or presets, per version.
struct Layout {
    int version;
    size_t size;
    size_t argv, site_import, write_bytecode, configure_c_stdio, buffered_stdio,
        module_search_paths_set;
};
const Layout layouts[] = {
    {308, 360, 96, 152, 176, 192, 196, 248},  {309, 392, 96, 152, 176, 192, 196, 248},
    {310, 392, 104, 152, 180, 196, 200, 272}, {311, 424, 120, 168, 196, 212, 216, 296},
    {312, 432, 128, 176, 204, 220, 224, 304}, {313, 448, 128, 176, 204, 220, 224, 312},
    {314, 456, 128, 176, 204, 220, 224, 320}, {315, 456, 128, 176, 204, 220, 224, 320},
};
constexpr size_t INSTALL_SIGNAL_HANDLERS = 16;

std::string trace;
std::vector<unsigned char> snapshot;
std::vector<std::string> config_argv;
std::map<std::string, int> call_counts;
std::set<void *> decoded_strings;  // made by Py_DecodeLocale, not yet freed
bool initialized = false;
bool error_pending = false;
PyObject none_object{PyObject::NONE, {}, {}, {}, nullptr};
PyObject error_object{PyObject::ERROR, "error", {}, {}, nullptr};
PyObject sys_module{PyObject::MODULE, "sys", {}, {}, nullptr};
PyObject sys_path{PyObject::LIST, {}, {}, {}, nullptr};
std::map<std::string, PyObject *> modules;

// Fields set through the setters of one configuration, so Clear can free them.
struct SetField {
    PyConfig *config;
    size_t offset;
    bool is_list;
};
std::vector<SetField> set_fields;

void record(const std::string &line) {
    trace += line;
    trace += '\n';
    if (const char *log = getenv("QNZ_DOUBLE_LOG")) {
        if (FILE *file = fopen(log, "a")) {
            fprintf(file, "%s\n", line.c_str());
            fclose(file);
        }
    }
}

// True when QNZ_DOUBLE_FAIL asks this call of the function to fail.
bool should_fail(const char *function) {
    int call = ++call_counts[function];
    const char *spec = getenv("QNZ_DOUBLE_FAIL");
    if (spec == nullptr) return false;
    std::string list = std::string(",") + spec + ",";
    if (list.find("," + std::string(function) + ",") != std::string::npos) return true;
    return list.find("," + std::string(function) + "@" + std::to_string(call) + ",") !=
           std::string::npos;
}

PyStatus status_ok() { return PyStatus{0, nullptr, nullptr, 0}; }
PyStatus status_error(const char *function, const char *message) {
    return PyStatus{1, function, message, 0};
}

// The layout chosen when the configuration was initialised.
const Layout *config_layout = nullptr;

// The layout named by QNZ_DOUBLE_PYTHON_VERSION; without it, the largest one
// that fits the buffer the bootloader allocated (3.9 and 3.10 have the same
// size: 3.10 is taken), so that a missing setting never writes past it.
const Layout *layout_for(PyConfig *config) {
    if (const char *text = getenv("QNZ_DOUBLE_PYTHON_VERSION")) {
        for (const Layout &layout : layouts)
            if (layout.version == atoi(text)) return &layout;
        return nullptr;
    }
    size_t room = malloc_usable_size(config);
    const Layout *chosen = nullptr;
    for (const Layout &layout : layouts)
        if (layout.size <= room) chosen = &layout;
    return chosen;
}

void put_int(PyConfig *config, size_t offset, int value) {
    memcpy(reinterpret_cast<unsigned char *>(config) + offset, &value, sizeof value);
}

// Bytes to wide characters the way Python's locale decoding does under UTF-8
// with surrogateescape: undecodable bytes become U+DC80..U+DCFF.
std::wstring decode_utf8(const char *bytes) {
    std::wstring out;
    const unsigned char *p = reinterpret_cast<const unsigned char *>(bytes);
    while (*p) {
        unsigned c = *p;
        int extra = c < 0x80 ? 0 : (c >> 5) == 6 ? 1 : (c >> 4) == 14 ? 2 : (c >> 3) == 30 ? 3 : -1;
        unsigned value = extra == 0 ? c : extra == 1 ? c & 0x1f : extra == 2 ? c & 0x0f : c & 0x07;
        bool ok = extra >= 0;
        for (int i = 1; ok && i <= extra; ++i) {
            if ((p[i] & 0xc0) != 0x80)
                ok = false;
            else
                value = (value << 6) | (p[i] & 0x3f);
        }
        if (ok && extra > 0 &&
            (value < (extra == 1   ? 0x80u
                      : extra == 2 ? 0x800u
                                   : 0x10000u) ||
             value > 0x10ffff || (value >= 0xd800 && value <= 0xdfff)))
            ok = false;
        if (!ok) {
            out += static_cast<wchar_t>(0xdc00 + c);
            ++p;
            continue;
        }
        out += static_cast<wchar_t>(value);
        p += extra + 1;
    }
    return out;
}

std::string encode_utf8(const wchar_t *text) {
    std::string out;
    for (; *text; ++text) {
        unsigned c = static_cast<unsigned>(*text);
        if (c >= 0xdc80 && c <= 0xdcff) {
            out += static_cast<char>(c - 0xdc00);
        } else if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xc0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3f));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xe0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
            out += static_cast<char>(0x80 | (c & 0x3f));
        } else {
            out += static_cast<char>(0xf0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3f));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
            out += static_cast<char>(0x80 | (c & 0x3f));
        }
    }
    return out;
}

wchar_t *wide_duplicate(const std::wstring &text) {
    wchar_t *copy = static_cast<wchar_t *>(malloc((text.size() + 1) * sizeof(wchar_t)));
    if (copy != nullptr) wmemcpy(copy, text.c_str(), text.size() + 1);
    return copy;
}

// Objects are never freed (Py_DecRef does nothing) but stay reachable from
// here, so leak checkers do not flag them.
std::vector<PyObject *> all_objects;

PyObject *new_object(PyObject::Kind kind, const std::string &text) {
    PyObject *object = new PyObject{kind, text, {}, {}, nullptr};
    all_objects.push_back(object);
    return object;
}

void say(const std::string &line) {
    fputs(line.c_str(), stdout);
    fputc('\n', stdout);
    fflush(stdout);
}

const char *text_of(PyObject *object) {
    return object == nullptr                  ? "<null>"
           : object->kind == PyObject::STRING ? object->text.c_str()
                                              : "<object>";
}

// Runs a code object's text; false when it raised.
bool run_code(const std::string &code) {
    size_t start = 0;
    while (start < code.size()) {
        size_t end = code.find('\n', start);
        if (end == std::string::npos) end = code.size();
        std::string line = code.substr(start, end - start);
        start = end + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        std::string word = line.substr(0, line.find(' '));
        std::string rest = line.size() > word.size() ? line.substr(word.size() + 1) : "";
        if (word == "print") {
            say(rest);
        } else if (word == "env") {
            const char *value = getenv(rest.c_str());
            say(value != nullptr ? rest + "=" + value : rest + " unset");
        } else if (word == "argv") {
            for (size_t i = 0; i < config_argv.size(); ++i)
                say("argv[" + std::to_string(i) + "]=" + config_argv[i]);
        } else if (word == "zebpass") {
            auto found = sys_module.attributes.find("_ZEBPASS");
            say(std::string("_ZEBPASS=") +
                (found != sys_module.attributes.end() ? text_of(found->second) : ""));
        } else if (word == "syspath") {
            for (size_t i = 0; i < sys_path.items.size(); ++i)
                say("path[" + std::to_string(i) + "]=" + text_of(sys_path.items[i]));
        } else if (word == "file") {
            auto main = modules.find("__main__");
            PyObject *file = nullptr;
            if (main != modules.end() && main->second->attributes.count("__file__"))
                file = main->second->attributes["__file__"];
            say(std::string("__file__=") + text_of(file));
        } else if (word == "pid") {
            say("pid=" + std::to_string(getpid()));
        } else if (word == "sleep") {
            double seconds = strtod(rest.c_str(), nullptr);
            timespec pause{static_cast<time_t>(seconds),
                           static_cast<long>((seconds - static_cast<time_t>(seconds)) * 1e9)};
            while (nanosleep(&pause, &pause) != 0) {
            }
        } else if (word == "kill") {
            raise(atoi(rest.c_str()));
        } else if (word == "exit") {
            fflush(stdout);
            fflush(stderr);
            _exit(atoi(rest.c_str()));
        } else if (word == "raise") {
            error_pending = true;
            return false;
        } else if (word == "pending") {
            error_pending = true;
        }
    }
    return true;
}

std::string list_text(Py_ssize_t length, wchar_t **items) {
    std::string out = "[";
    for (Py_ssize_t i = 0; i < length; ++i) {
        if (i) out += "|";
        out += items[i] != nullptr ? encode_utf8(items[i]) : "<null>";
    }
    return out + "]";
}

void free_list(PyWideStringList *list) {
    for (Py_ssize_t i = 0; i < list->length; ++i) free(list->items[i]);
    free(list->items);
    list->length = 0;
    list->items = nullptr;
}

}  // namespace

extern "C" {

/// The call trace recorded so far, one line per call.
const char *double_trace(void) { return trace.c_str(); }

/// The configuration's bytes as Py_InitializeFromConfig saw them.
const unsigned char *double_config_snapshot(size_t *size) {
    *size = snapshot.size();
    return snapshot.data();
}

/// How many strings made by Py_DecodeLocale still wait for PyMem_RawFree.
size_t double_decoded_outstanding(void) { return decoded_strings.size(); }

void Py_DecRef(PyObject *) {}

wchar_t *Py_DecodeLocale(const char *text, size_t *size) {
    if (should_fail("Py_DecodeLocale") || text == nullptr) {
        if (size != nullptr) *size = static_cast<size_t>(-2);
        return nullptr;
    }
    std::wstring wide = decode_utf8(text);
    if (size != nullptr) *size = wide.size();
    wchar_t *copy = wide_duplicate(wide);
    decoded_strings.insert(copy);
    return copy;
}

void Py_ExitStatusException(PyStatus status) {
    record("Py_ExitStatusException");
    fprintf(stderr, "Fatal Python error: %s: %s\n", status.func ? status.func : "?",
            status.err_msg ? status.err_msg : "?");
    fflush(stderr);
    if (getenv("QNZ_DOUBLE_EXIT_STATUS_RETURNS") != nullptr) return;
    fflush(stdout);
    exit(status._type == 2 ? status.exitcode : 1);
}

#ifndef DOUBLE_OMIT_Py_Finalize
void Py_Finalize(void) {
    record("Py_Finalize");
    fflush(stdout);
    fflush(stderr);
    initialized = false;
}
#endif

PyStatus Py_InitializeFromConfig(const PyConfig *config) {
    // What the C streams still hold shows whether they were flushed before.
    record("Py_InitializeFromConfig pending_stdout=" + std::to_string(__fpending(stdout)) +
           " pending_stderr=" + std::to_string(__fpending(stderr)));
    const Layout *layout = config_layout;
    if (layout != nullptr) {
        const unsigned char *bytes = reinterpret_cast<const unsigned char *>(config);
        snapshot.assign(bytes, bytes + layout->size);
        PyWideStringList argv;
        memcpy(&argv, bytes + layout->argv, sizeof argv);
        config_argv.clear();
        for (Py_ssize_t i = 0; i < argv.length; ++i)
            config_argv.push_back(encode_utf8(argv.items[i]));
    }
#ifdef DOUBLE_FAIL_INIT
    return status_error("Py_InitializeFromConfig", "the double refuses to start");
#else
    if (should_fail("Py_InitializeFromConfig"))
        return status_error("Py_InitializeFromConfig", "the double refuses to start");
    initialized = true;
    return status_ok();
#endif
}

int Py_IsInitialized(void) {
    record("Py_IsInitialized");
    return initialized ? 1 : 0;
}

PyStatus Py_PreInitialize(const PyPreConfig *preconfig) {
    record("Py_PreInitialize utf8_mode=" + std::to_string(preconfig->utf8_mode) +
           " dev_mode=" + std::to_string(preconfig->dev_mode) +
           " configure_locale=" + std::to_string(preconfig->configure_locale) +
           " coerce_c_locale=" + std::to_string(preconfig->coerce_c_locale));
#ifdef DOUBLE_FAIL_PREINIT
    return status_error("Py_PreInitialize", "the double refuses to pre-initialize");
#else
    return status_ok();
#endif
}

void PyConfig_Clear(PyConfig *config) {
    record("PyConfig_Clear");
    unsigned char *bytes = reinterpret_cast<unsigned char *>(config);
    for (auto it = set_fields.begin(); it != set_fields.end();) {
        if (it->config != config) {
            ++it;
            continue;
        }
        if (it->is_list) {
            free_list(reinterpret_cast<PyWideStringList *>(bytes + it->offset));
        } else {
            wchar_t **field = reinterpret_cast<wchar_t **>(bytes + it->offset);
            free(*field);
            *field = nullptr;
        }
        it = set_fields.erase(it);
    }
}

void PyConfig_InitIsolatedConfig(PyConfig *config) {
    const Layout *layout = config_layout = layout_for(config);
    record("PyConfig_InitIsolatedConfig version=" + std::to_string(layout ? layout->version : 0));
    if (layout == nullptr) return;
    memset(config, 0, layout->size);
    // Presets that differ from what the bootloader must write, so that a
    // missing write shows.
    put_int(config, 4, 1);  // isolated
    put_int(config, INSTALL_SIGNAL_HANDLERS, 0);
    put_int(config, layout->site_import, 1);
    put_int(config, layout->write_bytecode, 1);
    put_int(config, layout->configure_c_stdio, 0);
    put_int(config, layout->buffered_stdio, 7);
    put_int(config, layout->module_search_paths_set, 0);
}

PyStatus PyConfig_Read(PyConfig *) {
    record("PyConfig_Read");
    return status_error("PyConfig_Read", "not provided by the double");
}

PyStatus PyConfig_SetBytesString(PyConfig *config, wchar_t **field, const char *text) {
    size_t offset =
        reinterpret_cast<unsigned char *>(field) - reinterpret_cast<unsigned char *>(config);
    record("PyConfig_SetBytesString " + std::to_string(offset) + " " + (text ? text : "<null>"));
    if (should_fail("PyConfig_SetBytesString") || text == nullptr)
        return status_error("PyConfig_SetBytesString", "refused");
    free(*field);
    *field = wide_duplicate(decode_utf8(text));
    set_fields.push_back({config, offset, false});
    return status_ok();
}

PyStatus PyConfig_SetString(PyConfig *, wchar_t **, const wchar_t *) {
    record("PyConfig_SetString");
    return status_error("PyConfig_SetString", "not provided by the double");
}

PyStatus PyConfig_SetWideStringList(PyConfig *config, PyWideStringList *list, Py_ssize_t length,
                                    wchar_t **items) {
    size_t offset =
        reinterpret_cast<unsigned char *>(list) - reinterpret_cast<unsigned char *>(config);
    record("PyConfig_SetWideStringList " + std::to_string(offset) + " " + list_text(length, items));
    if (should_fail("PyConfig_SetWideStringList"))
        return status_error("PyConfig_SetWideStringList", "refused");
    for (Py_ssize_t i = 0; i < length; ++i)
        if (items[i] == nullptr) return status_error("PyConfig_SetWideStringList", "null item");
    free_list(list);
    list->items = static_cast<wchar_t **>(calloc(length > 0 ? length : 1, sizeof(wchar_t *)));
    for (Py_ssize_t i = 0; i < length; ++i) list->items[i] = wide_duplicate(items[i]);
    list->length = length;
    set_fields.push_back({config, offset, true});
    return status_ok();
}

void PyErr_Clear(void) {
    record("PyErr_Clear");
    error_pending = false;
}

void PyErr_Fetch(PyObject **, PyObject **, PyObject **) { record("PyErr_Fetch"); }

void PyErr_NormalizeException(PyObject **, PyObject **, PyObject **) {
    record("PyErr_NormalizeException");
}

PyObject *PyErr_Occurred(void) { return error_pending ? &error_object : nullptr; }

void PyErr_Print(void) {
    record("PyErr_Print");
    if (error_pending) {
        fputs("Traceback (double)\n", stderr);
        fflush(stderr);
    }
    error_pending = false;
}

void PyErr_Restore(PyObject *, PyObject *, PyObject *) { record("PyErr_Restore"); }

PyObject *PyEval_EvalCode(PyObject *code, PyObject *globals, PyObject *locals) {
    record(std::string("PyEval_EvalCode") +
           (globals == locals ? " same-namespace" : " two-namespaces"));
    if (code == nullptr || code->kind != PyObject::CODE) return nullptr;
    return run_code(code->text) ? &none_object : nullptr;
}

PyObject *PyImport_AddModule(const char *name) {
    record(std::string("PyImport_AddModule ") + name);
    if (should_fail("PyImport_AddModule")) return nullptr;
    PyObject *&module = modules[name];
    if (module == nullptr) {
        module = new_object(PyObject::MODULE, name);
        module->dict = new_object(PyObject::DICT, name);
    }
    return module;
}

PyObject *PyImport_ExecCodeModule(const char *name, PyObject *code) {
    record(std::string("PyImport_ExecCodeModule ") + name);
    if (code == nullptr || code->kind != PyObject::CODE) return nullptr;
    if (!run_code(code->text)) return nullptr;
    PyObject *&module = modules[name];
    if (module == nullptr) {
        module = new_object(PyObject::MODULE, name);
        module->dict = new_object(PyObject::DICT, name);
    }
    return module;
}

PyObject *PyImport_ImportModule(const char *name) {
    record(std::string("PyImport_ImportModule ") + name);
    return nullptr;
}

int PyList_Append(PyObject *list, PyObject *item) {
    record(std::string("PyList_Append ") + text_of(item));
    if (should_fail("PyList_Append") || list == nullptr || list->kind != PyObject::LIST) return -1;
    list->items.push_back(item);
    return 0;
}

PyObject *PyMarshal_ReadObjectFromString(const char *data, Py_ssize_t length) {
    record("PyMarshal_ReadObjectFromString " + std::to_string(length));
    if (should_fail("PyMarshal_ReadObjectFromString")) {
        error_pending = true;
        return nullptr;
    }
    return new_object(PyObject::CODE, std::string(data, static_cast<size_t>(length)));
}

void PyMem_RawFree(void *pointer) {
    decoded_strings.erase(pointer);
    free(pointer);
}

PyObject *PyModule_GetDict(PyObject *module) {
    record("PyModule_GetDict");
    if (should_fail("PyModule_GetDict") || module == nullptr) return nullptr;
    return module->dict;
}

PyObject *PyObject_CallFunction(PyObject *, const char *, ...) {
    record("PyObject_CallFunction");
    return nullptr;
}

PyObject *PyObject_CallFunctionObjArgs(PyObject *, ...) {
    record("PyObject_CallFunctionObjArgs");
    return nullptr;
}

PyObject *PyObject_GetAttrString(PyObject *, const char *name) {
    record(std::string("PyObject_GetAttrString ") + name);
    return nullptr;
}

int PyObject_SetAttrString(PyObject *object, const char *name, PyObject *value) {
    record(std::string("PyObject_SetAttrString ") + name + "=" +
           (value != nullptr && value->kind == PyObject::CODE ? "<code>" : text_of(value)));
    if (object == nullptr) return -1;
    if (value == nullptr) {  // deletes the attribute; fails when there is none
        if (object->attributes.erase(name) == 1) return 0;
        error_pending = true;
        return -1;
    }
    object->attributes[name] = value;
    return 0;
}

PyObject *PyObject_Str(PyObject *) {
    record("PyObject_Str");
    return nullptr;
}

void PyPreConfig_InitIsolatedConfig(PyPreConfig *preconfig) {
    record("PyPreConfig_InitIsolatedConfig");
    memset(preconfig, 0, sizeof *preconfig);
    preconfig->isolated = 1;
    preconfig->utf8_mode = 7;  // presets the bootloader must overwrite
    preconfig->dev_mode = 7;
}

int PyRun_SimpleStringFlags(const char *text, PyCompilerFlags *flags) {
    record(std::string("PyRun_SimpleStringFlags ") + (flags == nullptr ? "" : "<flags> ") + text);
    fflush(stdout);
    fflush(stderr);
    return 0;
}

int PyStatus_Exception(PyStatus status) { return status._type != 0; }

PyObject *PySys_GetObject(const char *name) {
    record(std::string("PySys_GetObject ") + name);
    if (should_fail("PySys_GetObject")) return nullptr;
    if (strcmp(name, "path") == 0) return &sys_path;
    auto found = sys_module.attributes.find(name);
    return found != sys_module.attributes.end() ? found->second : nullptr;
}

int PySys_SetObject(const char *name, PyObject *value) {
    record(std::string("PySys_SetObject ") + name + "=" + text_of(value));
    sys_module.attributes[name] = value;
    return 0;
}

const char *PyUnicode_AsUTF8(PyObject *) {
    record("PyUnicode_AsUTF8");
    return nullptr;
}

PyObject *PyUnicode_Decode(const char *, Py_ssize_t, const char *, const char *) {
    record("PyUnicode_Decode");
    return nullptr;
}

PyObject *PyUnicode_DecodeFSDefault(const char *text) {
    record(std::string("PyUnicode_DecodeFSDefault ") + text);
    if (should_fail("PyUnicode_DecodeFSDefault")) return nullptr;
    return new_object(PyObject::STRING, text);
}

// Understands %U, %s, %d, %llu, %c and %%, which is all the bootloader uses.
PyObject *PyUnicode_FromFormat(const char *format, ...) {
    std::string out;
    va_list arguments;
    va_start(arguments, format);
    for (const char *p = format; *p; ++p) {
        if (*p != '%') {
            out += *p;
            continue;
        }
        ++p;
        if (*p == 'U') {
            out += text_of(va_arg(arguments, PyObject *));
        } else if (*p == 's') {
            out += va_arg(arguments, const char *);
        } else if (*p == 'd') {
            out += std::to_string(va_arg(arguments, int));
        } else if (*p == 'c') {
            out += static_cast<char>(va_arg(arguments, int));
        } else if (strncmp(p, "llu", 3) == 0) {
            out += std::to_string(va_arg(arguments, unsigned long long));
            p += 2;
        } else if (*p == '%') {
            out += '%';
        } else {
            out += "<bad format>";
            break;
        }
    }
    va_end(arguments);
    record("PyUnicode_FromFormat " + std::string(format) + " -> " + out);
    if (should_fail("PyUnicode_FromFormat")) return nullptr;
    return new_object(PyObject::STRING, out);
}

// Strict UTF-8, like the real one: undecodable bytes fail with an error pending.
PyObject *PyUnicode_FromString(const char *text) {
    record(std::string("PyUnicode_FromString ") + text);
    std::wstring wide = decode_utf8(text);
    for (wchar_t c : wide) {
        if (c >= 0xdc80 && c <= 0xdcff) {
            error_pending = true;
            return nullptr;
        }
    }
    return new_object(PyObject::STRING, text);
}

#ifndef DOUBLE_OMIT_PyUnicode_Join
PyObject *PyUnicode_Join(PyObject *, PyObject *) {
    record("PyUnicode_Join");
    return nullptr;
}
#endif

#ifndef DOUBLE_OMIT_PyUnicode_Replace
PyObject *PyUnicode_Replace(PyObject *, PyObject *, PyObject *, Py_ssize_t) {
    record("PyUnicode_Replace");
    return nullptr;
}
#endif

// Not one of the 44: the bootloader looks it up on its own to check the
// version. Answers QNZ_DOUBLE_LIBRARY_VERSION, else QNZ_DOUBLE_PYTHON_VERSION
// (both major * 100 + minor), else 3.12, the version of a default archive.
#ifndef DOUBLE_OMIT_Py_GetVersion
const char *Py_GetVersion(void) {
    static char text[64];
    const char *version = getenv("QNZ_DOUBLE_LIBRARY_VERSION");
    if (version == nullptr) version = getenv("QNZ_DOUBLE_PYTHON_VERSION");
    int number = version != nullptr ? atoi(version) : 312;
    snprintf(text, sizeof text, "%d.%d.0 (double, Jan  1 2024, 00:00:00) [stand-in]", number / 100,
             number % 100);
    return text;
}
#endif

}  // extern "C"
