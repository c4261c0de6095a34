// What the transfer requests share: the limits of their fields, the texts of their common
// refusals, and the rules for names and drop boxes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "files/UFileSys.h"

class CServer;
struct SMyClient;

namespace UTransferRequests {

inline constexpr size_t kNameMax = 255;
inline constexpr size_t kPathMax = 2048;
inline constexpr size_t kRecordNameMax = 31;
inline constexpr const char* kTooManyPendingDownloads =
    "Cannot download \xD2%#s\xD3 because you have too many pending transfers.";
inline constexpr const char* kTooManyPendingUploads =
    "Cannot accept upload of the file \xD2%#s\xD3 because you have too many pending transfers.";

// ASCII letters in lower case, and searches in that form.
std::string Lower(std::string_view text);
bool Contains(std::string_view text, std::string_view what);
bool EndsWithNoCase(std::string_view text, std::string_view suffix);

std::span<const uint8_t> Capped(std::span<const uint8_t> bytes, size_t max);
std::string_view AsText(std::span<const uint8_t> bytes);
// The path with every link resolved, or the path itself when it cannot be.
std::string RealPathOf(const std::string& path);

// Whether a folder between the client's root and the item (the item itself too when asked) is
// a drop box. Where an item really lies decides, not the path that named it: an alias or a
// link into a drop box, or into a folder inside one, leads into the drop box. An item outside
// the root has every folder of its path counted.
bool LiesInDropBox(const SFileRef& root, const SFileRef& item, bool itemItself);

// The root of the client's shared tree, resolved afresh for every request.
SFileRef RootOf(CServer& server, const SMyClient& client);
// The first kRecordNameMax bytes of a name, as a record keeps it.
std::string RecordName(std::string_view name);

}  // namespace UTransferRequests
