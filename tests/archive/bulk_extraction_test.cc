// Unpacking a whole archive, including files taken from neighbouring
// packaged applications.

#include "archive/bulk_extraction.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <string>
#include <vector>

#include "archive/extraction_dir.h"
#include "unpack_test_support.h"

using namespace qnz_test;
using namespace unpack_test;

namespace {

// Drives the unpacking of whole archives and judges it by the return value, the text on stderr,
// the progress texts and the files left on disk. Entries are written to an archive, loaded
// together with an output directory and walked in order; dependency entries are resolved against a
// neighbouring directory, which a test has to fill before the walk starts. A failing entry ends
// the walk, so many tests put a sound entry behind it and check that it never arrives. The worker
// thread test runs each archive twice and compares the two results as a whole, with the output
// tree recorded as a map.
void write_archive(const std::string &path, const std::vector<TestEntry> &entries) {
    TestArchive archive;
    archive.entries = entries;
    archive.write(path);
}

// The dot entries are skipped, and a directory that cannot be opened counts as 0, so a result of 0
// also covers an output directory that does not exist.
int entries_in(const std::string &directory) {
    int count = 0;
    if (DIR *listing = opendir(directory.c_str())) {
        while (dirent *item = readdir(listing))
            if (std::string(item->d_name) != "." && std::string(item->d_name) != "..") ++count;
        closedir(listing);
    }
    return count;
}

// The directory member comes first because the paths below are initialised from it and because,
// being destroyed last, it outlives the loaded archive. SetUp creates only the neighbour's
// directory; out is just a path, and tests reassign it when they need an untouched target.
class BulkExtraction : public ::testing::Test {
   protected:
    TempDir dir;
    std::string out = dir.file("out");
    std::string other = dir.file("other");
    Attached archive;

    void SetUp() override { mkdir(other.c_str(), 0755); }

