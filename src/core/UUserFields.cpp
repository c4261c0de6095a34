/*
 * Describes a user in two shapes: separate fields added to the caller's container, and one packed
 * record for user lists. The fields carry whatever flags the caller passes, while the record asks
 * the client for its public flags.
 */
#include "core/UUserFields.h"

#include <string_view>

#include "core/SMyClient.h"
#include "protocol/UFieldData.h"
#include "protocol/UFieldIds.h"

namespace UUserFields {

void AddUserFields(UFieldData& fields, const SMyClient& user, uint16_t flags) {
    fields.AddInteger(fldUserId, user.userId);
    // Going through int32_t keeps the sign: an icon of -1 is passed as 0xFFFFFFFF.
    fields.AddInteger(fldUserIcon, static_cast<uint32_t>(static_cast<int32_t>(user.icon)));
    fields.AddInteger(fldUserFlags, flags);
    fields.AddText(fldUserName, user.nickname);
}

std::vector<uint8_t> UserListEntry(const SMyClient& user) {
    const std::string_view nick = std::string_view(user.nickname).substr(0, 255);
    std::vector<uint8_t> entry;
    // Four 16-bit values make the 8 bytes ahead of the name, so a 3-byte nickname gives 11 bytes.
    entry.reserve(8 + nick.size());
    auto put16 = [&entry](uint16_t v) {
        entry.push_back(static_cast<uint8_t>(v >> 8));
        entry.push_back(static_cast<uint8_t>(v));
    };
    put16(user.userId);
    put16(static_cast<uint16_t>(user.icon));
    put16(user.PublicFlags());
    put16(static_cast<uint16_t>(nick.size()));
    entry.insert(entry.end(), nick.begin(), nick.end());
    return entry;
}

}  // namespace UUserFields
