#pragma once
// The names the archive format and the bootloader's processes share with the
// build tool: the type code of each TOC entry, the bootloader's own archive
// options, and the environment variables through which one bootloader process
// tells the next what was done. The build tool names them alike.

/// Type codes, one per TOC entry.
constexpr char TYPE_ZIPFILE = 'Z';     // a file unpacked with mode 0600
constexpr char TYPE_BINARY = 'b';      // a file unpacked with mode 0700 (libraries)
constexpr char TYPE_DATA = 'x';        // a file unpacked with mode 0600
constexpr char TYPE_SYMLINK = 'n';     // a symbolic link; the data is its target
constexpr char TYPE_DEPENDENCY = 'd';  // "archive:file", taken from another application
constexpr char TYPE_OPTION = 'o';      // a run-time option, carried in the name
constexpr char TYPE_SCRIPT = 's';      // an entry script, run in __main__
constexpr char TYPE_MODULE = 'm';      // a bootstrap module
constexpr char TYPE_MODULE_ALT = 'M';  // a bootstrap module too
constexpr char TYPE_PYZ = 'z';         // a PYZ module archive, added to sys.path
constexpr char TYPE_SPLASH = 'l';      // the splash resource
constexpr char TYPE_DIGESTS = 'h';     // SHA-256 of each entry before it, in TOC order
constexpr char TYPE_CHUNKS = 'k';      // where large compressed entries may be cut (chunk_index.h)

/// The name of the digest entry; bootloaders that do not know its type pass
/// over it, and no "qnz-" name is read as an interpreter option.
constexpr char DIGESTS_NAME[] = "qnz-digests";
/// The name of the chunk index, stored; bootloaders that do not know its
/// type pass over it and inflate each entry as the one stream it still is.
constexpr char CHUNKS_NAME[] = "qnz-chunks";

/// Whether an entry of this type unpacks into a file of its own name, from
/// its own data.
constexpr bool type_is_file(char type_code) {
    return type_code == TYPE_ZIPFILE || type_code == TYPE_BINARY || type_code == TYPE_DATA;
}

/// Whether entries of this type put something on disk when the archive is
/// unpacked (an archive holding any of them needs an extraction directory).
constexpr bool type_is_extracted(char type_code) {
    return type_is_file(type_code) || type_code == TYPE_SYMLINK || type_code == TYPE_DEPENDENCY;
}

/// Every option of the bootloader's own starts so; the interpreter's do not.
constexpr char OPTION_PREFIX[] = "qnz-";
/// The subdirectory of the executable's that holds a onedir application.
constexpr char OPTION_CONTENTS_DIRECTORY[] = "qnz-contents-directory";
/// The directory under which the extraction directory is made.
constexpr char OPTION_RUNTIME_TMPDIR[] = "qnz-runtime-tmpdir";
/// The application may run from a per-user cache of its extraction; the
/// value is the digest of the archive, recorded at build time.
constexpr char OPTION_ONEFILE_CACHE[] = "qnz-onefile-cache";
/// The self-extracting parent ignores signals instead of relaying them.
constexpr char OPTION_IGNORE_SIGNALS[] = "qnz-bootloader-ignore-signals";
/// Every start reports its steps, as ENV_DEBUG asks for one start.
constexpr char OPTION_DEBUG[] = "qnz-debug";
/// The oldest glibc ("2.43") the packed files run with: the newest GLIBC_
/// symbol version they need, recorded by the packer; a start on an older
/// system stops naming both versions.
constexpr char OPTION_GLIBC_FLOOR[] = "qnz-glibc-floor";

/// The zip of what interpreter start-up imports and the directory of the
/// extension modules, in the run directory: the first two module search paths.
constexpr char BASE_LIBRARY_NAME[] = "base_library.zip";
constexpr char LIB_DYNLOAD_DIR[] = "lib-dynload";

/// Set by a bootloader for the process it starts: the directory to run from.
constexpr char ENV_PASSED_DIR[] = "_ZEBPASS2";
/// Set to "1" with ENV_PASSED_DIR by a onedir first start.
constexpr char ENV_ONEDIR_MODE[] = "_QNZ_ONEDIR_MODE";
/// The self-extracting parent's process name, taken over by the child.
constexpr char ENV_PROCESS_NAME[] = "_QNZ_PROCNAME";
/// Set with ENV_PASSED_DIR: the process id of the process that set it (the
/// one-file parent, or the onedir process itself before its restart).
constexpr char ENV_PASS_PID[] = "_QNZ_PASS_PID";
/// Set with ENV_PASSED_DIR by the one-file parent: a secret of this run, also
/// written into PASS_KEY_FILE inside the private directory it passes.
constexpr char ENV_PASS_KEY[] = "_QNZ_PASS_KEY";
/// The file in the extraction directory that holds ENV_PASS_KEY's value,
/// named PASS_KEY_FILE "-" and the parent's pid (ENV_PASS_PID): parents
/// starting at once from one shared directory (the extraction cache) each
/// write their own.
constexpr char PASS_KEY_FILE[] = "_qnz_pass_key";
/// Set with ENV_PASSED_DIR by a start that restarts itself in place to run
/// from the extraction cache: the number of the descriptor, kept open across
/// the restart, that holds the shared lock on the cache directory.
constexpr char ENV_CACHE_LOCK_FD[] = "_QNZ_CACHE_FD";
/// The descriptor number of the splash channel's end that the self-extracting
/// child inherits; removed from the environment by every process.
constexpr char ENV_SPLASH_CHANNEL[] = "_QNZ_SPLASH_FD";
/// Set by the user: anything but "0" refuses to overwrite an existing file.
constexpr char ENV_STRICT_UNPACK_MODE[] = "QUENZA_STRICT_UNPACK_MODE";
/// Set by the user to "1": report each step of the start.
constexpr char ENV_DEBUG[] = "QUENZA_DEBUG";
/// Set by the user to "1": a self-extracting start checks the recorded
/// digests of every entry before it unpacks anything.
constexpr char ENV_VERIFY[] = "QUENZA_VERIFY";

/// The attribute of sys that names the directory the application runs from.
constexpr char SYS_RUN_DIR[] = "_ZEBPASS";
/// The attribute of sys that names (in decimal) the application's end of the
/// splash channel; the quenza_splash module takes it away.
constexpr char SYS_SPLASH_CHANNEL[] = "_QNZ_SPLASH_FD";
