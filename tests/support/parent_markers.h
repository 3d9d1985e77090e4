#pragma once
// The markers a one-file parent leaves for its child, made by a test that
// starts the bootloader itself and so is its parent: a private directory, the
// key file inside it, and the variables that go with them.

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/archive_builder.h"

namespace qnz_test {

constexpr char TEST_PASS_KEY[] = "0123456789abcdef0123456789abcdef";

/// The key file a parent with this pid writes into directory.
inline std::string pass_key_path(const std::string &directory, pid_t pid = getpid()) {
    return directory + "/_qnz_pass_key-" + std::to_string(pid);
}

/// Makes directory (mode 0700) with the key file holding key, and returns
/// the environment changes (for run_program and the like) that pass it to a
/// bootloader this process starts.
inline std::vector<std::string> parent_markers(const std::string &directory,
                                               const std::string &key = TEST_PASS_KEY) {
    mkdir(directory.c_str(), 0700);
    write_file(pass_key_path(directory), key, 0600);
    return {"_ZEBPASS2=" + directory, "_QNZ_PASS_PID=" + std::to_string(getpid()),
            "_QNZ_PASS_KEY=" + key};
}

}  // namespace qnz_test
