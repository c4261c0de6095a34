/*
 * Describes a user either as separate fields, with flags the caller passes in, or as one packed
 * record with the user's public flags.
 */
#include "core/UUserFields.h"

#include <cstring>
#include <span>
#include <string_view>

#include "core/SMyClient.h"
#include "protocol/UFieldData.h"
#include "protocol/UFieldIds.h"

namespace UUserFields {

void AddUserFields(UFieldData& fields, const SMyClient& user, uint16_t flags) {
    fields.AddInteger(fldUserId, user.userId);
    // Widening through int32_t keeps the sign, so icon -1 is added as 0xFFFFFFFF.
    fields.AddInteger(fldUserIcon, static_cast<uint32_t>(static_cast<int32_t>(user.icon)));
    fields.AddInteger(fldUserFlags, flags);
    fields.AddText(fldUserName, user.nickname);
}

void AddUserListEntry(UFieldData& fields, const SMyClient& user) {
    const std::string_view nick = std::string_view(user.nickname).substr(0, 255);
    // The 8 is the four put16 values below; a 300-byte nickname, cut to 255, makes 263 bytes.
    const std::span<uint8_t> entry = fields.AddField(fldUserListEntry, nullptr, 8 + nick.size());
    uint8_t* out = entry.data();
    // Advances out by two bytes, so the order of calls is the record's layout.
    auto put16 = [&out](uint16_t v) {
        *out++ = static_cast<uint8_t>(v >> 8);
        *out++ = static_cast<uint8_t>(v);
    };
    put16(user.userId);
    put16(static_cast<uint16_t>(user.icon));
    put16(user.PublicFlags());
    put16(static_cast<uint16_t>(nick.size()));
    std::memcpy(out, nick.data(), nick.size());
}

}  // namespace UUserFields
