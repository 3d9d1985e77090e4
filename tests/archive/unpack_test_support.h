#pragma once
// Shared by the unpacking tests: an archive attached from a temporary
// directory with an extraction directory ready, and giving up root's
// privileges in a child (support/run_in_child.h runs the child).

#include <dirent.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "archive/archive_status.h"
#include "archive/reader.h"
#include "support/archive_builder.h"
#include "support/run_in_child.h"

namespace unpack_test {

/// An owned ARCHIVE_STATUS attached to an archive file.
struct Attached {
    ARCHIVE_STATUS *status = nullptr;
    Attached() = default;
    Attached(const Attached &) = delete;
    Attached &operator=(const Attached &) = delete;
    ~Attached() { archive_status_destroy(status); }

    /// Writes archive to path and attaches it; extraction_dir (created when
    /// missing) is marked ready unless it is empty.
    void load(const qnz_test::TestArchive &archive, const std::string &path,
              const std::string &extraction_dir) {
        archive.write(path);
        archive_status_destroy(status);
        status = archive_status_create();
        ASSERT_NE(status, nullptr);
        ASSERT_EQ(archive_attach(status, path.c_str(), path.c_str()), 0);
        if (extraction_dir.empty()) return;
        mkdir(extraction_dir.c_str(), 0700);
        ASSERT_LT(extraction_dir.size(), sizeof(status->extraction_dir));
        std::strcpy(status->extraction_dir, extraction_dir.c_str());
        status->extraction_dir_ready = true;
    }

    const TOC_ENTRY *entry(const char *name) const {
        const TOC_ENTRY *found = archive_entry_by_name(status, name);
        EXPECT_NE(found, nullptr) << name;
        return found;
    }
};

/// Gives up root in a child (uid and gid 65534, and none of root's
/// supplementary groups, which would still open group-writable files); 0 on
/// success.
inline int drop_privileges() {
    if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) return -1;
    return 0;
}

inline unsigned mode_of(const std::string &path) {
    struct stat info;
    if (lstat(path.c_str(), &info) != 0) return ~0u;
    return info.st_mode & 07777;
}

inline bool is_symlink(const std::string &path) {
    struct stat info;
    return lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode);
}

/// The names in directory path, without "." and ".."; empty when it cannot be listed.
inline std::vector<std::string> entries_of(const std::string &path) {
    std::vector<std::string> names;
    if (DIR *listing = opendir(path.c_str())) {
        while (dirent *entry = readdir(listing)) {
            if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
                names.push_back(entry->d_name);
        }
        closedir(listing);
    }
    return names;
}

using qnz_test::exists;

inline std::string link_target(const std::string &path) {
    char buffer[4096];
    ssize_t length = readlink(path.c_str(), buffer, sizeof(buffer));
    return length < 0 ? std::string() : std::string(buffer, length);
}

/// text with every occurrence of from replaced by to (a path in a message, say).
inline std::string replaced(std::string text, const std::string &from, const std::string &to) {
    for (std::size_t at = text.find(from); at != std::string::npos;
         at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

}  // namespace unpack_test