    /// Unpacks an archive at dir/app (also the executable); result and output.
    std::pair<int, std::string> unpack(const std::vector<TestEntry> &entries) {
        TestArchive a;
        a.entries = entries;
        archive.load(a, dir.file("app"), out);
        // Capturing starts after the load, so the returned text holds only what the walk itself
        // printed.
        testing::internal::CaptureStderr();
        int result = unpack_required_entries(archive.status, nullptr);
        return {result, testing::internal::GetCapturedStderr()};
    }
};

// None of the types o, m, s, z and l puts a file on disk, and meeting them is neither an error nor
// worth a message.
TEST_F(BulkExtraction, ArchiveWithoutFilesLeavesTheDirectoryEmpty) {
    auto [result, err] =
        unpack({make_entry("qnz-runtime-tmpdir /x", 'o'), make_entry("main", 's', "code"),
                make_entry("boot", 'm', "code"), make_entry("lib.pyz", 'z', "pyz"),
                make_entry("splash", 'l', "res")});
    EXPECT_EQ(result, 0);
    EXPECT_EQ(err, "");
    EXPECT_EQ(entries_in(out), 0);
}

TEST_F(BulkExtraction, EntriesArriveInOrderUntilTheFirstFailure) {
    // The entry is marked as compressed, but raw_data puts plain text where the stream should be.
    // Inflating it ends with zlib's data error, -3, the code looked for in the message.
    TestEntry broken = make_entry("broken", 'x', "", true);
    broken.raw_data = "not a zlib stream";
    broken.uncompressed_length = 10;
    // The link target is given as 9 bytes, the 8 of bin/tool and a NUL, yet the link on disk must
    // read back without the NUL.
    auto [result, err] =
        unpack({make_entry("same", 'x', "first"), make_entry("script", 's', "skipped"),
                make_entry("same", 'Z', "second", true), make_entry("bin/tool", 'b', "t"),
                make_entry("link", 'n', std::string("bin/tool", 9)), broken,
                make_entry("after", 'x', "never")});
    EXPECT_EQ(result, -1);
    EXPECT_EQ(read_file(out + "/same"), "second");  // the later entry wrote last
    EXPECT_EQ(mode_of(out + "/bin/tool"), 0700u);
    EXPECT_EQ(link_target(out + "/link"), "bin/tool");
    EXPECT_FALSE(exists(out + "/script"));
    EXPECT_FALSE(exists(out + "/after"));
    EXPECT_NE(err.find("Failed to extract broken: decompression resulted in return code -3!\n"),
              std::string::npos)
        << err;
}

// Each 'Z', 'b', 'n' and 'x' entry's name goes to the progress sink, in TOC
// order and before that entry is written; other types and 'd' entries send
// nothing, and the first failure ends the texts too.
TEST_F(BulkExtraction, ProgressHearsEachUnpackedNameBeforeItIsWritten) {
    // The output directory travels with the records, because the sink is a plain function pointer
    // and reaches the test's state only through its context.
    struct Heard {
        std::string directory;
        std::vector<std::string> names;
        std::vector<bool> existed;
    } heard{out, {}, {}};
    STATUS_SINK progress{[](void *context, const char *text) {
                             auto *h = static_cast<Heard *>(context);
                             h->names.emplace_back(text);
                             // Asked inside the callback, this tells whether the file was already
                             // there at the moment its name was announced.
                             h->existed.push_back(exists(h->directory + "/" + text));
                         },
                         &heard};
    write_file(other + "/libshared.so", "from the directory");
    TestEntry broken = make_entry("broken", 'x', "", true);
    broken.raw_data = "not a zlib stream";
    broken.uncompressed_length = 10;
    TestArchive a;
    a.entries = {
        make_entry("qnz-runtime-tmpdir /x", 'o'), make_entry("one", 'Z', "1", true),
        make_entry("main", 's', "code"),          make_entry("other/dep:libshared.so", 'd'),
        make_entry("bin/tool", 'b', "t"),         make_entry("link", 'n', "bin/tool"),
        make_entry("data.txt", 'x', "d"),         broken,
        make_entry("after", 'x', "never")};
    archive.load(a, dir.file("app"), out);
    testing::internal::CaptureStderr();
    EXPECT_EQ(unpack_required_entries(archive.status, &progress), -1);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(heard.names,
              (std::vector<std::string>{"one", "bin/tool", "link", "data.txt", "broken"}));
    // Five announcements, and five times no file yet. The broken entry is among them because its
    // name goes out before its data turns out to be bad.
    EXPECT_EQ(heard.existed, std::vector<bool>(5, false));
    // The dependency is absent from the announced names but is still copied.
    EXPECT_TRUE(exists(out + "/libshared.so"));
}

// The part before the colon, other/dep, gives the directory to look in and the part after it the
// file, so dir/other/libshared.so is tried before any archive named dep. The source's mode 0644 is
// not carried over: the copy gets 0700.
TEST_F(BulkExtraction, DependencyFileIsCopiedFromTheOtherApplicationsDirectory) {
    write_file(other + "/libshared.so", "from the directory", 0644);
    // The other application's archive is garbage: it must not even be looked at.
    write_file(other + "/dep.pkg", "garbage");
    auto [result, err] = unpack({make_entry("other/dep:libshared.so", 'd')});
    EXPECT_EQ(result, 0) << err;
    EXPECT_EQ(err, "");
    EXPECT_EQ(read_file(out + "/libshared.so"), "from the directory");
    EXPECT_EQ(mode_of(out + "/libshared.so"), 0700u);
}

TEST_F(BulkExtraction, NothingIsCopiedBeforeTheDirectoryIsReady) {
    write_file(other + "/libshared.so", "from the directory");
    TestArchive a;
    a.entries = {make_entry("other/dep:libshared.so", 'd')};
    archive.load(a, dir.file("app"), "");  // extraction_dir empty, not ready
    testing::internal::CaptureStderr();
    EXPECT_EQ(unpack_required_entries(archive.status, nullptr), -1);
    EXPECT_NE(testing::internal::GetCapturedStderr().find(
                  "qnz_arch_extract2fs was called before temporary directory was initialized!\n"),
              std::string::npos);
    // Joined to an empty output directory the target would be /libshared.so, so the root is where
    // a copy made too early would land.
    EXPECT_FALSE(exists("/libshared.so"));
}

// The option of the archive being unpacked also decides where its neighbour's files are: with
// _internal the lookup becomes other/_internal/sub/lib.so. The decoy at other/sub/lib.so would be
// taken if the option were ignored.
TEST_F(BulkExtraction, ContentsDirectoryOptionIsWhereTheFileIsLookedFor) {
    mkdir((other + "/_internal").c_str(), 0755);
    mkdir((other + "/_internal/sub").c_str(), 0755);
    write_file(other + "/_internal/sub/lib.so", "inside contents");
    mkdir((other + "/sub").c_str(), 0755);
    write_file(other + "/sub/lib.so", "decoy");
    auto [result, err] = unpack({make_entry("qnz-contents-directory _internal", 'o'),
                                 make_entry("other/dep:sub/lib.so", 'd')});
    EXPECT_EQ(result, 0) << err;
    EXPECT_EQ(read_file(out + "/sub/lib.so"), "inside contents");
}

TEST_F(BulkExtraction, DependencyArchiveIsFoundAsPkgThenExeThenBare) {
    struct Case {
        std::vector<std::string> present;  // suffixes written
        std::string expected;
    };
    // The content of each archive names its own suffix, so the unpacked file shows which one was
    // opened. With .exe and the bare name present, for example, the text must be "from dep.exe".
    for (const Case &c : std::vector<Case>{{{".pkg", ".exe", ""}, ".pkg"},
                                           {{".exe", ""}, ".exe"},
                                           {{""}, ""},
                                           {{".pkg"}, ".pkg"}}) {
        SCOPED_TRACE("expected suffix '" + c.expected + "'");
        // A new directory for each case keeps the archives of earlier cases from being found. The
        // application is placed there too, since the lookup starts from its directory.
        TempDir fresh;
        std::string app_dir = fresh.file("other");
        mkdir(app_dir.c_str(), 0755);
        for (const std::string &suffix : c.present)
            write_archive(app_dir + "/dep" + suffix,
                          {make_entry("lib.so", 'x', "from dep" + suffix, true)});
        out = fresh.file("out");
        TestArchive a;
        a.entries = {make_entry("other/dep:lib.so", 'd')};
        archive.load(a, fresh.file("app"), out);
        testing::internal::CaptureStderr();
        EXPECT_EQ(unpack_required_entries(archive.status, nullptr), 0);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        EXPECT_EQ(read_file(out + "/lib.so"), "from dep" + c.expected);
    }
}

// The mode follows the type recorded in the dependency's archive, 0700 for b and 0600 for x, and a
// link stays a link. No loose files of these names lie in the neighbour's directory, so the lookup
// goes on to dep.pkg.
TEST_F(BulkExtraction, EntriesFromADependencyArchiveKeepTheirOwnRules) {
    write_archive(other + "/dep.pkg", {make_entry("tool", 'b', "t"), make_entry("data", 'x', "d"),
                                       make_entry("lib/link", 'n', std::string("../tool", 8))});
    auto [result, err] =
        unpack({make_entry("other/dep:tool", 'd'), make_entry("other/dep:data", 'd'),
                make_entry("other/dep:lib/link", 'd')});
    EXPECT_EQ(result, 0) << err;
    EXPECT_EQ(mode_of(out + "/tool"), 0700u);
    EXPECT_EQ(mode_of(out + "/data"), 0600u);
    EXPECT_EQ(link_target(out + "/lib/link"), "../tool");
}

TEST_F(BulkExtraction, FailingDependenciesSayWhy) {
    write_file(other + "/garbage.pkg", "no archive in here");
    write_archive(other + "/dep.pkg", {make_entry("present", 'x', "p")});
    struct Case {
        const char *name;
        std::vector<std::string> messages;
    };
    // The three cases stop at successive stages: no archive is found, one is found but does not
    // open, and one opens but lacks the wanted name. An archive that does not open is reported
    // twice, once for the opening and once for the reference to it.
    const std::vector<Case> cases = {
        {"other/none:lib.so",
         {"Referenced dependency archive other/none not found.\n",
          "The application was built to share files with other/none (quenza build --share): "
          "looked for the file " +
              dir.path() + "/other/lib.so and for the archive " + dir.path() + "/other/none.pkg, " +
              dir.path() + "/other/none.exe or " + dir.path() + "/other/none;"}},
        {"other/garbage:lib.so",
         {"Failed to open archive other/garbage!\n",
          "Failed to open referenced dependency archive other/garbage.\n"}},
        {"other/dep:absent",
         {"Failed to extract absent from referenced dependency archive other/dep.\n"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto [result, err] = unpack({make_entry(c.name, 'd'), make_entry("after", 'x', "never")});
        EXPECT_EQ(result, -1);
        for (const std::string &message : c.messages)
            EXPECT_NE(err.find(message), std::string::npos) << err;
        EXPECT_FALSE(exists(out + "/after"));
    }
}

// A directory of the wanted name counts as found, so the walk fails at the copy instead of
// reporting a missing archive.
TEST_F(BulkExtraction, CopyFailureNamesTheFile) {
    mkdir((other + "/a-directory").c_str(), 0755);
    auto [result, err] = unpack({make_entry("other/dep:a-directory", 'd')});
    EXPECT_EQ(result, -1);
    EXPECT_NE(
        err.find("Failed to copy file a-directory from " + dir.path() + "/other/a-directory!\n"),
        std::string::npos)
        << err;
}

TEST_F(BulkExtraction, OnlyRegularFilesAreCopied) {
    // The archive path may climb out of the executable's directory, so a
    // reference can name any file; a device or FIFO must not be read.
    std::string up;
    // Surplus ../ steps stay at the root, so forty of them reach it from any temporary directory
    // less deep than that, and the file looked up is /dev/null.
    for (int i = 0; i < 40; ++i) up += "../";
    auto [result, err] =
        unpack({make_entry(up + "dev/x:null", 'd'), make_entry("after", 'x', "never")});
    EXPECT_EQ(result, -1);
    EXPECT_NE(err.find("Failed to copy file null from " + dir.path() + "/" + up + "dev/null!\n"),
              std::string::npos)
        << err;
    // Reading /dev/null succeeds with no bytes, so even an empty file here would mean that the
    // device had been copied.
    EXPECT_FALSE(exists(out + "/null"));
    EXPECT_FALSE(exists(out + "/after"));
}

TEST_F(BulkExtraction, AFifoIsNeitherCopiedNorReadAsAnArchive) {
    // One FIFO stands where a loose file is looked for and the other where an archive is, so both
    // ways to a dependency are covered.
    mkfifo((other + "/fifo-file").c_str(), 0600);
    mkfifo((other + "/fifo.pkg").c_str(), 0600);
    struct Case {
        const char *name;
        std::string message;
    };
    for (const Case &c :
         std::vector<Case>{{"other/dep:fifo-file",
                            "Failed to copy file fifo-file from " + other + "/fifo-file!\n"},
                           {"other/fifo:lib.so", "Failed to open archive other/fifo!\n"}}) {
        SCOPED_TRACE(c.name);
        TestArchive a;
        a.entries = {make_entry(c.name, 'd')};
        archive.load(a, dir.file("app"), out);
        // Opening a FIFO without a writer never returns: the alarm ends such
        // a child, long after a refusal would have come.
        ChildResult child = run_in_child([&] {
            alarm(60);
            // The child's exit code carries the verdict: 0 when the walk refused with -1. An alarm
            // would end the child by a signal instead, which does not count as exit code 0.
            return unpack_required_entries(archive.status, nullptr) == -1 ? 0 : 1;
        });
        EXPECT_EQ(child.exit_code(), 0) << child.err;
        EXPECT_NE(child.err.find(c.message), std::string::npos) << child.err;
    }
}

TEST_F(BulkExtraction, EachDependencyArchiveIsOpenedOncePerWalk) {
    // There is room for 19 dependency archives. References back to the
    // first one must find it open rather than take a slot of their own.
    std::vector<TestEntry> entries;
    mkdir(dir.file("deps").c_str(), 0755);
    std::vector<TestEntry> first_entries;
    for (int i = 0; i < 20; ++i) {
        std::string n = std::to_string(i);
        // This also writes a d0 holding f0, which is replaced after the loop by an archive holding
        // h0 to h19.
        write_archive(dir.file("deps/d" + n + ".pkg"), {make_entry("f" + n, 'x', n)});
        first_entries.push_back(make_entry("h" + n, 'x', n));
    }
    write_archive(dir.file("deps/d0.pkg"), first_entries);
    // The 18 archives d1 to d18 together with d0 fill exactly 19 slots. If each return to d0 took
    // a slot of its own, these 36 references would need 36.
    for (int i = 1; i < 19; ++i) {
        std::string n = std::to_string(i);
        entries.push_back(make_entry("deps/d" + n + ":f" + n, 'd'));
        entries.push_back(make_entry("deps/d0:h" + n, 'd'));
    }
    auto [result, err] = unpack(entries);
    EXPECT_EQ(result, 0) << err;
    EXPECT_EQ(read_file(out + "/f18"), "18");

    // This is the twentieth distinct archive. That the message names d19 shows that the 19 before
    // it could be opened in the second walk as well.
    entries.push_back(make_entry("deps/d19:f19", 'd'));
    TempDir fresh;
    out = fresh.file("out");
    std::tie(result, err) = unpack(entries);
    EXPECT_EQ(result, -1);
    EXPECT_NE(err.find("Too many referenced dependency archives (at most 19)!\n"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("Failed to open referenced dependency archive deps/d19.\n"),
              std::string::npos);
    EXPECT_FALSE(exists(out + "/f19"));
}

TEST_F(BulkExtraction, MalformedDependencyNamesFailSilently) {
    // With this file beside the application, the name ":file" has something it could point to, so
    // its refusal must come from the empty archive part and not from a missing file.
    write_file(dir.file("file"), "x");
    for (const char *name : {"no-colon", ":file", "other/dep:", ":"}) {
        SCOPED_TRACE(name);
        auto [result, err] = unpack({make_entry(name, 'd')});
        EXPECT_EQ(result, -1);
        EXPECT_EQ(err, "");
    }
}

// The limit is 4095 characters plus the NUL: 4093 + 2 = 4095 is split, 4094 + 2 = 4096 is refused.
// An empty part on either side of the first colon is refused too, but "a::" passes because its
// file part is a single colon.
TEST(SplitDependencyName, SplitsAtTheFirstColon) {
    struct Case {
        std::string name;
        bool split;
        // A null pointer means that the part is not compared, as after a refused split, where the
        // buffers say nothing.
        const char *archive_path, *file_name;
    };
    const std::vector<Case> cases = {
        {"other/app:lib/x.so", true, "other/app", "lib/x.so"},
        {"a:b:c", true, "a", "b:c"},
        {"a::", true, "a", ":"},
        {"no-colon", false, nullptr, nullptr},
        {":b", false, nullptr, nullptr},
        {"a:", false, nullptr, nullptr},
        {std::string(4094, 'a') + ":", false, nullptr, nullptr},
        {std::string(4093, 'a') + ":b", true, nullptr, "b"},
        {std::string(4094, 'a') + ":b", false, nullptr, nullptr},  // 4096 characters
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name.size() > 20 ? std::to_string(c.name.size()) + " characters" : c.name);
        std::vector<char> archive_path(4096), file_name(4096);
        EXPECT_EQ(split_dependency_name(c.name.c_str(), archive_path.data(), file_name.data()),
                  c.split);
        if (c.archive_path) {
            EXPECT_STREQ(archive_path.data(), c.archive_path);
        }
        if (c.file_name) {
            EXPECT_STREQ(file_name.data(), c.file_name);
        }
    }
}

TEST_F(BulkExtraction, UnsafeDependencyFileNamesAreRefused) {
    std::string outside = dir.file("outside");
    mkdir(outside.c_str(), 0700);
    mkdir((other + "/sub").c_str(), 0755);
    // These loose files serve the cases for sub/victim and copied. The names lib/victim and
    // archived have no loose file, so those cases go through dep.pkg instead.
    write_file(other + "/sub/victim", "from the other application");
    write_file(other + "/copied", "from the other application");
    // The archive holds entries under the very names that its cases ask for, ../outside/victim
    // included, so their refusal cannot be put down to a missing entry.
    write_archive(other + "/dep.pkg",
                  {make_entry("../outside/victim", 'x', "bad"),
                   make_entry("lib/victim", 'x', "bad"), make_entry("archived", 'x', "bad")});
    const std::string to_victim = outside + "/victim" + std::string(1, '\0');
    struct Case {
        std::vector<TestEntry> entries;
        std::string message;
    };
    const std::vector<Case> cases = {
        {{make_entry("other/dep:../outside/victim", 'd')},
         "Failed to extract ../outside/victim: entry name is not a safe relative path!\n"},
        {{make_entry("other/dep:/" + outside + "/victim", 'd')},
         "entry name is not a safe relative path!\n"},
        {{make_entry("lib", 'n', outside + std::string(1, '\0')),
          make_entry("other/dep:lib/victim", 'd')},
         "Failed to extract lib/victim: a directory on its path is a symbolic link!\n"},
        {{make_entry("sub", 'n', outside + std::string(1, '\0')),
          make_entry("other/x:sub/victim", 'd')},
         "Failed to extract sub/victim: a directory on its path is a symbolic link!\n"},
        // A link standing at the target itself, for both ways a dependency arrives.
        {{make_entry("copied", 'n', to_victim), make_entry("other/dep:copied", 'd')},
         "Failed to copy file copied from "},
        {{make_entry("archived", 'n', to_victim), make_entry("other/dep:archived", 'd')},
         "Failed to extract archived: failed to open target file!\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message);
        // Links made by one case must not stand in the output of the next. The neighbour's files
        // and the directory the links lead to stay the same for all cases.
        TempDir fresh;
        out = fresh.file("out");
        auto [result, err] = unpack(c.entries);
        EXPECT_EQ(result, -1);
        EXPECT_NE(err.find(c.message), std::string::npos) << err;
        // The links lead here, so a file written through one of them would show up at this path.
        EXPECT_FALSE(exists(outside + "/victim"));
    }
}

/// Everything under directory: each path with its mode and content (or
/// link target), so that two unpackings can be compared whole.
void describe_tree(const std::string &directory, const std::string &prefix,
                   std::map<std::string, std::string> *tree) {
    DIR *listing = opendir(directory.c_str());
    // A directory that cannot be opened adds nothing, so a run without output gives an empty tree.
    if (!listing) return;
    while (dirent *item = readdir(listing)) {
        std::string name = item->d_name;
        if (name == "." || name == "..") continue;
        std::string path = directory + "/" + name;
        std::string shown = prefix + name;
        // The mode is printed in decimal: 0600 octal appears as 384.
        std::string mode = std::to_string(mode_of(path)) + " ";
        struct stat info;
        // Because lstat reports on the link itself, a link to a directory is recorded by its
        // target and not descended into.
        lstat(path.c_str(), &info);
        if (S_ISDIR(info.st_mode)) {
            (*tree)[shown + "/"] = mode;
            describe_tree(path, shown + "/", tree);
        } else if (S_ISLNK(info.st_mode)) {
            (*tree)[shown] = "-> " + link_target(path);
        } else {
            (*tree)[shown] = mode + read_file(path);
        }
    }
    closedir(listing);
}

struct Unpacking {
    int result;
    std::string err;
    std::vector<std::string> texts;
    std::map<std::string, std::string> tree;
};

// Builds repeatable text: the same size and seed give the same bytes, with the arithmetic wrapping
// at 32 bits. Each step appends the seed's top 12 bits in decimal, at most 4095, and a word.
// Multiplier and increment are both odd, so the low bit flips at each step and the two words
// alternate. The final cut brings the text to the exact size.
std::string pattern_bytes(std::size_t size, uint32_t seed) {
    std::string out;
    while (out.size() < size) {
        seed = seed * 1664525u + 1013904223u;
        out += std::to_string(seed >> 20) + (seed & 1 ? " spam\n" : " eggs ");
    }
    out.resize(size);
    return out;
}

/// A compressed entry whose stream is made once, not at every write.
TestEntry precompressed(const std::string &name, char type_code, const std::string &data) {
    TestEntry entry = make_entry(name, type_code, "", true);
    entry.raw_data = zlib_compress(data);
    // The length has to be set by hand, because the entry was made with empty data and only its
    // stream was replaced.
    entry.uncompressed_length = static_cast<uint32_t>(data.size());
    return entry;
}

/// Unpacks one archive with 0 and with 4 worker threads: what lands on
/// disk, what is printed and which status texts are sent must not depend
/// on the threads, which write files ahead of the main thread. The cases mix
/// compressed and stored files, one large enough to be streamed, a name
/// written twice, links, a dependency and failures in the middle: of the
/// data, and of putting a file written ahead in its place.
TEST_F(BulkExtraction, WorkerThreadsChangeNothingThatCanBeSeen) {
    write_file(other + "/libshared.so", "from the directory");
    TestEntry broken = make_entry("pkg/broken.py", 'x', "", true);
    // At most the first 900 bytes of the stream are stored, while the entry still states a length
    // of 5000.
    broken.raw_data = zlib_compress(pattern_bytes(5000, 9)).substr(0, 900);
    broken.uncompressed_length = 5000;
    TestEntry short_stream = make_entry("pkg/short.py", 'x', pattern_bytes(3000, 8), true);
    // The stream inflates to 3000 bytes while the entry states 3001, and 2999 in the entry after
    // it, so both a missing and a surplus byte are tried.
    short_stream.uncompressed_length = 3001;
    TestEntry long_stream = make_entry("pkg/long.py", 'x', pattern_bytes(3000, 8), true);
    long_stream.uncompressed_length = 2999;
    TestEntry outside = make_entry("pkg/outside.py", 'x', "abc", true);
    // A length of 1 GiB is more than the whole archive holds, so the data would end far beyond it.
    outside.data_length = 1u << 30;

    std::vector<TestEntry> many;
    // Sizes run from 100 to 100 + 149 * 997 = 148653 bytes, spread over the seven directories d0
    // to d6. Every third file, 50 of the 150, is stored and the others are compressed.
    for (int i = 0; i < 150; ++i) {
        std::string name = "lib/d" + std::to_string(i % 7) + "/m" + std::to_string(i) + ".py";
        std::string data = pattern_bytes(100 + i * 997, i);
        char type = i % 5 == 0 ? 'b' : 'x';
        many.push_back(i % 3 != 0 ? precompressed(name, type, data) : make_entry(name, type, data));
    }
    // Too large to be inflated whole: streamed by the main thread.
    many.push_back(precompressed("lib/huge.so", 'b', std::string(50u << 20, 'q')));
    many.push_back(make_entry("same", 'x', "first", true));
    many.push_back(make_entry("lib/link", 'n', "d1/m1.py"));
    many.push_back(make_entry("other/dep:libshared.so", 'd'));
    // With two files of one name, whatever threads wrote ahead must still end with the later
    // entry's content in place.
    many.push_back(make_entry("same", 'Z', "second, overwriting", true));
    many.push_back(make_entry("lib/d3/after-link.py", 'x', pattern_bytes(40000, 3), true));

    struct Case {
        const char *name;
        std::vector<TestEntry> tail;  // after the many entries
    };
    // In each failing case the entry just before later.py is the one that fails. The check of the
    // last status text relies on that position.
    const std::vector<Case> cases = {
        {"all-sound", {}},
        {"corrupt", {broken, make_entry("later.py", 'x', "never", true)}},
        {"inflates-short", {short_stream, make_entry("later.py", 'x', "never", true)}},
        {"inflates-long", {long_stream, make_entry("later.py", 'x', "never")}},
        {"outside-the-archive", {outside, make_entry("later.py", 'x', "never", true)}},
        // Refused where the file would be put in place, after its data was
        // inflated and written ahead.
        {"link-on-the-way",
         {make_entry("lib/d9", 'n', "../other"),
          precompressed("lib/d9/m.py", 'x', pattern_bytes(9000, 4)),
          make_entry("later.py", 'x', "never", true)}},
        {"unsafe-name",
         {precompressed("../escape.py", 'x', pattern_bytes(7000, 5)),
          make_entry("later.py", 'x', "never", true)}},
        {"directory-in-the-way",
         {precompressed("lib/d1", 'x', pattern_bytes(7000, 6)),
          make_entry("later.py", 'x', "never", true)}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TestArchive a;
        a.entries = many;
        // The case's entries go in after the first 40, so 116 sound ones still follow a failure,
        // and whatever threads prepared of those must not show. At that point lib/d1 already
        // exists as a directory, while lib/d9 does not and can be made as a link.
        a.entries.insert(a.entries.begin() + 40, c.tail.begin(), c.tail.end());
        Unpacking runs[2];
        for (int workers : {0, 4}) {
            Unpacking &run = runs[workers == 0 ? 0 : 1];
            std::string target = out + "-" + std::to_string(workers);
            archive.load(a, dir.file("app"), target);
            STATUS_SINK progress{
                [](void *context, const char *text) {
                    static_cast<std::vector<std::string> *>(context)->emplace_back(text);
                },
                &run.texts};
            testing::internal::CaptureStderr();
            run.result = unpack_required_entries_on(archive.status, &progress, workers);
            // The two runs write to different directories, so the path is replaced by OUT before
            // their messages are compared.
            run.err = replaced(testing::internal::GetCapturedStderr(), target, "OUT");
            describe_tree(target, "", &run.tree);
            // The next case uses the same two paths again and must not find files from this one.
            remove_directory_tree(target.c_str());
        }
        EXPECT_EQ(runs[0].result, c.tail.empty() ? 0 : -1);
        EXPECT_EQ(runs[1].result, runs[0].result);
        EXPECT_EQ(runs[1].err, runs[0].err);
        EXPECT_EQ(runs[1].texts, runs[0].texts);
        EXPECT_EQ(runs[1].tree.size(), runs[0].tree.size());
        // The maps are compared inside EXPECT_TRUE because a failed EXPECT_EQ would print their
        // contents, the 50 MiB file included.
        EXPECT_TRUE(runs[1].tree == runs[0].tree);
        EXPECT_EQ(runs[0].tree.count("later.py"), 0u);
        if (c.tail.empty()) {
            EXPECT_EQ(runs[0].texts.size(), many.size() - 1);  // all but the 'd' entry
            EXPECT_EQ(runs[0].tree["same"], "384 second, overwriting");
            // The second entry called "same" meets the file of the first. That is reported but
            // does not fail the walk.
            EXPECT_NE(runs[0].err.find("WARNING: file already exists but should not: "),
                      std::string::npos);
        } else {
            EXPECT_EQ(runs[0].texts.back(), c.tail[c.tail.size() - 2].name);  // the failing one
        }
    }
}

}  // namespace
