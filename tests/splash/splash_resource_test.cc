// Reading the splash resource out of the archive and staging the files that
// Tcl/Tk need.

#include "splash/splash_resource.h"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>

#include "archive/unpack_test_support.h"
#include "splash/splash_test_support.h"
#include "support/archive_builder.h"

using namespace qnz_test;
using splash_test::reported;
using unpack_test::Attached;

namespace {

/// The payload of an 'l' entry: the 88-byte header and the three blocks after
/// it, with every integer overridable.
struct Resource {
    // The defaults form a valid resource, so each test changes only what it is about. The image is
    // built with an explicit length because it contains a NUL.
    std::string tcl_name = "libtcl8.6.so", tk_name = "libtk8.6.so";
    std::string tk_dir_name = "tk8.6", run_dir_name = "__splash";
    std::string script = "wm title . splash", image = std::string("\x89PNG\0\x01", 6);
    std::string requirements;
    // An unset value is worked out from the data in bytes(). Setting one makes the header disagree
    // with the blocks behind it.
    std::optional<uint32_t> script_length, script_offset, image_length, image_offset,
        requirements_length, requirements_offset;

    std::string bytes() const {
        uint32_t at = 88;
        std::string out =
            field(tcl_name) + field(tk_name) + field(tk_dir_name) + field(run_dir_name);
        auto block = [&](const std::string &data, std::optional<uint32_t> length,
                         std::optional<uint32_t> offset) {
            out += big_endian32(length.value_or(data.size()));
            out += big_endian32(offset.value_or(at));
            at += data.size();
        };
        block(script, script_length, script_offset);
        block(image, image_length, image_offset);
        block(requirements, requirements_length, requirements_offset);
        return out + script + image + requirements;
    }

    // A name of 16 characters fills the field and leaves no NUL, and a longer one is cut. The
    // reader therefore cannot count on a terminator in the payload.
    static std::string field(const std::string &name) {
        std::string padded = name.substr(0, 16);
        padded.resize(16, '\0');
        return padded;
    }
};

TestEntry splash_entry(const std::string &payload, bool compress = true) {
    TestEntry entry = make_entry("splash", 'l', payload);
    entry.compress = compress;
    return entry;
}

class SplashResourceTest : public testing::Test {
   protected:
    // Runs after tests that failed to read the resource too, so destroying has to cope with a
    // partly filled record.
    void TearDown() override { splash_status_destroy(&splash); }

    /// Attaches an archive of the given entries; with an extraction directory
    /// ready when self_extracting.
    void load(const std::vector<TestEntry> &entries, bool self_extracting = false) {
        TestArchive archive;
        archive.entries = entries;
        attached.load(archive, dir.file("app"), self_extracting ? dir.file("_ZEBtest") : "");
        // Replaces the handle without releasing the old record. A test that loads more than once
        // has to destroy it first.
        splash = splash_status_create();
        ASSERT_NE(splash, nullptr);
    }

    int read_resource() { return splash_read_resource(splash, attached.status); }
    std::string home() const { return attached.status->home_dir; }
    std::string extraction_dir() const { return dir.file("_ZEBtest"); }

    // Declared before the attached archive, so it is destroyed after it and the files outlast
    // their user.
    TempDir dir;
    Attached attached;
    SPLASH_STATUS *splash = nullptr;
};

// Two splash entries and an unrelated one in front show that the first entry of type 'l' is used.
// Of the four names only the Tk directory is joined to the home directory at this point; the
// library names stay as stored until staging.
TEST_F(SplashResourceTest, ReadsTheFirstSplashEntry) {
    Resource first;
    first.tk_dir_name = "lib/tk";
    first.requirements = std::string("a\0b\0", 4);
    Resource second;
    second.tcl_name = "other.so";
    load({make_entry("m", 'x', "x"), splash_entry(first.bytes()), splash_entry(second.bytes())});

    ASSERT_EQ(read_resource(), 0);
    EXPECT_STREQ(splash->tcl_library_path, "libtcl8.6.so");
    EXPECT_STREQ(splash->tk_library_path, "libtk8.6.so");
    EXPECT_EQ(std::string(splash->tk_library_dir), home() + "/lib/tk");
    EXPECT_STREQ(splash->run_dir_name, "__splash");
    ASSERT_EQ(splash->script_length, 17);
    // Compares 18 bytes for a script of 17: the reader adds a NUL that the length does not count.
    EXPECT_EQ(std::string(splash->script, 18), std::string("wm title . splash\0", 18));
    ASSERT_EQ(splash->image_length, 6);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(splash->image), 6), first.image);
    // Unlike for the script, the length includes the final NUL, as it is part of the stored list
    // "a", "b".
    ASSERT_EQ(splash->requirements_length, 4);
    EXPECT_EQ(std::string(splash->requirements, 4), first.requirements);
}

