#include "python/interpreter_config.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "archive/extraction_cache.h"
#include "archive/format_names.h"
#include "base/debug_log.h"
#include "base/messages.h"
#include "base/paths.h"

// Each version's own declaration gives these; one build serves all of them,
// so they are written down here.
static const CONFIG_LAYOUT config_layouts[] = {
    // version size dev sig use_seed seed argv name xopt warn site opt bytecode
    //   verbose c_stdio buffered home paths_set paths
    {308, 360, 12, 16, 20, 24, 96, 112, 120, 136, 152, 168, 176, 180, 192, 196, 240, 248, 256},
    {309, 392, 12, 16, 20, 24, 96, 112, 120, 136, 152, 168, 176, 180, 192, 196, 240, 248, 256},
    {310, 392, 12, 16, 20, 24, 104, 240, 120, 136, 152, 172, 180, 184, 196, 200, 256, 272, 280},
    {311, 424, 12, 16, 20, 24, 120, 264, 136, 152, 168, 188, 196, 200, 212, 216, 280, 296, 304},
    {312, 432, 12, 16, 20, 24, 128, 272, 144, 160, 176, 196, 204, 208, 220, 224, 288, 304, 312},
    {313, 448, 12, 16, 20, 24, 128, 280, 144, 160, 176, 196, 204, 208, 220, 224, 296, 312, 320},
    {314, 456, 12, 16, 20, 24, 128, 288, 144, 160, 176, 196, 204, 208, 220, 224, 304, 320, 328},
    {315, 456, 12, 16, 20, 24, 128, 288, 144, 160, 176, 196, 204, 208, 220, 224, 304, 320, 328},
};

// Matches exactly, with no fallback to a neighbouring version: 311 finds its row while 313 yields
// null, because offsets move between versions (program_name is at 112 for 309 and at 240 for 310).
// The result points into the static table and is not to be freed.
const CONFIG_LAYOUT *config_layout_for(int version) {
    for (const CONFIG_LAYOUT &layout : config_layouts)
        if (layout.version == version) return &layout;
    return nullptr;
}

// The offset must belong to the version the buffer was allocated for: 288, the place of home in
// 312, would miss it in a 311 record, where home is at 280.
static unsigned char *field_at(PyConfig *config, size_t offset) {
    return reinterpret_cast<unsigned char *>(config) + offset;
}
static void put_int(PyConfig *config, size_t offset, int32_t value) {
    memcpy(field_at(config, offset), &value, sizeof value);
}
static wchar_t **string_field(PyConfig *config, size_t offset) {
    return reinterpret_cast<wchar_t **>(field_at(config, offset));
}
static PyWideStringList *list_field(PyConfig *config, size_t offset) {
    return reinterpret_cast<PyWideStringList *>(field_at(config, offset));
}

PyConfig *config_allocate(int python_version) {
    const CONFIG_LAYOUT *layout = config_layout_for(python_version);
    if (layout == nullptr) return nullptr;
    return static_cast<PyConfig *>(calloc(1, layout->size));
}

void config_free(PyConfig *config) {
    if (config == nullptr) return;
    // PyConfig_Clear releases the strings and lists the record points to but not the record
    // itself, which came from calloc. It has to run first, while those pointers can still be read.
    python_api.PyConfig_Clear(config);
    free(config);
}

bool config_set_bytes(PyConfig *config, wchar_t **field, const char *value) {
    PyStatus status = python_api.PyConfig_SetBytesString(config, field, value);
    return !python_api.PyStatus_Exception(status);
}

bool config_set_program_name(PyConfig *config, int python_version, const char *executable_path) {
    const CONFIG_LAYOUT *layout = config_layout_for(python_version);
    if (layout == nullptr) return false;
    return config_set_bytes(config, string_field(config, layout->program_name), executable_path);
}

bool config_set_home(PyConfig *config, int python_version, const char *runtime_dir) {
    const CONFIG_LAYOUT *layout = config_layout_for(python_version);
    if (layout == nullptr) return false;
    return config_set_bytes(config, string_field(config, layout->home), runtime_dir);
}

