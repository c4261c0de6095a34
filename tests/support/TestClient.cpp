/*
 * Speaks the control protocol from the test's end of a blocking socket. STestFields packs a field
 * list, SendRaw puts the header before it, and Read cuts the bytes that come back into
 * transactions. Bytes enter through Fill and WaitClosed and wait in inbox_, so what one recv
 * brings beyond the current need serves the next call. ReplyTo and WaitFor both draw on Read and
 * put what they were not asked for into notices_, which WaitFor searches before it reads the
 * socket. Handshake comes before the first request, as LoginAs and TryLoginAs do it.
 */
#include "support/TestClient.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "net/UTransport.h"
#include "support/ProtocolNumbers.h"
#include "support/WireBytes.h"

namespace {

using Clock = std::chrono::steady_clock;
// A deadline already passed gives 0 and not a negative number, because poll takes a negative
// time-out as a wait without end. With 0, poll still reports bytes that have already arrived.
int RemainingMs(Clock::time_point deadline) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left < 0 ? 0 : static_cast<int>(left);
}

}  // namespace

// The value picks the width: 65535 goes out in 2 bytes, 65536 in 4. A negative value fails the
// first test and is sent as its 32-bit two's complement, so -1 becomes 0xFFFFFFFF.
STestFields& STestFields::Int(uint16_t id, int64_t value) {
    std::string bytes;
    uint32_t v = static_cast<uint32_t>(value);
    if (value >= 0 && value < 65536)
        Put16(bytes, static_cast<uint16_t>(v));
    else
        Put32(bytes, v);
    fields.push_back({id, bytes});
    return *this;
}

// Layout: a 16-bit count, then id, size and bytes for each field. Empty fields are left out, so
// the count needs a pass of its own to agree with what follows. One field of 2 bytes gives 2 + 4 +
// 2 = 8 bytes. The size has 16 bits, so a field's data must stay below 65536 bytes.
std::string STestFields::Encode() const {
    std::string out;
    uint16_t count = 0;
    for (const auto& f : fields)
        if (!f.data.empty()) ++count;
    Put16(out, count);
    for (const auto& f : fields) {
        if (f.data.empty()) continue;
        Put16(out, f.id);
        Put16(out, static_cast<uint16_t>(f.data.size()));
        out += f.data;
    }
    return out;
}

// Gives the first field with the id; Count shows whether there are more. The pointer leads into
// `fields`, so it holds only while the transaction lives and its list is unchanged.
const STestField* STestTransaction::Field(uint16_t fieldId) const {
    for (const auto& f : fields)
        if (f.id == fieldId) return &f;
    return nullptr;
}

std::optional<std::string> STestTransaction::Text(uint16_t fieldId) const {
    const STestField* f = Field(fieldId);
    if (!f) return std::nullopt;
    return f->data;
}

// The size of the data decides how it is read. More than 4 bytes counts by its first four, and a
// size of 0 or 3 gives 0; only an absent field gives nothing.
std::optional<int64_t> STestTransaction::Int(uint16_t fieldId) const {
    const STestField* f = Field(fieldId);
    if (!f) return std::nullopt;
    const std::string& d = f->data;
    // The cast keeps a byte above 127 positive: 0xFF reads as 255, not -1.
    if (d.size() == 1) return static_cast<uint8_t>(d[0]);
    if (d.size() == 2) return Get16(d, 0);
    if (d.size() >= 4) return Get32(d, 0);
    return 0;
}

size_t STestTransaction::Count(uint16_t fieldId) const {
    size_t n = 0;
    for (const auto& f : fields)
        if (f.id == fieldId) ++n;
    return n;
}

// The caller owns the descriptor returned and must close it.
int ConnectLoopback(uint16_t port, const char* sourceAddress) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (sourceAddress) {
        // The zeroed address leaves the port at 0, so the system picks a free local port and only
        // the address is fixed.
        sockaddr_in local{};
        local.sin_family = AF_INET;
        inet_pton(AF_INET, sourceAddress, &local.sin_addr);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
            ::close(fd);
            return -1;
        }
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A failed connect throws nothing: fd_ stays -1, sends do nothing, reads that need new bytes give
// up at once and WaitClosed answers true. Connected() tells the difference.
CTestClient::CTestClient(uint16_t port, const char* sourceAddress)
    : fd_(ConnectLoopback(port, sourceAddress)) {}

