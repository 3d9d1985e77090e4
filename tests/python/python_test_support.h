#pragma once
// Shared pieces of the embedded-interpreter tests: an archive loaded into an
// ARCHIVE_STATUS, a body run in a forked child (support/run_in_child.h) with
// the stand-in library's trace collected.
//
// The function table and the interpreter state belong to the process, so
// every test that loads a library does it in a child of its own.

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "archive/archive_status.h"
#include "archive/reader.h"
#include "support/archive_builder.h"
#include "support/pids.h"
#include "support/run_in_child.h"
#include "support/scoped_env.h"

namespace qnz_test {

inline std::string python_doubles_dir() { return std::string(QUENZA_DOUBLES_DIR) + "/python"; }

/// An archive written to a file and loaded the way the launcher loads it,
/// with the run directory and the arguments of a launch.
class LoadedArchive {
   public:
    LoadedArchive(const TestArchive &archive, const std::string &runtime_dir,
                  std::vector<std::string> arguments = {"/app/exe"})
        : arguments_(std::move(arguments)) {
        path_ = dir_.file("app.pkg");
        archive.write(path_);
        status_ = archive_status_create();
        snprintf(status_->archive_path, sizeof status_->archive_path, "%s", path_.c_str());
        snprintf(status_->executable_path, sizeof status_->executable_path, "%s", "/app/exe");
        loaded_ = archive_load_toc(status_) == 0;
        snprintf(status_->runtime_dir, sizeof status_->runtime_dir, "%s", runtime_dir.c_str());
        for (std::string &argument : arguments_) pointers_.push_back(argument.data());
        pointers_.push_back(nullptr);
    }
    ~LoadedArchive() { archive_status_destroy(status_); }
    LoadedArchive(const LoadedArchive &) = delete;
    LoadedArchive &operator=(const LoadedArchive &) = delete;

    ARCHIVE_STATUS *status() { return status_; }
    /// The launch's command line, as the launcher hands it on.
    int argc() const { return static_cast<int>(arguments_.size()); }
    char **argv() { return pointers_.data(); }
    bool loaded() const { return loaded_; }
    const std::string &path() const { return path_; }

   private:
    TempDir dir_;
    std::string path_;
    ARCHIVE_STATUS *status_ = nullptr;
    bool loaded_ = false;
    std::vector<std::string> arguments_;
    std::vector<char *> pointers_;
};

/// A child's result with the stand-in library's trace.
struct TracedChild : ChildResult {
    std::string trace;
};

/// run_in_child with the stand-in library's trace sent to a file
/// (QNZ_DOUBLE_LOG) and collected.
inline TracedChild run_with_trace(const std::function<int()> &body) {
    TempDir dir;
    std::string trace = dir.file("trace");
    TracedChild result;
    static_cast<ChildResult &>(result) = run_in_child([&] {
        ScopedEnv env;
        env.set("QNZ_DOUBLE_LOG", trace);
        return body();
    });
    if (access(trace.c_str(), F_OK) == 0) result.trace = read_file(trace);
    return result;
}

/// The lines of the trace that start with prefix, in order.
inline std::vector<std::string> trace_lines(const std::string &trace, const std::string &prefix) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < trace.size()) {
        size_t end = trace.find('\n', start);
        if (end == std::string::npos) end = trace.size();
        std::string line = trace.substr(start, end - start);
        if (line.compare(0, prefix.size(), prefix) == 0) lines.push_back(line);
        start = end + 1;
    }
    return lines;
}

/// Position of the first trace line starting with prefix; npos when none.
inline size_t trace_position(const std::string &trace, const std::string &prefix) {
    if (trace.compare(0, prefix.size(), prefix) == 0) return 0;
    size_t found = trace.find("\n" + prefix);
    return found == std::string::npos ? found : found + 1;
}

