#pragma once
// Configuring and starting the embedded interpreter for the packaged version:
// the configuration record is allocated here at that version's size and its
// fields are written at that version's offsets.

#include <cstddef>

#include "archive/archive_status.h"
#include "python/python_api.h"
#include "python/runtime_options.h"

/// Byte offsets of the PyConfig fields the bootloader writes, and the size of
/// the record, for one Python version (64-bit Linux).
struct CONFIG_LAYOUT {
    int version;  // major * 100 + minor
    size_t size;
    size_t dev_mode;
    size_t install_signal_handlers;
    size_t use_hash_seed;
    size_t hash_seed;
    size_t argv;
    size_t program_name;
    size_t xoptions;
    size_t warnoptions;
    size_t site_import;
    size_t optimization_level;
    size_t write_bytecode;
    size_t verbose;
    size_t configure_c_stdio;
    size_t buffered_stdio;
    size_t home;
    size_t module_search_paths_set;
    size_t module_search_paths;
};

/// The layout of version, or null when that version is not supported.
const CONFIG_LAYOUT *config_layout_for(int version);

/// Pre-initialises and initialises the interpreter with the archive's
/// options, its paths and argv as sys.argv, reporting the step that failed.
int interpreter_start(const ARCHIVE_STATUS *status, int argc, char **argv);

/// Pre-initialises in isolated mode with the options' utf8 and dev modes;
/// false when the library refused.
bool interpreter_preinitialize(const RUNTIME_OPTIONS *options);

/// A zeroed configuration buffer of the size of python_version (the cookie's
/// major * 100 + minor of the archive being run); null when that version is
/// not supported or memory ran out.
PyConfig *config_allocate(int python_version);

/// Clears the configuration's contents through the library and frees the
/// buffer; null is accepted.
void config_free(PyConfig *config);

/// Sets the wide-string field at field from a byte string; false when the
/// library refused.
bool config_set_bytes(PyConfig *config, wchar_t **field, const char *value);

/// Each sets one field group in the layout of python_version; false when the
/// library refused, a path does not fit or the version is not supported.
bool config_set_program_name(PyConfig *config, int python_version, const char *executable_path);
bool config_set_home(PyConfig *config, int python_version, const char *runtime_dir);
/// base_library.zip and lib-dynload under runtime_dir, then runtime_dir.
bool config_set_module_search_paths(PyConfig *config, int python_version, const char *runtime_dir);
/// argv[0..argc-1]; a negative argc counts as none.
bool config_set_argv(PyConfig *config, int python_version, int argc, char **argv);

/// Writes the run-time options and the fixed settings; false when a list is
/// refused (for an unsupported version nothing is written).
bool config_apply_runtime_options(PyConfig *config, int python_version,
                                  const RUNTIME_OPTIONS *options);
