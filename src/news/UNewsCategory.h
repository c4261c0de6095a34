// The two whole-file operations on a news category file: creating one, and reading its
// summary (what a category listing shows).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "files/UFileSys.h"
#include "news/UNewsFormat.h"

struct SNZCategoryInfo {
    std::array<uint8_t, UNewsFormat::kGuidSize> guid{};  // big-endian form, as stored
    uint32_t articleCount = 0;
    uint32_t postCounter = 0;
    uint32_t secondCounter = 0;
    std::string name;         // at most 31 bytes
    std::string description;  // at most 255 bytes
};

// Creates the file with the header and blocks 1 (the bitmap, blocks 1 and 2 in use) and 2 (the
// empty bucket table): 1024 bytes, a new version-4 GUID, the name cut to 31 bytes and the
// description to 255. The bytes are written to a hidden file beside it first and moved into
// place without replacing anything, so the name never shows a half-made file: an existing item
// of that name is kErrItemExists.
void NZCreateFile(const SFileRef& file, std::string_view name, std::string_view description);

// Opens for reading (shared with other readers), validates the header and returns the summary.
SNZCategoryInfo NZReadInfo(const SFileRef& file);

// The category files (".cnz", any letter case) below a news root, in name order; none when the
// root is not a folder. Hidden items are skipped (a file being created is hidden until it is
// complete) and symbolic links are not followed, so the walk stays inside the root.
std::vector<std::string> NZCategoryFiles(const std::string& root);

namespace UNewsCategory {
// A new version-4 GUID in its big-endian byte form.
std::array<uint8_t, UNewsFormat::kGuidSize> NewGuid();
// The 1024 bytes of a new file.
std::string NewFileBytes(std::string_view name, std::string_view description);
}  // namespace UNewsCategory
