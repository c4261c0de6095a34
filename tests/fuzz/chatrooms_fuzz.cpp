// Fuzzes the private room table and the chat line builder.
//
// The input drives a sequence of operations on CPrivateChats (create, join, leave, a member's
// connection ending, clear) with the room ids' random numbers taken from the input too, so
// that collisions and the counter's wrap are reached; after every step the table must hold
// only non-empty rooms with distinct non-zero ids. Slices of the input are also built into
// chat lines, which must start with their prefix and never pass 8192 bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include "handlers/chat/UChatText.h"
#include "handlers/chat/UPrivateChats.h"

namespace {

// Stand-ins for client records: the table only compares their addresses.
SMyClient* Client(uint8_t n) {
    static char slots[16];
    return reinterpret_cast<SMyClient*>(&slots[n % 16]);
}

void Check(const CPrivateChats& chats) {
    std::set<uint32_t> ids;
    for (const auto& room : chats.Rooms()) {
        if (room.id == 0 || room.members.empty() || !ids.insert(room.id).second) std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    size_t at = 0;
    auto next = [&]() -> uint8_t { return at < size ? data[at++] : 0; };
    CPrivateChats chats([&]() -> uint32_t {
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i) v = (v << 8) | next();
        return v;
    });
    for (int step = 0; step < 512 && at < size; ++step) {
        const uint8_t op = next();
        SMyClient* who = Client(next());
        SPrivateChat* room = nullptr;
        if (!chats.Rooms().empty()) {
            size_t pick = next() % chats.Rooms().size();
            auto it = chats.Rooms().begin();
            std::advance(it, pick);
            room = chats.Find(it->id);
        }
        switch (op % 6) {
            case 0:
            case 1:
                chats.Create(*who);
                break;
            case 2:
                if (room && !room->IsMember(*who)) room->members.push_back(who);
                break;
            case 3:
                if (room && room->RemoveMember(*who) && room->members.empty())
                    chats.Remove(room->id);
                break;
            case 4:
                chats.RemoveMemberEverywhere(*who, [&](SPrivateChat& r) {
                    if (r.members.empty() || r.IsMember(*who)) std::abort();
                });
                break;
            case 5:
                if (next() == 0) chats.Clear();
                break;
        }
        Check(chats);
    }

    // Chat lines from slices of the input: nickname, then text.
    const std::string_view all(reinterpret_cast<const char*>(data), size);
    const size_t split = size ? data[0] % 40 : 0;
    const std::string_view nick = all.substr(0, std::min(split, all.size()));
    const std::string_view text = all.substr(nick.size());
    for (bool action : {false, true}) {
        const std::string prefix = UChatText::ChatPrefix(nick, action);
        const std::string line = UChatText::ChatLine(nick, text, action);
        if (prefix.size() > UChatText::kChatPrefixMax || line.size() > UChatText::kChatLineMax ||
            line.compare(0, prefix.size(), prefix) != 0)
            std::abort();
    }
    return 0;
}