/// Writes the configuration bytes the stand-in saw at initialisation to path;
/// for use inside a child after the library was loaded.
inline void save_config_snapshot(const std::string &path) {
    using Snapshot = const unsigned char *(*)(size_t *);
    auto snapshot = reinterpret_cast<Snapshot>(dlsym(RTLD_DEFAULT, "double_config_snapshot"));
    if (snapshot == nullptr) return;
    size_t size = 0;
    const unsigned char *bytes = snapshot(&size);
    write_file(path, std::string(reinterpret_cast<const char *>(bytes), size));
}

/// How many strings the stand-in's Py_DecodeLocale made that were not freed
/// with PyMem_RawFree; -1 when the stand-in is not loaded.
inline long decoded_outstanding() {
    using Count = size_t (*)();
    auto count = reinterpret_cast<Count>(dlsym(RTLD_DEFAULT, "double_decoded_outstanding"));
    return count != nullptr ? static_cast<long>(count()) : -1;
}

/// The pyenv installation root: PYENV_ROOT, else `pyenv root`, else ~/.pyenv.
inline std::string pyenv_root() {
    if (const char *root = getenv("PYENV_ROOT"); root != nullptr && *root) return root;
    std::string root;
    if (FILE *pipe = popen("pyenv root 2>/dev/null", "r")) {
        char line[4096];
        if (fgets(line, sizeof line, pipe) != nullptr) root = line;
        pclose(pipe);
    }
    while (!root.empty() && (root.back() == '\n' || root.back() == '\r')) root.pop_back();
    if (root.empty() && getenv("HOME") != nullptr) root = std::string(getenv("HOME")) + "/.pyenv";
    return root;
}

/// Installed CPython 3.8 to 3.15 under pyenv: version (major * 100 + minor) to
/// installation prefix; the highest patch release of each when several exist.
inline std::map<int, std::string> installed_pythons() {
    std::map<int, std::string> found;
    std::map<int, int> patch_of;
    std::string versions = pyenv_root() + "/versions";
    DIR *dir = opendir(versions.c_str());
    if (dir == nullptr) return found;
    while (dirent *item = readdir(dir)) {
        int major = 0, minor = 0, patch = 0;
        char rest = 0;
        if (sscanf(item->d_name, "%d.%d.%d%c", &major, &minor, &patch, &rest) != 3) continue;
        int version = major * 100 + minor;
        if (version < 308 || version > 315) continue;
        std::string prefix = versions + "/" + item->d_name;
        char library[64];
        snprintf(library, sizeof library, "/lib/libpython%d.%d.so.1.0", major, minor);
        if (access((prefix + library).c_str(), R_OK) != 0) continue;
        if (found.count(version) && patch_of[version] > patch) continue;
        found[version] = prefix;
        patch_of[version] = patch;
    }
    closedir(dir);
    return found;
}

/// "3.12" for 312.
inline std::string dotted(int version) {
    return std::to_string(version / 100) + "." + std::to_string(version % 100);
}

/// A CPython to run: its version (major * 100 + minor) and executable.
struct RunnablePython {
    int version;
    std::string executable;
};

/// Every CPython 3.8 to 3.15 here that can be embedded: pyenv's builds, then
/// Debian's /usr/bin/python3.X whose shared library (the separate package
/// libpython3.X) is installed.
inline std::vector<RunnablePython> runnable_pythons() {
    std::vector<RunnablePython> found;
    for (const auto &[version, prefix] : installed_pythons())
        found.push_back({version, prefix + "/bin/python" + dotted(version)});
    for (int version = 308; version <= 315; ++version) {
        std::string executable = "/usr/bin/python" + dotted(version);
        std::string library = "/usr/lib/x86_64-linux-gnu/libpython" + dotted(version) + ".so.1.0";
        if (access(executable.c_str(), X_OK) == 0 && access(library.c_str(), R_OK) == 0)
            found.push_back({version, executable});
    }
    return found;
}

}  // namespace qnz_test