CTestClient::~CTestClient() {
    if (fd_ >= 0) ::close(fd_);
}

void CTestClient::SendBytes(const std::string& bytes) {
    size_t done = 0;
    while (fd_ >= 0 && done < bytes.size()) {
        // send may take only part of the bytes, so the loop goes on from `done`. MSG_NOSIGNAL
        // turns a write to a closed peer into an error; without it SIGPIPE would end the test
        // program.
        ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            // The error is not reported here; a test sees it by the answer that does not come.
            return;
        }
        done += static_cast<size_t>(n);
    }
}

// Waits until inbox_ holds at least n bytes in all, counting those left by earlier calls. On
// failure the bytes that did arrive stay in inbox_.
bool CTestClient::Fill(size_t n, int timeoutMs) {
    // A server running in this process (tests of the connection layers) sends the output of
    // its round when the loop ends the round; a test reading here has stepped out of the loop.
    UTransport::FlushAll();
    // One deadline covers all rounds, so a peer that sends a byte at a time cannot stretch the
    // wait.
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (inbox_.size() < n) {
        if (fd_ < 0) return false;
        pollfd p{fd_, POLLIN, 0};
        int r = ::poll(&p, 1, RemainingMs(deadline));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        char buf[65536];
        ssize_t got = ::recv(fd_, buf, sizeof buf, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        inbox_.append(buf, static_cast<size_t>(got));
    }
    return true;
}

// Fill's result is not needed, because `take` is bounded by what inbox_ holds. The caller learns
// of a short read from the size, as Handshake does.
std::string CTestClient::ReadBytes(size_t n, int timeoutMs) {
    Fill(n, timeoutMs);
    size_t take = inbox_.size() < n ? inbox_.size() : n;
    std::string out = inbox_.substr(0, take);
    inbox_.erase(0, take);
    return out;
}

// Reads on until the end of the stream, since a close shows only after the bytes sent before it.
// Those bytes are kept in inbox_ for a later Read or ReadBytes.
bool CTestClient::WaitClosed(int timeoutMs) {
    UTransport::FlushAll();
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        if (fd_ < 0) return true;
        pollfd p{fd_, POLLIN, 0};
        int r = ::poll(&p, 1, RemainingMs(deadline));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        char buf[65536];
        ssize_t got = ::recv(fd_, buf, sizeof buf, 0);
        // A reset connection counts as closed just like an orderly end; an interrupted or empty
        // read goes round again.
        if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN)) return true;
        if (got > 0) inbox_.append(buf, static_cast<size_t>(got));
    }
}

// Sends 12 bytes, the tag and two 16-bit versions after "TRTP", and expects 8 back. Exactly four
// characters of `tag` are copied, so it must have at least four.
int64_t CTestClient::Handshake(const char* tag, uint16_t version, uint16_t subVersion) {
    std::string hs = "TRTP";
    hs.append(tag, 4);
    Put16(hs, version);
    Put16(hs, subVersion);
    SendBytes(hs);
    std::string answer = ReadBytes(8);
    if (answer.size() != 8 || answer.compare(0, 4, "TRTP") != 0) return -1;
    return Get32(answer, 4);
}

// Builds the 20-byte header: flags, reply mark, type, id, error code, total size and the size of
// this part. The last two are equal because a request goes out in one part. The data is not
// checked, so a test can send a malformed field list. Ids count up from 1 for each client, which
// lets replyBytes_ tell replies apart.
uint32_t CTestClient::SendRaw(uint16_t type, const std::string& data) {
    uint32_t id = nextId_++;
    std::string out;
    out += '\0';
    out += '\0';
    Put16(out, type);
    Put32(out, id);
    Put32(out, 0);
    Put32(out, static_cast<uint32_t>(data.size()));
    Put32(out, static_cast<uint32_t>(data.size()));
    out += data;
    SendBytes(out);
    return id;
}

uint32_t CTestClient::Send(uint16_t type, const STestFields& fields) {
    return SendRaw(type, fields.Encode());
}

