// How a user is described to other users: the four fields of user notices and room replies,
// and the fldUserListEntry record of user lists. One place, so that every notice carries the
// same fields in the same order and the same flags.
#pragma once

#include <cstdint>

class UFieldData;
struct SMyClient;

namespace UUserFields {

// fldUserId (103), fldUserIcon (104, the signed icon: a negative one takes 4 bytes),
// fldUserFlags (112) = `flags`, fldUserName (102, omitted when the nickname is empty), in
// that order.
void AddUserFields(UFieldData& fields, const SMyClient& user, uint16_t flags);

// Adds a fldUserListEntry (300): user id, icon, the public flags (away and administrator) and
// the nickname's length, 16 bits each, big-endian, then the nickname (at most 255 bytes),
// written in place (a user list has one per user).
void AddUserListEntry(UFieldData& fields, const SMyClient& user);

}  // namespace UUserFields
