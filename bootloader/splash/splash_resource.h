#pragma once
// The splash resource carried in the archive (an 'l' entry), the SPLASH_STATUS
// that holds the splash screen's state from start to end, and the staging of
// the files Tcl/Tk need before they can be loaded.

#include <cstdint>

#include "archive/archive_status.h"
#include "base/paths.h"
#include "splash/tcl_types.h"

/// Length of each name field of SPLASH_RESOURCE; a name that fills it has no NUL.
constexpr std::size_t SPLASH_NAME_LENGTH = 16;

/// The fixed start of an 'l' entry's payload. Integers are big-endian; the
/// offsets count from the payload's first byte.
struct __attribute__((packed)) SPLASH_RESOURCE {
    char tcl_library_name[SPLASH_NAME_LENGTH];
    char tk_library_name[SPLASH_NAME_LENGTH];
    char tk_library_dir_name[SPLASH_NAME_LENGTH];
    char run_dir_name[SPLASH_NAME_LENGTH];
    uint32_t script_length;
    uint32_t script_offset;
    uint32_t image_length;
    uint32_t image_offset;
    uint32_t requirements_length;
    uint32_t requirements_offset;
};
static_assert(sizeof(SPLASH_RESOURCE) == 88);

/// The process's one splash screen. interp, thread_id and image are written by
/// the splash thread while it runs; the rest by the main thread.
struct SPLASH_STATUS {
    Tcl_Interp *interp;
    Tcl_ThreadId thread_id;
    char tcl_library_path[QNZ_PATH_MAX];
    char tk_library_path[QNZ_PATH_MAX];
    char tk_library_dir[QNZ_PATH_MAX];
    char run_dir_name[QNZ_PATH_MAX];
    char *script;  // script_length + 1 bytes, NUL-terminated
    int32_t script_length;
    unsigned char *image;  // handed to Tcl and released by the splash thread
    int32_t image_length;
    char *requirements;  // NUL-terminated TOC entry names
    int32_t requirements_length;
    bool tcltk_loaded;  // while both libraries are open and bound
    void *tcl_handle;
    void *tk_handle;
    // The other staged libraries, opened before Tcl and Tk so that the
    // loader takes them for what Tk needs (splash_load_tcltk).
    void **dependency_handles;  // dependency_count entries, null where one failed
    int32_t dependency_count;
};

/// A new zero-filled record, or null after reporting.
SPLASH_STATUS *splash_status_create();

/// Releases the record and its buffers (not Tcl/Tk: splash_close first) and
/// sets *handle to null. A null *handle is accepted.
void splash_status_destroy(SPLASH_STATUS **handle);

/// Reads the archive's first 'l' entry into the record. Fails silently when
/// there is none; one that cannot be read or is malformed is reported.
int splash_read_resource(SPLASH_STATUS *splash, const ARCHIVE_STATUS *status);

/// How staging the splash screen's files ended; every failure is reported.
enum SPLASH_STAGING : int {
    SPLASH_STAGED = 0,
    /// A requirement is missing from the archive, or a path does not fit.
    SPLASH_STAGING_FAILED = -1,
    /// A requirement the archive holds cannot be extracted.
    SPLASH_REQUIREMENT_NOT_EXTRACTED = -2,
};

/// Unpacks the requirements under extraction_dir/run_dir_name and sets the
/// final library and Tk script paths.
SPLASH_STAGING splash_stage_files(const ARCHIVE_STATUS *status, SPLASH_STATUS *splash);