// Header and data are only looked at until both have arrived, so a time-out consumes nothing and a
// later Read starts at the same header. Each of the two waits gets the whole timeoutMs.
std::optional<STestTransaction> CTestClient::Read(int timeoutMs) {
    if (!Fill(20, timeoutMs)) return std::nullopt;
    uint32_t dataSize = Get32(inbox_, 16);
    // Widened to size_t before it is used, so that adding 20 to a size near the 32-bit limit does
    // not wrap where size_t has 64 bits.
    if (!Fill(20 + size_t{dataSize}, timeoutMs)) return std::nullopt;
    STestTransaction t;
    t.flags = static_cast<uint8_t>(inbox_[0]);
    t.isReply = static_cast<uint8_t>(inbox_[1]);
    t.type = Get16(inbox_, 2);
    t.id = Get32(inbox_, 4);
    t.errorCode = Get32(inbox_, 8);
    t.totalSize = Get32(inbox_, 12);
    t.data = inbox_.substr(20, dataSize);
    inbox_.erase(0, 20 + size_t{dataSize});
    if (t.isReply) {
        // A reply in parts is complete once its parts hold totalSize bytes; anything after
        // that for the same id is a second reply.
        auto seen = replyBytes_.find(t.id);
        // With totalSize 100 and parts of 60 and 40, the second part finds 60 and passes; a third
        // would find 100 and fail. A reply without data leaves an entry of 0, so a second one
        // finds 0 >= 0 and fails too.
        if (seen != replyBytes_.end() && seen->second >= t.totalSize)
            ADD_FAILURE() << "a second reply to request " << t.id << " (error code " << t.errorCode
                          << ")";
        replyBytes_[t.id] += dataSize;
    }
    // Field list.
    const std::string& d = t.data;
    // No data at all counts as a well-formed empty list, while a single byte is too short for the
    // count.
    if (d.size() >= 2) {
        uint16_t count = Get16(d, 0);
        size_t at = 2;
        for (uint16_t i = 0; i < count; ++i) {
            // Both bounds are checked before the bytes are read. Fields found before a fault stay
            // in the list, so a test can still look at them.
            if (at + 4 > d.size()) {
                t.fieldsWellFormed = false;
                break;
            }
            uint16_t fid = Get16(d, at);
            uint16_t size = Get16(d, at + 2);
            if (at + 4 + size > d.size()) {
                t.fieldsWellFormed = false;
                break;
            }
            t.fields.push_back({fid, d.substr(at + 4, size)});
            at += 4 + size;
        }
        // Bytes left after the last counted field make the list malformed as well.
        if (at != d.size()) t.fieldsWellFormed = false;
    } else if (!d.empty()) {
        t.fieldsWellFormed = false;
    }
    return t;
}

// Replies to other requests go into notices_ too, and this method does not look there. With
// several requests open, wait for their replies in the order they arrive.
std::optional<STestTransaction> CTestClient::ReplyTo(uint32_t id, int timeoutMs) {
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        auto t = Read(RemainingMs(deadline));
        if (!t) return std::nullopt;
        if (t->isReply && t->id == id) return t;
        notices_.push_back(std::move(*t));
    }
}

std::optional<STestTransaction> CTestClient::WaitFor(uint16_t type, int timeoutMs) {
    for (auto it = notices_.begin(); it != notices_.end(); ++it) {
        if (!it->isReply && it->type == type) {
            // Moved out before the erase, which destroys the element or overwrites it with the
            // next one.
            STestTransaction t = std::move(*it);
            notices_.erase(it);
            return t;
        }
    }
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        auto t = Read(RemainingMs(deadline));
        if (!t) return std::nullopt;
        if (!t->isReply && t->type == type) return t;
        notices_.push_back(std::move(*t));
    }
}

// Takes the notice away when it finds one, and also answers true for one that was already waiting
// in notices_.
bool CTestClient::Receives(uint16_t type, int timeoutMs) {
    return WaitFor(type, timeoutMs).has_value();
}

std::optional<STestTransaction> CTestClient::Call(uint16_t type, const STestFields& fields,
                                                  int timeoutMs) {
    return ReplyTo(Send(type, fields), timeoutMs);
}