// Sets a list field from wide strings; a null string (failed decoding) is
// never handed to the library.
static bool set_wide_list(PyConfig *config, size_t offset, Py_ssize_t count, wchar_t **items) {
    for (Py_ssize_t i = 0; i < count; ++i)
        if (items[i] == nullptr) return false;
    PyStatus status =
        python_api.PyConfig_SetWideStringList(config, list_field(config, offset), count, items);
    return !python_api.PyStatus_Exception(status);
}

bool config_set_module_search_paths(PyConfig *config, int python_version, const char *runtime_dir) {
    const CONFIG_LAYOUT *layout = config_layout_for(python_version);
    if (layout == nullptr) return false;
    char base_library[QNZ_PATH_MAX], lib_dynload[QNZ_PATH_MAX];
    int length =
        snprintf(base_library, sizeof base_library, "%s%c%s", runtime_dir, '/', BASE_LIBRARY_NAME);
    if (length < 0 || length >= static_cast<int>(QNZ_PATH_MAX)) return false;
    length = snprintf(lib_dynload, sizeof lib_dynload, "%s%c%s", runtime_dir, '/', LIB_DYNLOAD_DIR);
    if (length < 0 || length >= static_cast<int>(QNZ_PATH_MAX)) return false;

    wchar_t *paths[3];
    paths[0] = python_api.Py_DecodeLocale(base_library, nullptr);
    paths[1] = python_api.Py_DecodeLocale(lib_dynload, nullptr);
    paths[2] = python_api.Py_DecodeLocale(runtime_dir, nullptr);
    bool set = set_wide_list(config, layout->module_search_paths, 3, paths);
    put_int(config, layout->module_search_paths_set, 1);
    for (wchar_t *path : paths)
        if (path != nullptr) python_api.PyMem_RawFree(path);
    return set;
}

bool config_set_argv(PyConfig *config, int python_version, int argc, char **argv) {
    const CONFIG_LAYOUT *layout = config_layout_for(python_version);
    if (layout == nullptr) return false;
    int count = argc > 0 ? argc : 0;
    auto **arguments =
        static_cast<wchar_t **>(calloc(static_cast<std::size_t>(count) + 1, sizeof(wchar_t *)));
    if (arguments == nullptr) return false;
    for (int i = 0; i < count; ++i) arguments[i] = python_api.Py_DecodeLocale(argv[i], nullptr);
    bool set = set_wide_list(config, layout->argv, count, arguments);
    for (int i = 0; i < count; ++i)
        if (arguments[i] != nullptr) python_api.PyMem_RawFree(arguments[i]);
    free(arguments);
    return set;
}

bool config_apply_runtime_options(PyConfig *config, int python_version,
                                  const RUNTIME_OPTIONS *options) {
    const CONFIG_LAYOUT *layout = config_layout_for(python_version);
    if (layout == nullptr) return false;
    put_int(config, layout->site_import, 0);
    put_int(config, layout->write_bytecode, 0);
    put_int(config, layout->optimization_level, options->optimize);
    put_int(config, layout->verbose, options->verbose);
    put_int(config, layout->use_hash_seed, options->use_hash_seed);
    // The seed is a 64-bit field, so it is copied at its full width rather than through put_int.
    // It counts only when use_hash_seed is 1; otherwise the interpreter picks a random seed.
    memcpy(field_at(config, layout->hash_seed), &options->hash_seed, sizeof options->hash_seed);
    put_int(config, layout->dev_mode, options->dev_mode);
    put_int(config, layout->configure_c_stdio, 1);
    // The option is the inverse of the field: unbuffered 1 becomes buffered_stdio 0. Setting
    // configure_c_stdio above makes the interpreter apply this to the C streams too.
    put_int(config, layout->buffered_stdio, options->unbuffered ? 0 : 1);
    if (options->warn_option_count != 0 &&
        !set_wide_list(config, layout->warnoptions, options->warn_option_count,
                       options->warn_options))
        return false;
    if (options->x_option_count != 0 &&
        !set_wide_list(config, layout->xoptions, options->x_option_count, options->x_options))
        return false;
    // The isolated defaults leave this off; with it on, Ctrl-C raises KeyboardInterrupt in the
    // scripts, as it does under the python command.
    put_int(config, layout->install_signal_handlers, 1);
    return true;
}

