/*
 * Sends file requests over the test connection and turns the answers into values a test can
 * compare. Path encodes what a request carries, and List takes a reply apart field by field,
 * reading its numbers as big-endian and marking a malformed entry instead of failing. Missing
 * replies and missing texts become fixed strings in brackets, so a comparison fails with a
 * readable message. Unanswered relies on the server answering one connection's requests in order.
 */
#include "handlers/files/FileClient.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

std::string Path(const std::vector<std::string>& items) {
    std::string out;
    auto put16 = [&out](size_t v) {
        out += static_cast<char>((v >> 8) & 0xFF);
        out += static_cast<char>(v & 0xFF);
    };
    put16(items.size());
    for (const std::string& item : items) {
        put16(0);
        // The length travels in one byte, so an item may have at most 255 bytes.
        out += static_cast<char>(item.size());
        out += item;
    }
    return out;
}

namespace {

// The caller makes sure four bytes exist at the offset; the cast to uint8_t keeps bytes from 0x80
// up from being sign-extended.
uint32_t Be32(const std::string& s, size_t at) {
    return (uint32_t{static_cast<uint8_t>(s[at])} << 24) |
           (uint32_t{static_cast<uint8_t>(s[at + 1])} << 16) |
           (uint32_t{static_cast<uint8_t>(s[at + 2])} << 8) |
           uint32_t{static_cast<uint8_t>(s[at + 3])};
}

uint16_t Be16(const std::string& s, size_t at) {
    return static_cast<uint16_t>((static_cast<uint8_t>(s[at]) << 8) |
                                 static_cast<uint8_t>(s[at + 1]));
}

}  // namespace

std::set<std::string> SList::Names() const {
    std::set<std::string> names;
    for (const SListEntry& e : entries) names.insert(e.name);
    return names;
}

const SListEntry* SList::Find(const std::string& name) const {
    for (const SListEntry& e : entries)
        if (e.name == name) return &e;
    return nullptr;
}

std::string ErrorText(const std::optional<STestTransaction>& reply) {
    if (!reply) return "(no reply)";
    if (reply->errorCode != 1) return "(no error)";
    return reply->Text(kFldErrorText).value_or("(no text)");
}

bool IsEmptyReply(const std::optional<STestTransaction>& reply) {
    return reply && reply->errorCode == 0 && reply->fields.empty();
}

CFileClient::CFileClient(uint16_t port, const char* sourceAddress)
    : CTestClient(port, sourceAddress) {
    int one = 1;
    if (Connected()) ::setsockopt(Fd(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

SList CFileClient::List(const std::string& path) {
    STestFields fields;
    if (!path.empty()) fields.Text(kFldFilePath, path);
    SList list;
    list.reply = Call(kTxGetFileList, fields);
    if (!list.reply) {
        list.error = "(no reply)";
        return list;
    }
    list.ok = list.reply->errorCode == 0;
    if (!list.ok) list.error = list.reply->Text(kFldErrorText).value_or("(no text)");
    for (const STestField& f : list.reply->fields) {
        if (f.id != kFldFileNameWithInfo) continue;
        const std::string& d = f.data;
        // Testing for the 20 fixed bytes first keeps Be16 inside the data. For "notes.txt" bytes
        // 18 and 19 hold 9, so the field must have 29 bytes.
        if (d.size() < 20 || d.size() != 20u + Be16(d, 18)) {
            list.wellFormed = false;
            continue;
        }
        SListEntry e;
        e.type = d.substr(0, 4);
        e.creator = d.substr(4, 4);
        e.size = Be32(d, 8);
        e.reserved = Be32(d, 12);
        e.script = Be16(d, 16);
        e.name = d.substr(20);
        list.entries.push_back(std::move(e));
    }
    return list;
}

bool CFileClient::Unanswered(uint32_t requestId) {
    const uint32_t probe = Send(kTxGetFileList);
    auto first = ReplyTo(probe);
    if (!first) return false;
    // A reply to the earlier request would have been read while waiting for the probe's.
    for (const STestTransaction& t : Notices())
        if (t.isReply && t.id == requestId) return false;
    return true;
}