std::unique_ptr<CTestClient> CTestClient::LoginAs(uint16_t port, const std::string& login,
                                                  const std::string& password,
                                                  const std::string& nick,
                                                  const char* sourceAddress, int16_t icon) {
    auto client = std::make_unique<CTestClient>(port, sourceAddress);
    // EXPECT rather than ASSERT, because an ASSERT needs a function that returns void. A failed
    // connect shows up here as -1.
    EXPECT_EQ(client->Handshake(), 0) << login;
    auto reply = client->LoginOld(login, password, nick, icon);
    EXPECT_TRUE(reply && reply->errorCode == 0) << login << ": " << ErrorText(reply);
    return client;
}

std::unique_ptr<CTestClient> CTestClient::TryLoginAs(uint16_t port, const std::string& login,
                                                     const std::string& password,
                                                     const std::string& nick,
                                                     const char* sourceAddress, int16_t icon) {
    auto client = std::make_unique<CTestClient>(port, sourceAddress);
    if (!client->Connected() || client->Handshake() != 0) return nullptr;
    auto reply = client->LoginOld(login, password, nick, icon);
    // Returning nothing destroys the client and so closes its connection.
    if (!reply || reply->errorCode != 0) return nullptr;
    return client;
}

std::string CTestClient::ErrorText(const std::optional<STestTransaction>& reply) {
    if (!reply) return "(no reply)";
    if (reply->errorCode != kErrorReply) return "(no error)";
    return reply->Text(kFldErrorText).value_or("(no text)");
}

// Flips each bit, so applying it twice gives the text back: 'a', 0x61, becomes 0x9E.
std::string CTestClient::Complement(const std::string& text) {
    std::string out = text;
    for (char& c : out) c = static_cast<char>(~static_cast<uint8_t>(c));
    return out;
}

std::optional<STestTransaction> CTestClient::LoginOld(const std::string& login,
                                                      const std::string& password,
                                                      const std::string& nick, int16_t icon,
                                                      uint32_t version) {
    STestFields f;
    // Encode drops empty fields, so an empty login or password sends no such field at all.
    f.Text(kFldUserLogin, Complement(login)).Text(kFldUserPassword, password);
    // Version 0 means that the field is left out, not sent as zero.
    if (version) f.Int(kFldVersion, version);
    f.Text(kFldUserName, nick).Int(kFldUserIcon, icon);
    return Call(kTxLogin, f);
}

// Carries no nickname or icon; those follow in Agree.
std::optional<STestTransaction> CTestClient::LoginNew(const std::string& login,
                                                      const std::string& password,
                                                      uint32_t version) {
    STestFields f;
    f.Text(kFldUserLogin, Complement(login)).Text(kFldUserPassword, password);
    if (version) f.Int(kFldVersion, version);
    return Call(kTxLogin, f);
}

std::optional<STestTransaction> CTestClient::Agree(const std::string& nick, int16_t icon,
                                                   uint16_t options) {
    STestFields f;
    f.Text(kFldUserName, nick).Int(kFldUserIcon, icon).Int(kFldOptions, options);
    return Call(kTxAgreed, f);
}

std::string CTestClient::TransferHandshake(const std::string& ref, uint32_t size, uint16_t type) {
    std::string hs = "CVXF" + ref.substr(0, 4);
    // A short reference is padded with zeros and a long one is cut above, so the size starts at
    // byte 8 in either case.
    hs.resize(8, '\0');
    // Highest byte first: 0x00010203 goes out as 00 01 02 03.
    for (int shift = 24; shift >= 0; shift -= 8) hs.push_back(static_cast<char>(size >> shift));
    Put16(hs, type);
    Put16(hs, 0);
    return hs;
}

// The handshake is sent without waiting for an answer; whether the connection stands shows in
// Connected() and in what is read next.
std::unique_ptr<CTestClient> CTestClient::OpenTransfer(uint16_t controlPort, const std::string& ref,
                                                       uint32_t size, uint16_t type,
                                                       const char* sourceAddress) {
    auto transfer =
        std::make_unique<CTestClient>(static_cast<uint16_t>(controlPort + 1), sourceAddress);
    transfer->SendBytes(TransferHandshake(ref, size, type));
    return transfer;
}
