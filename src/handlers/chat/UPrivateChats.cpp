/*
 * Keeps the open private chats in a linked list and hands out their ids. Create draws an id
 * through NewId, which tests each candidate against the list with IdInUse, so the id is settled
 * before the room is appended. Members are bare client pointers compared by address, so
 * RemoveMemberEverywhere has to run while the client's record still exists.
 */
#include "handlers/chat/UPrivateChats.h"

#include <sodium.h>

#include <algorithm>
#include <utility>

namespace {

uint32_t SodiumRandom() {
    // sodium_init is idempotent; randombytes_random is safe after it.
    static const bool ready = sodium_init() >= 0;
    (void)ready;
    return randombytes_random();
}

}  // namespace

bool SPrivateChat::IsMember(const SMyClient& client) const {
    return std::find(members.begin(), members.end(), &client) != members.end();
}

bool SPrivateChat::RemoveMember(const SMyClient& client) {
    auto it = std::find(members.begin(), members.end(), &client);
    if (it == members.end()) return false;
    members.erase(it);
    return true;
}

CPrivateChats::CPrivateChats() : random_(SodiumRandom) {}

CPrivateChats::CPrivateChats(RandomSource random) : random_(std::move(random)) {
    // Calling an empty std::function throws, so an empty source is replaced before NewId can use
    // it.
    if (!random_) random_ = SodiumRandom;
}

void CPrivateChats::SetRandomSource(RandomSource random) {
    random_ = random ? std::move(random) : RandomSource(SodiumRandom);
}

bool CPrivateChats::IdInUse(uint32_t id) const {
    return std::any_of(rooms_.begin(), rooms_.end(),
                       [id](const SPrivateChat& room) { return room.id == id; });
}

uint32_t CPrivateChats::NewId() {
    ++counter_;  // wraps from 255 to 0
    // With counter_ at 5 and a draw of 0x12345678 the id is 0x12345605.
    uint32_t id = (random_() & 0xFFFFFF00u) | counter_;
    if (id == 0) id = 1;
    // At most as many steps as there are rooms: each step passes one taken id.
    while (IdInUse(id)) {
        ++id;
        if (id == 0) id = 1;
    }
    return id;
}

SPrivateChat& CPrivateChats::Create(SMyClient& creator) {
    SPrivateChat room;
    room.id = NewId();
    room.members.push_back(&creator);
    rooms_.push_back(std::move(room));
    return rooms_.back();
}

SPrivateChat* CPrivateChats::Find(uint32_t id) {
    if (id == 0) return nullptr;
    for (auto& room : rooms_)
        if (room.id == id) return &room;
    return nullptr;
}

void CPrivateChats::Remove(uint32_t id) {
    rooms_.remove_if([id](const SPrivateChat& room) { return room.id == id; });
}

void CPrivateChats::RemoveMemberEverywhere(const SMyClient& client,
                                           const std::function<void(SPrivateChat&)>& remaining) {
    // erase returns the next room, so the iterator is stepped by hand only when a room stays. The
    // callback must not remove the room it is given, because the iterator still points at it.
    for (auto it = rooms_.begin(); it != rooms_.end();) {
        if (!it->RemoveMember(client)) {
            ++it;
        } else if (it->members.empty()) {
            it = rooms_.erase(it);
        } else {
            if (remaining) remaining(*it);
            ++it;
        }
    }
}
