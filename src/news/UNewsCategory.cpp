/*
 * Builds new category files, reads their header summary and finds them on disk. A new file is
 * composed whole in memory, written under a hidden temporary name and then renamed into place, so
 * other code sees it complete or not at all. The directory scan skips dot names, which keeps those
 * temporary files out of its results. The functions share no state; each works from its arguments
 * and the disk.
 */
#include "news/UNewsCategory.h"

#include <sodium.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "news/CNZCategoryFile.h"
#include "news/UNewsRecords.h"
#include "platform/UFileStat.h"
#include "support/SError.h"
#include "support/UByteStream.h"

namespace F = UNewsFormat;

namespace UNewsCategory {

// Random bytes with two fields overwritten: a byte 6 of 0xAB becomes 0x4B, and a byte 8 of 0xFF
// becomes 0xBF. The library must be initialised before the random call; repeating that is
// harmless.
std::array<uint8_t, F::kGuidSize> NewGuid() {
    if (sodium_init() < 0) RaiseAt(kErrGeneral, F::kErrNoBlock, __FILE__, __LINE__);
    std::array<uint8_t, F::kGuidSize> guid{};
    randombytes_buf(guid.data(), guid.size());
    guid[6] = static_cast<uint8_t>((guid[6] & 0x0F) | 0x40);  // version 4
    guid[8] = static_cast<uint8_t>((guid[8] & 0x3F) | 0x80);  // RFC 4122 variant
    return guid;
}

std::string NewFileBytes(std::string_view name, std::string_view description) {
    SNZFileHeader h;
    h.version = F::kVersion;
    h.guid = NewGuid();
    h.postCounter = F::kCreatedCounter;
    h.secondCounter = F::kCreatedCounter;
    h.blockSize = F::kBlockSizeCreated;
    h.nextId = F::kCreatedNextId;
    h.map = {F::kCreatedBitmapBlock, 1, 1};
    h.tableBlock = F::kCreatedTableBlock;
    h.bucketMask = F::kCreatedBucketMask;
    h.name = UNewsRecords::Cut(name, F::kNameCapacity);
    h.description = UNewsRecords::Cut(description, F::kDescriptionCapacity);
    // Everything starts as zeros, so only the header and the first byte after the header region
    // need writing.
    std::string bytes(F::kCreatedFileSize, '\0');
    auto header = UNewsRecords::EncodeHeader(h);
    std::memcpy(bytes.data(), header.data(), header.size());
    bytes[F::kHeaderRegionSize] = static_cast<char>(F::kCreatedBitmapFirstByte);
    return bytes;
}

}  // namespace UNewsCategory

void NZCreateFile(const SFileRef& file, std::string_view name, std::string_view description) {
    const std::string bytes = UNewsCategory::NewFileBytes(name, description);
    if (UFileSys::Exists(file)) RaiseAt(kErrFileSystem, kErrItemExists, __FILE__, __LINE__);
    // A hidden name in the same folder (listings leave it out), then a move that never
    // replaces: a crash leaves at worst the hidden file, never an empty category.
    const std::string folder = UFileSys::EnclosingFolderPath(file);
    // The root folder already ends in its slash, so one character is dropped; for "/a/b.cnz" the
    // folder "/a" gives an offset of 3, leaving "b.cnz".
    const std::string base = file.path.substr(folder.size() == 1 ? 1 : folder.size() + 1);
    const auto suffix = UNewsCategory::NewGuid();
    char tag[9];
    std::snprintf(tag, sizeof tag, "%02x%02x%02x%02x", suffix[0], suffix[1], suffix[2], suffix[3]);
    std::string tempPath = folder == "/" ? std::string() : folder;
    // The base is cut to 200 bytes, so the hidden name is at most 214 bytes, within the usual
    // 255-byte limit. The random tag keeps concurrent creators apart.
    tempPath.append("/.").append(base, 0, 200).append(".").append(tag).append(".new");
    SFileRef temp(std::move(tempPath));
    UFileSys::OpenOrCreate(temp, 1, UFileSys::kAccessReadWrite | UFileSys::kShareRead);
    try {
        if (UFileSys::WriteAt(temp, 0, bytes.data(), bytes.size()) != bytes.size())
            RaiseAt(kErrGeneral, F::kErrDamaged, __FILE__, __LINE__);
        UFileSys::Close(temp);
        // The earlier existence check can be outrun by another creator; this call then fails
        // instead of overwriting, and the handler removes the temporary file.
        int err = UFileStat::RenameNoReplace(temp.path.c_str(), file.path.c_str());
        if (err != 0) RaiseSystemCode(err, __FILE__, __LINE__);
    } catch (...) {
        UFileSys::Close(temp);
        try {
            UFileSys::DeleteFile(temp);
        } catch (const SError&) {
        }
        throw;
    }
}

SNZCategoryInfo NZReadInfo(const SFileRef& file) {
    CNZCategoryFile f(file, CNZCategoryFile::EMode::kRead, CNZCategoryFile::EChecks::kHeaderOnly);
    const SNZFileHeader& h = f.Header();
    SNZCategoryInfo info;
    info.guid = h.guid;
    info.articleCount = h.articleCount;
    info.postCounter = h.postCounter;
    info.secondCounter = h.secondCounter;
    info.name = h.name;
    info.description = h.description;
    return info;
}

std::vector<std::string> NZCategoryFiles(const std::string& root) {
    namespace fs = std::filesystem;
    std::vector<std::string> files;
    std::error_code ec;
    // The status is taken without following links, so a missing root or one that is itself a
    // symlink gives an empty list.
    if (!fs::is_directory(fs::symlink_status(root, ec))) return files;
    fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec);
    // An iteration error ends the walk, and the files found so far are still returned.
    for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (!name.empty() && name[0] == '.') {
            if (it->is_directory(ec) && !it->is_symlink(ec)) it.disable_recursion_pending();
            continue;
        }
        std::string lower = name;
        std::transform(lower.begin(), lower.end(), lower.begin(),
                       [](unsigned char c) { return std::tolower(c); });
        if (lower.size() > 4 && lower.ends_with(".cnz") && it->is_regular_file(ec) &&
            !it->is_symlink(ec))
            files.push_back(it->path().string());
    }
    // Directory order is unspecified; sorting makes the result repeatable.
    std::sort(files.begin(), files.end());
    return files;
}
