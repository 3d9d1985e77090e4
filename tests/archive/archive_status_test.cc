/*
 * Checks how an archive status is created and destroyed, and how the two eight-byte signatures are
 * made. A new status is zero throughout except for its three descriptors, which start at -1, and
 * destroying it releases its TOC as well. The signatures are compared with the ones the test
 * fixture spells out for itself.
 */
#include "archive/archive_status.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "support/archive_builder.h"

namespace {

TEST(ArchiveStatus, CreatedZeroFilledAndDestroyedWithItsToc) {
    ARCHIVE_STATUS *status = archive_status_create();
    ASSERT_NE(status, nullptr);
    // Zero is a descriptor like any other: "none" is -1.
    EXPECT_EQ(status->extraction_handles.fd, -1);
    EXPECT_EQ(status->extraction_handles.lock_fd, -1);
    EXPECT_EQ(status->extraction_dir_fd, -1);
    // With the descriptors cleared, one memcmp covers the whole struct, so a field added later is
    // checked too.
    status->extraction_handles = {0, 0};
    status->extraction_dir_fd = 0;
    std::vector<unsigned char> zeros(sizeof(ARCHIVE_STATUS), 0);
    EXPECT_EQ(std::memcmp(status, zeros.data(), zeros.size()), 0);
    status->toc = static_cast<unsigned char *>(std::malloc(64));
    archive_status_destroy(status);  // the sanitizer build reports a leaked TOC
    archive_status_destroy(nullptr);
}

TEST(Signatures, MadeAtRunTimeFromATemplateWithoutTheFourthByte) {
    unsigned char made[8];
    signature_make(made, COOKIE_SIGNATURE_BYTE);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(made), 8), qnz_test::cookie_signature());
    signature_make(made, SIDE_LOAD_SIGNATURE_BYTE);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(made), 8), qnz_test::side_load_signature());
    EXPECT_EQ(signature_template[3], 0);
}

}  // namespace
