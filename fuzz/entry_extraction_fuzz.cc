// Entry extraction: every entry read into memory, then the archive unpacked
// into a fresh directory the way a one-file start unpacks it, checked and
// synced as an extraction cache entry is, with a check that nothing
// appeared, or went, anywhere around that directory.
//
// Each input gets its own scratch directory SCRATCH/N holding the extraction
// directory "x", the archive's stand-in executable "app" (so that 'd' entries
// look for their archives beside it) and a file "canary". After unpacking,
// SCRATCH/N must hold exactly "app", "canary" and "x", and every path that
// unpacking made must lie under x.

#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

#include "archive/bulk_extraction.h"
#include "archive/cache_entry_check.h"
#include "archive/cache_entry_sync.h"
#include "archive/extraction.h"
#include "archive/extraction_dir.h"
#include "archive/reader.h"
#include "archive_bytes.h"

namespace {

constexpr char CANARY_TEXT[] = "must stay\n";
constexpr char APP_TEXT[] = "stand-in executable\n";

std::string scratch_root() {
    static std::string root;
    if (root.empty()) {
        const char *base = std::getenv("QUENZA_FUZZ_SCRATCH");
        std::string pattern = std::string(base ? base : "/tmp") + "/quenza-extract-XXXXXX";
        std::string buffer = pattern;
        if (mkdtemp(buffer.data()) == nullptr) {
            std::perror("mkdtemp");
            std::abort();
        }
        root = buffer;
        // Each input's directory goes after its run; this one at the end.
        std::atexit([] { rmdir(root.c_str()); });
    }
    return root;
}

std::set<std::string> *listing_target;
std::size_t listing_prefix;

int note_path(const char *path, const struct stat *, int, struct FTW *) {
    listing_target->insert(path + listing_prefix);
    return 0;
}

// Every path under top (links not followed), relative to top.
std::set<std::string> list_tree(const std::string &top) {
    std::set<std::string> found;
    listing_target = &found;
    listing_prefix = top.size();
    nftw(top.c_str(), note_path, 16, FTW_PHYS);
    return found;
}

// Only directories get their mode changed, and never through a link: the
// archive may have made links to anything on the machine.
int open_up_directory(const char *path, const struct stat *, int type, struct FTW *) {
    if (type == FTW_D || type == FTW_DNR) fchmodat(AT_FDCWD, path, 0700, AT_SYMLINK_NOFOLLOW);
    return 0;
}

int remove_path(const char *path, const struct stat *, int, struct FTW *) {
    remove(path);  // a link itself, never what it points to
    return 0;
}

// A directory unpacked without read or search permission is opened up
// first, so that it can be emptied.
void remove_tree(const std::string &top) {
    nftw(top.c_str(), open_up_directory, 16, FTW_PHYS);
    nftw(top.c_str(), remove_path, 16, FTW_PHYS | FTW_DEPTH);
}

void write_file(const std::string &path, const char *text) {
    FILE *f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) std::abort();
    std::fputs(text, f);
    std::fclose(f);
}

void read_every_entry(const ARCHIVE_STATUS *status) {
    for (const TOC_ENTRY *entry = archive_first_entry(status); archive_entry_in_toc(status, entry);
         entry = archive_next_entry(status, entry)) {
        unsigned char *data = archive_read_entry(status, entry);
        if (data != nullptr) {
            // The declared length is there to be read: AddressSanitizer checks
            // the last byte. (Touching every page of a declared 4 GiB would
            // time the run out.)
            unsigned last =
                entry->uncompressed_length > 0 ? data[entry->uncompressed_length - 1] : 0;
            asm volatile("" : : "r"(last));
        }
        std::free(data);
    }
}

std::string file_text(const std::string &path) {
    std::string text;
    if (FILE *f = std::fopen(path.c_str(), "rb")) {
        char buffer[256];
        std::size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) text.append(buffer, n);
        std::fclose(f);
    }
    return text;
}

void check_nothing_outside(const std::string &dir, const std::set<std::string> &before) {
    if (file_text(dir + "/canary") != CANARY_TEXT || file_text(dir + "/app") != APP_TEXT) {
        std::fprintf(stderr, "unpacking wrote into a file beside the extraction directory\n");
        __builtin_trap();
    }
    std::set<std::string> after = list_tree(dir);
    for (const std::string &path : after) {
        bool inside = path == "/x" || path.rfind("/x/", 0) == 0;
        if (!inside && before.count(path) == 0) {
            std::fprintf(stderr, "unpacking made %s%s, outside the extraction directory\n",
                         dir.c_str(), path.c_str());
            __builtin_trap();
        }
    }
    for (const std::string &path : before) {
        if (after.count(path) == 0) {
            std::fprintf(stderr, "unpacking removed %s%s\n", dir.c_str(), path.c_str());
            __builtin_trap();
        }
    }
}

// What was unpacked, checked as a warm start checks a cache entry and synced
// as a first start syncs one: the recorded sizes and names come from the
// archive, and whatever they say both look only below the entry.
void check_as_cache_entry(const ARCHIVE_STATUS *status, const std::string &extraction) {
    int fd = open(extraction.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ENTRY_DAMAGE damage;
    cache_entry_is_whole(status, fd, &damage);
    char described[QNZ_PATH_MAX + 64];
    cache_entry_describe(&damage, described, sizeof described);
    cache_entry_sync(status, fd);
    close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
    static MemoryFile file;
    static unsigned long run = 0;
    if (!file.write(data, size)) return 0;

    std::string dir = scratch_root() + "/" + std::to_string(run++);
    std::string extraction = dir + "/x";
    std::string executable = dir + "/app";
    if (mkdir(dir.c_str(), 0700) != 0 || mkdir(extraction.c_str(), 0700) != 0) std::abort();
    write_file(executable, APP_TEXT);
    write_file(dir + "/canary", CANARY_TEXT);
    std::set<std::string> before = list_tree(dir);

    ARCHIVE_STATUS *status = attach_archive(file, executable.c_str());
    if (status != nullptr) {
        read_every_entry(status);
        if (extraction_dir_use(status, extraction.c_str())) {
            unpack_required_entries(status, nullptr);
            check_as_cache_entry(status, extraction);
        }
        archive_status_destroy(status);
    }
    check_nothing_outside(dir, before);
    remove_tree(dir);
    return 0;
}