// The fields carry no NUL here, so a reader that copies them as plain strings would run on into
// the next field. The entry is stored uncompressed, which covers the other way of reading a
// payload.
TEST_F(SplashResourceTest, SixteenCharacterNamesAreTakenWhole) {
    Resource resource;
    resource.tcl_name = "libtcl-16-chars1";
    resource.tk_name = "libtk-16-chars-2";
    resource.tk_dir_name = "tk-dir-16-chars3";
    resource.run_dir_name = "run-dir-16-char4";
    load({splash_entry(resource.bytes(), false)});

    ASSERT_EQ(read_resource(), 0);
    EXPECT_STREQ(splash->tcl_library_path, "libtcl-16-chars1");
    EXPECT_STREQ(splash->tk_library_path, "libtk-16-chars-2");
    EXPECT_EQ(std::string(splash->tk_library_dir), home() + "/tk-dir-16-chars3");
    EXPECT_STREQ(splash->run_dir_name, "run-dir-16-char4");
}

// A length of 0 must still give a buffer, so the script can be used as an empty string without a
// null check.
TEST_F(SplashResourceTest, EmptyBlocksGiveEmptyTerminatedBuffers) {
    Resource resource;
    resource.script.clear();
    resource.image.clear();
    load({splash_entry(resource.bytes())});

    ASSERT_EQ(read_resource(), 0);
    EXPECT_EQ(splash->script_length, 0);
    ASSERT_NE(splash->script, nullptr);
    EXPECT_EQ(splash->script[0], '\0');
    EXPECT_EQ(splash->image_length, 0);
    EXPECT_NE(splash->image, nullptr);
    EXPECT_EQ(splash->requirements_length, 0);
}