bool interpreter_preinitialize(const RUNTIME_OPTIONS *options) {
    PyPreConfig preconfig;
    python_api.PyPreConfig_InitIsolatedConfig(&preconfig);
    // As python -I does: the interpreter sets LC_CTYPE from the environment
    // and coerces the C locale to a UTF-8 one, so that the preferred
    // encoding, UTF-8 mode and the decoding of the arguments are the ones
    // the unfrozen script gets. The isolated defaults would leave LC_CTYPE
    // at "C" and turn UTF-8 mode on whatever the user's locale.
    preconfig.configure_locale = 1;
    preconfig.coerce_c_locale = -1;
    preconfig.coerce_c_locale_warn = -1;
    // A value of -1 lets the library decide from the locale; an "X utf8" option gives 1 and "X
    // utf8=0" gives 0.
    preconfig.utf8_mode = options->utf8_mode;
    preconfig.dev_mode = options->dev_mode;
    PyStatus status = python_api.Py_PreInitialize(&preconfig);
    return !python_api.PyStatus_Exception(status);
}

// The steps between allocation and initialisation, each with its message.
static int configure(PyConfig *config, const ARCHIVE_STATUS *status, const RUNTIME_OPTIONS *options,
                     int argc, char **argv) {
    int version = static_cast<int>(status->cookie.python_version);
    python_api.PyConfig_InitIsolatedConfig(config);
    if (!config_set_program_name(config, version, status->executable_path)) {
        report_error("Failed to set program name!\n");
        return -1;
    }
    if (!config_set_home(config, version, status->runtime_dir)) {
        report_error("Failed to set python home path!\n");
        return -1;
    }
    if (!config_set_module_search_paths(config, version, status->runtime_dir)) {
        report_error("Failed to set module search paths!\n");
        return -1;
    }
    if (!config_set_argv(config, version, argc, argv)) {
        report_error("Failed to set sys.argv!\n");
        return -1;
    }
    if (!config_apply_runtime_options(config, version, options)) {
        report_error("Failed to set run-time options!\n");
        return -1;
    }
    report_step("module search paths %s/%s, %s/%s, %s\n", status->runtime_dir, BASE_LIBRARY_NAME,
                status->runtime_dir, LIB_DYNLOAD_DIR, status->runtime_dir);
    report_step(
        "interpreter options: isolated, no site, verbose %d, unbuffered %d, optimize %d, "
        "utf8_mode %d, dev_mode %d, %d warning options, %d X options, hash seed %s\n",
        options->verbose, options->unbuffered, options->optimize, options->utf8_mode,
        options->dev_mode, options->warn_option_count, options->x_option_count,
        options->use_hash_seed ? "fixed" : "random");
    return 0;
}

static int start_with(const ARCHIVE_STATUS *status, const RUNTIME_OPTIONS *options, int argc,
                      char **argv, PyConfig **config) {
    if (!interpreter_preinitialize(options)) {
        report_error("Failed to pre-initialize embedded python interpreter!\n");
        return -1;
    }
    *config = config_allocate(static_cast<int>(status->cookie.python_version));
    if (*config == nullptr) {
        report_error("Failed to allocate PyConfig structure! Unsupported python version?\n");
        return -1;
    }
    if (configure(*config, status, options, argc, argv) != 0) return -1;
    if (options->unbuffered) {
        fflush(stdout);
        fflush(stderr);
    }
    PyStatus result = python_api.Py_InitializeFromConfig(*config);
    if (python_api.PyStatus_Exception(result)) {
        report_error("Failed to start embedded python interpreter!\n");
        // Before Python's own report, which may end the process: a file the
        // start needs may be gone from a cache entry since it was checked.
        extraction_cache_suggest_clear(status->runtime_dir);
        python_api.Py_ExitStatusException(result);
        return -1;
    }
    return 0;
}

int interpreter_start(const ARCHIVE_STATUS *status, int argc, char **argv) {
    RUNTIME_OPTIONS *options = runtime_options_parse(status);
    if (options == nullptr) {
        report_error("Failed to parse run-time options!\n");
        return -1;
    }
    PyConfig *config = nullptr;
    int result = start_with(status, options, argc, argv, &config);
    // Initialisation copies what it needs from the record, so both the record and the options are
    // released whatever the result.
    config_free(config);
    runtime_options_free(options);
    return result;
}
