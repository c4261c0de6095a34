/*
 * Sends file-list requests and decodes the replies into plain values that tests can compare. A
 * malformed entry is left out and noted in the list's flag, so one bad field does not hide the
 * others.
 */
#include "handlers/files/FileClient.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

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
        // The fixed part is 20 bytes, with the name's length at offset 18: a 5-byte name needs
        // exactly 25. The size test comes first so that Get16 stays inside the data.
        if (d.size() < 20 || d.size() != 20u + Get16(d, 18)) {
            list.wellFormed = false;
            continue;
        }
        SListEntry e;
        e.type = d.substr(0, 4);
        e.creator = d.substr(4, 4);
        e.size = Get32(d, 8);
        e.reserved = Get32(d, 12);
        e.script = Get16(d, 16);
        e.name = d.substr(20);
        list.entries.push_back(std::move(e));
    }
    return list;
}

// Relies on replies coming in request order. False also when the probe gets no reply, since
// silence then proves nothing.
bool CFileClient::Unanswered(uint32_t requestId) {
    const uint32_t probe = Send(kTxGetFileList);
    auto first = ReplyTo(probe);
    if (!first) return false;
    for (const STestTransaction& t : Notices())
        if (t.isReply && t.id == requestId) return false;
    return true;
}
