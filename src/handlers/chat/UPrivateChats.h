// The private chat rooms: a table owned by the chat module, rooms appended at the end.
//
// A room lives from its creation (txInviteToNewChat) until its last member leaves, either by
// txLeaveChat or by its connection ending; a reset drops every room. An invitation reserves
// nothing: a user becomes a member only by joining.
//
// Room ids are 32-bit, never 0 and unique among the open rooms: a random number whose low
// byte is replaced by an 8-bit counter (incremented first, wrapping from 255 to 0), then
// stepped by 1 (skipping 0) while an open room already has it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <string>
#include <vector>

struct SMyClient;

struct SPrivateChat {
    uint32_t id = 0;
    // In the order they entered, the creator first. Not owned: a client leaves every room
    // before its record is freed (CChatModule::ClientEnded).
    std::vector<SMyClient*> members;
    // Empty means no subject: setting an empty subject removes it.
    std::string subject;

    bool IsMember(const SMyClient& client) const;
    // Removes the client; returns whether it was a member.
    bool RemoveMember(const SMyClient& client);
};

class CPrivateChats {
public:
    // Any uniform 32-bit source; the default is libsodium's randombytes_random().
    using RandomSource = std::function<uint32_t()>;

    CPrivateChats();
    explicit CPrivateChats(RandomSource random);
    CPrivateChats(const CPrivateChats&) = delete;
    CPrivateChats& operator=(const CPrivateChats&) = delete;

    void SetRandomSource(RandomSource random);

    // A new room with a fresh id, the creator as its only member and no subject, appended
    // to the table.
    SPrivateChat& Create(SMyClient& creator);
    // The open room with the id, or nullptr (also for id 0).
    SPrivateChat* Find(uint32_t id);
    // Drops the room with the id (nothing when there is none).
    void Remove(uint32_t id);

    // Takes the client out of every room it belongs to, in table order. For a room that still
    // has members afterwards, `remaining` is called with it (the caller tells them); a room
    // left empty is freed.
    void RemoveMemberEverywhere(const SMyClient& client,
                                const std::function<void(SPrivateChat&)>& remaining);

    // Drops every room (a reset). The id counter keeps counting.
    void Clear() { rooms_.clear(); }

    size_t Count() const { return rooms_.size(); }
    const std::list<SPrivateChat>& Rooms() const { return rooms_; }

    // The id the next room would get; advances the counter and draws a random number.
    uint32_t NewId();

private:
    bool IdInUse(uint32_t id) const;

    RandomSource random_;
    uint8_t counter_ = 0;
    std::list<SPrivateChat> rooms_;  // list: rooms keep their address while others come and go
};