// The entry named "splash" has type 'x' and a valid payload, so the lookup must go by type and not
// by name. Having no splash screen is an ordinary case, hence -1 without a message.
TEST_F(SplashResourceTest, WithoutSplashEntryFailsSilently) {
    load({make_entry("a", 'x', "1"), make_entry("splash", 'x', Resource().bytes())});
    testing::internal::CaptureStderr();
    EXPECT_EQ(read_resource(), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// Every malformed payload is refused without reading outside it (the
// sanitizer build checks the "without") and, when a block lies outside,
// before allocating for it; the record can still be destroyed.
TEST_F(SplashResourceTest, RefusesMalformedPayloads) {
    auto with = [](auto change) {
        Resource resource;
        resource.requirements = std::string("a\0", 2);
        change(resource);
        return resource.bytes();
    };
    const std::string outside = "SPLASH: Splash resource data lies outside the resource.\n";
    struct Case {
        const char *what;
        std::string payload;
        std::string message;
    } cases[] = {
        {"shorter than its header", Resource().bytes().substr(0, 87),
         "SPLASH: Splash resource is too short.\n"},
        {"empty", "", "SPLASH: Splash resource is too short.\n"},
        {"script past the end", with([](Resource &r) { r.script_offset = 1000; }), outside},
        {"last block one byte too long", with([](Resource &r) { r.requirements_length = 3; }),
         outside},
        {"requirements past the end",
         with([](Resource &r) { r.requirements_offset = 0xFFFFFFFFu; }), outside},
        {"offset plus length wraps in 32 bits", with([](Resource &r) {
             r.image_offset = 0xFFFFFFF0u;
             r.image_length = 0x20;
         }),
         outside},
        {"script length of 2^32-1", with([](Resource &r) { r.script_length = 0xFFFFFFFFu; }),
         outside},
        {"image length of 2^31", with([](Resource &r) { r.image_length = 0x80000000u; }), outside},
        {"image length of 2^31-1", with([](Resource &r) { r.image_length = 0x7FFFFFFFu; }),
         outside},
        {"requirements without final NUL",
         with([](Resource &r) { r.requirements = std::string("a\0b", 3); }),
         "SPLASH: Splash requirements are not NUL-terminated.\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        splash_status_destroy(&splash);
        load({splash_entry(c.payload)});
        testing::internal::CaptureStderr();
        EXPECT_EQ(read_resource(), -1);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), reported(c.message));
        if (c.message == outside) {
            // Refused before a byte was allocated for what it declares.
            EXPECT_EQ(splash->script, nullptr);
            EXPECT_EQ(splash->image, nullptr);
            EXPECT_EQ(splash->requirements, nullptr);
        }
    }
}

TEST_F(SplashResourceTest, UnreadablePayloadFails) {
    TestEntry broken = splash_entry(Resource().bytes());
    // Takes the place of the stored bytes while the entry is still marked as compressed, so
    // inflating fails. Only the presence of a message is checked, not its wording.
    broken.raw_data = "not a zlib stream at all";
    load({broken});
    testing::internal::CaptureStderr();
    EXPECT_EQ(read_resource(), -1);
    EXPECT_NE(testing::internal::GetCapturedStderr(), "");
}

TEST(SplashStatusTest, DestroyReleasesAndClearsTheHandle) {
    SPLASH_STATUS *splash = splash_status_create();
    ASSERT_NE(splash, nullptr);
    EXPECT_EQ(splash->interp, nullptr);
    EXPECT_EQ(splash->tcltk_loaded, 0);
    EXPECT_EQ(splash->tcl_library_path[0], '\0');
    // Comes from malloc because the record owns its blocks and releases them when destroyed.
    splash->script = static_cast<char *>(malloc(4));
    splash_status_destroy(&splash);
    EXPECT_EQ(splash, nullptr);
    // The first call cleared the handle, so a second one must do nothing. The fixture's TearDown
    // depends on this when a test has no record.
    splash_status_destroy(&splash);
    EXPECT_EQ(splash, nullptr);
}

class SplashStagingTest : public SplashResourceTest {
   protected:
    /// Loads an archive holding the splash resource (with the given
    /// requirements) and the other entries, and reads the resource.
    void load_resource(const std::string &requirements, const std::vector<TestEntry> &others,
                       bool self_extracting) {
        Resource resource;
        resource.tk_dir_name = "lib/tk";
        resource.requirements = requirements;
        std::vector<TestEntry> entries = {splash_entry(resource.bytes())};
        entries.insert(entries.end(), others.begin(), others.end());
        load(entries, self_extracting);
        // ASSERT needs a function returning void, and a failure ends this helper only, not the
        // test that called it.
        ASSERT_EQ(read_resource(), 0);
    }

    SPLASH_STAGING stage() { return splash_stage_files(attached.status, splash); }

    // Staging rewrites the paths that reading left behind. Of the stored "lib/tk" only the last
    // part is kept, so the directory becomes base + "/tk", where reading had given home +
    // "/lib/tk".
    void expect_paths_under(const std::string &base) {
        EXPECT_EQ(std::string(splash->tcl_library_path), base + "/libtcl8.6.so");
        EXPECT_EQ(std::string(splash->tk_library_path), base + "/libtk8.6.so");
        EXPECT_EQ(std::string(splash->tk_library_dir), base + "/tk");
    }
};

TEST_F(SplashStagingTest, UnpacksRequirementsUnderTheRunDirectory) {
    load_resource(
        std::string("lib/tk/tk.tcl\0libtcl8.6.so\0", 27),
        {make_entry("libtcl8.6.so", 'x', "tcl library"), make_entry("lib/tk/tk.tcl", 'x', "tk")},
        true);
    testing::internal::CaptureStderr();
    ASSERT_EQ(stage(), SPLASH_STAGED);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    std::string base = extraction_dir() + "/__splash";
    EXPECT_EQ(read_file(base + "/libtcl8.6.so"), "tcl library");
    EXPECT_EQ(read_file(base + "/lib/tk/tk.tcl"), "tk");
    expect_paths_under(base);
}

// A missing name is skipped while none has been found, since the files may all lie on disk. Once b
// is found the archive is known to hold the requirements, so the missing c is an error. What was
// unpacked before it stays in place.
TEST_F(SplashStagingTest, SkipsMissingNamesUntilOneIsFoundThenFails) {
    load_resource(std::string("a\0b\0c\0", 6), {make_entry("b", 'x', "bee")}, true);
    testing::internal::CaptureStderr();
    EXPECT_EQ(stage(), SPLASH_STAGING_FAILED);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              reported("SPLASH: Cannot find requirement c in archive.\n"));
    EXPECT_EQ(read_file(extraction_dir() + "/__splash/b"), "bee");
    EXPECT_FALSE(unpack_test::exists(extraction_dir() + "/__splash/a"));
}

// Onedir: the requirements are expected on disk beside the executable.
TEST_F(SplashStagingTest, WithoutRequirementsInTheArchiveUsesHomeDir) {
    // An empty list and a list with no name in the archive must end alike: nothing is unpacked,
    // nothing is reported and the paths point to the home directory.
    for (const std::string &requirements : {std::string(), std::string("a\0b\0", 4)}) {
        SCOPED_TRACE(requirements.size());
        splash_status_destroy(&splash);
        load_resource(requirements, {make_entry("other", 'x', "x")}, false);
        testing::internal::CaptureStderr();
        EXPECT_EQ(stage(), SPLASH_STAGED);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        expect_paths_under(home());
    }
}

// Without an extraction directory (onedir) a requirement held in the archive
// cannot be written anywhere.
TEST_F(SplashStagingTest, RequirementThatCannotBeExtractedGivesMinusTwo) {
    load_resource(std::string("b\0", 2), {make_entry("b", 'x', "bee")}, false);
    testing::internal::CaptureStderr();
    EXPECT_EQ(stage(), SPLASH_REQUIREMENT_NOT_EXTRACTED);
    std::string err = testing::internal::GetCapturedStderr();
    // Searches and does not compare the whole output, as the failed extraction may write messages
    // of its own before this one.
    EXPECT_NE(err.find(reported("SPLASH: Cannot extract requirement b.\n")), std::string::npos)
        << err;
}

// The requirement is extracted under its new name without copying its TOC
// entry, so an entry of any length (here padded far beyond a path) is staged.
TEST_F(SplashStagingTest, LongEntryIsStagedLikeAnyOther) {
    TestEntry padded = make_entry("b", 'x', "bee");
    // Longer than Linux's PATH_MAX of 4096, so an entry copied into a buffer sized for a path
    // would not fit.
    padded.padding = 5000;
    load_resource(std::string("b\0", 2), {padded}, true);
    testing::internal::CaptureStderr();
    EXPECT_EQ(stage(), SPLASH_STAGED);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(read_file(extraction_dir() + "/__splash/b"), "bee");
    // The file must appear only under the run directory's name, not at the place its entry name
    // gives.
    EXPECT_FALSE(unpack_test::exists(extraction_dir() + "/b"));
}

TEST_F(SplashStagingTest, PathThatDoesNotFitFails) {
    load_resource("", {}, false);
    // The home directory fits by itself, but "/libtcl8.6.so" adds 13 bytes and makes 4103, more
    // than PATH_MAX. It is set after the resource was read, so the failure comes from staging, and
    // the message must still show the whole path uncut.
    std::string long_home(4090, 'h');
    strcpy(attached.status->home_dir, long_home.c_str());
    testing::internal::CaptureStderr();
    EXPECT_EQ(stage(), SPLASH_STAGING_FAILED);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              reported("SPLASH: Path " + long_home + "/libtcl8.6.so is too long.\n"));
}

}  // namespace
