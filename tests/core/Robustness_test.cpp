// End-to-end robustness: hostile bytes and hostile requests from many connections at once
// against the real server over loopback. The server must keep serving: after every batch a
// fresh client connects, logs in and lists the users; the standard accounts and the Users,
// Files and News folders are still there; nothing new appears beside them; and the server
// child ends cleanly (the harness checks its exit status, so a sanitizer report fails too).
//
// Every random choice comes from std::mt19937 with a fixed seed; every wait is a bounded poll.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "support/ProtocolNumbers.h"
#include "support/ServerHarness.h"
#include "support/TestClient.h"
#include "support/WireBytes.h"

namespace {

namespace fs = std::filesystem;

using Rng = std::mt19937;

// CORVANE_ROBUSTNESS_SEEDS=N adds N more seeds to each table, for a longer run by hand.
int ExtraSeeds() {
    const char* text = std::getenv("CORVANE_ROBUSTNESS_SEEDS");
    return text ? std::atoi(text) : 0;
}
using SteadyClock = std::chrono::steady_clock;

int Pick(Rng& rng, int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); }
bool Chance(Rng& rng, int percent) { return Pick(rng, 0, 99) < percent; }
template <typename T>
const T& OneOf(Rng& rng, const std::vector<T>& items) {
    return items[static_cast<size_t>(Pick(rng, 0, static_cast<int>(items.size()) - 1))];
}

std::string Header(uint8_t isReply, uint16_t type, uint32_t id, uint32_t totalSize,
                   uint32_t dataSize, uint32_t errorCode = 0, uint8_t flags = 0) {
    std::string h;
    h += static_cast<char>(flags);
    h += static_cast<char>(isReply);
    Put16(h, type);
    Put32(h, id);
    Put32(h, errorCode);
    Put32(h, totalSize);
    Put32(h, dataSize);
    return h;
}

std::string Frame(uint16_t type, uint32_t id, const std::string& data) {
    return Header(0, type, id, static_cast<uint32_t>(data.size()),
                  static_cast<uint32_t>(data.size())) +
           data;
}

// The request cut into parts at random places (some of them empty), each with the request's
// type, id and total size.
std::string InParts(Rng& rng, uint16_t type, uint32_t id, const std::string& data, int parts) {
    std::vector<size_t> cuts = {0, data.size()};
    for (int i = 1; i < parts; ++i)
        cuts.push_back(static_cast<size_t>(Pick(rng, 0, static_cast<int>(data.size()))));
    std::sort(cuts.begin(), cuts.end());
    std::string out;
    for (size_t i = 0; i + 1 < cuts.size(); ++i) {
        const size_t n = cuts[i + 1] - cuts[i];
        out += Header(0, type, id, static_cast<uint32_t>(data.size()), static_cast<uint32_t>(n)) +
               data.substr(cuts[i], n);
    }
    return out;
}

// Closes with a reset instead of an orderly end: the server meets ECONNRESET.
void ResetConnection(std::unique_ptr<CTestClient>& client) {
    linger hard{1, 0};
    ::setsockopt(client->Fd(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    client.reset();
}

std::string RandomBytes(Rng& rng, size_t n) {
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(Pick(rng, 0, 255));
    return s;
}

// A field list whose entries are written as given, zero-size ones included, with the count
// that the caller chooses (a lying count when it differs from the entries).
std::string FieldList(const std::vector<std::pair<uint16_t, std::string>>& fields, int count = -1) {
    std::string out;
    Put16(out, static_cast<uint32_t>(count < 0 ? fields.size() : static_cast<size_t>(count)));
    for (const auto& [id, data] : fields) {
        Put16(out, id);
        Put16(out, static_cast<uint32_t>(data.size()));
        out += data;
    }
    return out;
}

// Sends everything within the time-out without ever blocking; false when the peer is gone or
// stopped reading.
bool SendBounded(int fd, const std::string& bytes, int timeoutMs = 2000) {
    if (fd < 0) return false;
    auto deadline = SteadyClock::now() + std::chrono::milliseconds(timeoutMs);
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n =
            ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now())
                    .count();
            if (left <= 0) return false;
            pollfd p{fd, POLLOUT, 0};
            if (::poll(&p, 1, static_cast<int>(left)) <= 0) return false;
            continue;
        }
        return false;
    }
    return true;
}

// Reads and drops whatever the server has sent so far; false once the server closed.
bool DrainRaw(int fd) {
    char buf[65536];
    for (;;) {
        ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) continue;
        if (n == 0) return false;
        if (errno == EINTR) continue;
        return errno == EAGAIN || errno == EWOULDBLOCK;
    }
}

bool PeerClosed(int fd) {
    pollfd p{fd, POLLRDHUP, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

// Every connection comes from its own loopback address, so the per-address limits and the
// bans that the attacks earn never stand in the way of the next connection.
class CAddresses {
public:
    std::string Next() {
        const unsigned n = next_++;
        return "127.0." + std::to_string(10 + n / 250) + "." + std::to_string(1 + n % 250);
    }
    unsigned Count() const { return next_; }

private:
    unsigned next_ = 0;
};

std::unique_ptr<CTestClient> Greeted(CServerHarness& server, CAddresses& addresses) {
    const std::string from = addresses.Next();
    auto client = std::make_unique<CTestClient>(server.Port(), from.c_str());
    if (!client->Connected() || client->Handshake() != 0) return nullptr;
    return client;
}

// What the folder must keep and what it may gain while it is attacked.
struct SFolderSnapshot {
    std::set<std::string> topFolders;
    std::set<std::string> files;  // everything under Files
    std::set<std::string> news;   // everything under News
};

std::set<std::string> TreeOf(const fs::path& root) {
    std::set<std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
        out.insert(fs::relative(it->path(), root).string());
    return out;
}

SFolderSnapshot Snapshot(CServerHarness& server) {
    SFolderSnapshot s;
    const fs::path root = server.Folder().Path();
    for (const auto& entry : fs::directory_iterator(root))
        if (entry.is_directory()) s.topFolders.insert(entry.path().filename().string());
    s.files = TreeOf(root / "Files");
    s.news = TreeOf(root / "News");
    return s;
}

// The error log's lines of errors that escaped a handler (the location of an error that was
// answered to a client goes there too, marked as such, and is not counted).
std::vector<std::string> ErrorLogLines(CServerHarness& server) {
    std::vector<std::string> lines;
    if (!server.Folder().Exists("Error Log.txt")) return lines;
    std::string text = server.Folder().ReadFile("Error Log.txt");
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find_first_of("\r\n", at);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(at, end - at);
        if (!line.empty() && line.find("answered to a client") == std::string::npos)
            lines.push_back(line);
        at = end + 1;
    }
    return lines;
}

// A fresh client still gets in and is served; the standard accounts and folders stand; no
// request made a folder beside them or touched Files and News.
void CheckHealthy(CServerHarness& server, CAddresses& addresses, const SFolderSnapshot& before,
                  const std::string& when) {
    SCOPED_TRACE(when);
    for (const char* name :
         {"Users", "Files", "News", "Users/admin/UserData", "Users/guest/UserData"}) {
        EXPECT_TRUE(server.Folder().Exists(name)) << name;
    }
    for (const std::string& line : server.LogLines()) {
        EXPECT_EQ(line.find("SERVER RESET"), std::string::npos) << line;
    }
    const SFolderSnapshot now = Snapshot(server);
    EXPECT_EQ(now.topFolders, before.topFolders);
    EXPECT_EQ(now.files, before.files);
    EXPECT_EQ(now.news, before.news);

    auto admin = CTestClient::TryLoginAs(server.Port(), "admin", "adminpw", "checker",
                                         addresses.Next().c_str(), 7);
    ASSERT_TRUE(admin) << "admin cannot log in";
    auto list = admin->Call(kTxGetUserNameList);
    ASSERT_TRUE(list) << "no user list";
    EXPECT_EQ(list->errorCode, 0u);
    EXPECT_TRUE(list->fieldsWellFormed);
    bool listed = false;
    for (const auto& f : list->fields)
        if (f.id == kFldUserListEntry && f.data.size() >= 8 && f.data.substr(8) == "checker")
            listed = true;
    EXPECT_TRUE(listed);
    auto guest =
        CTestClient::TryLoginAs(server.Port(), "guest", "", "visitor", addresses.Next().c_str(), 7);
    EXPECT_TRUE(guest) << "guest cannot log in";
}

// ---------------------------------------------------------------------------------------------
// Hostile framing

const std::vector<uint16_t> kTypes = {107, 121, 105, 108, 112, 113, 114, 115, 116, 120, 355, 300,
                                      303, 304, 110, 350, 351, 352, 353, 0,   1,   999, 200, 65535};

// A field list of many small fields; mostly harmless types so the flood of data is the point.
std::string SmallFields(Rng& rng, size_t count) {
    std::vector<std::pair<uint16_t, std::string>> fields;
    for (size_t i = 0; i < count; ++i)
        fields.push_back(
            {static_cast<uint16_t>(Pick(rng, 0, 400)), RandomBytes(rng, Pick(rng, 0, 3))});
    return FieldList(fields);
}

// One chunk of hostile bytes for a connection past its handshake.
std::string HostileChunk(Rng& rng, uint32_t& nextId) {
    const uint16_t type = OneOf(rng, kTypes);
    const uint32_t id = Chance(rng, 30) ? 1 : nextId++;
    switch (Pick(rng, 0, 13)) {
        case 0:  // random bytes
            return RandomBytes(rng, static_cast<size_t>(Pick(rng, 1, 3000)));
        case 1: {  // a truncated header
            std::string h = Header(0, type, id, 10, 10);
            return h.substr(0, static_cast<size_t>(Pick(rng, 1, 19)));
        }
        case 2: {  // huge sizes
            const std::vector<uint32_t> sizes = {
                0xFFFFFFFFu, 0x80000000u, 0x7FFFFFFFu, (1u << 20) + 1, 1u << 20, 65536, 65537};
            const uint32_t total = OneOf(rng, sizes);
            const uint32_t part = Chance(rng, 50) ? total : OneOf(rng, sizes);
            return Header(0, type, id, total, part) + RandomBytes(rng, Pick(rng, 0, 200));
        }
        case 3: {  // many requests started and never finished
            std::string out;
            const int n = Pick(rng, 1, 300);
            for (int i = 0; i < n; ++i)
                out += Header(0, type, nextId++, 1000, 1) + RandomBytes(rng, 1);
            return out;
        }
        case 4: {  // parts whose sizes disagree with their total
            std::string out = Header(0, type, id, 10, 6) + RandomBytes(rng, 6);
            out += Header(0, type, id, static_cast<uint32_t>(Pick(rng, 0, 12)), 6) +
                   RandomBytes(rng, 6);
            if (Chance(rng, 50)) out += Header(0, type, id, 4, 9) + RandomBytes(rng, 9);
            return out;
        }
        case 5: {  // thousands of one-byte parts making up a small field list
            const std::string data = SmallFields(rng, static_cast<size_t>(Pick(rng, 1, 300)));
            std::string out;
            for (char c : data)
                out += Header(0, type, id, static_cast<uint32_t>(data.size()), 1) + c;
            return out;
        }
        case 6: {  // id reuse: a complete request, then an interleaved pair with its id
            const std::string a = FieldList({{101, "x"}});
            std::string out = Frame(type, id, a);
            out += Header(0, type, id, 8, 4) + a.substr(0, 4);
            out += Frame(300, id, FieldList({}));
            out += Header(0, type, id, 8, 3) + a.substr(4, 3);
            out += Frame(type, id, a);
            return out;
        }
        case 7:  // replies from the client
            return Header(static_cast<uint8_t>(Pick(rng, 1, 255)), type, id,
                          static_cast<uint32_t>(Pick(rng, 0, 5000)),
                          static_cast<uint32_t>(Pick(rng, 0, 64))) +
                   RandomBytes(rng, 64);
        case 8: {  // a field list whose count lies
            std::string data = FieldList({{101, "hello"}, {102, "x"}}, Pick(rng, 3, 65535));
            if (Chance(rng, 50)) data = FieldList({{101, "hello"}, {102, "x"}}, 0);
            return Frame(type, id, data);
        }
        case 9: {  // a field whose size runs past the data
            std::string data = FieldList({{101, "abc"}});
            data[5] = static_cast<char>(Pick(rng, 4, 255));  // low byte of the size
            if (Chance(rng, 50)) data[4] = static_cast<char>(0xFF);
            return Frame(type, id, data);
        }
        case 10: {  // zero-size fields
            std::vector<std::pair<uint16_t, std::string>> fields;
            for (uint16_t f : {101, 102, 103, 104, 105, 106, 110, 113, 114, 115})
                fields.push_back({f, ""});
            return Frame(type, id, FieldList(fields));
        }
        case 11: {  // 65535 fields
            std::vector<std::pair<uint16_t, std::string>> fields(65535);
            const bool empty = Chance(rng, 50);
            for (size_t i = 0; i < fields.size(); ++i)
                fields[i] = {static_cast<uint16_t>(100 + i % 20), empty ? "" : "a"};
            return Frame(type, id, FieldList(fields));
        }
        case 12: {  // a data size of 0 with a total that will never come, then a good request
            return Header(0, type, id, 50, 0) + Frame(300, nextId++, FieldList({}));
        }
        default: {  // data shorter or longer than any field list: 1 byte, odd sizes
            return Frame(type, id, RandomBytes(rng, static_cast<size_t>(Pick(rng, 0, 3))));
        }
    }
}

struct SFramingCase {
    uint32_t seed;
    int connections;
    int chunksEach;
};

TEST(RobustFraming, HostileBytesFromManyConnectionsAtOnce) {
    std::vector<SFramingCase> cases = {{1, 8, 6},    {7, 8, 6},      {42, 10, 5},
                                       {1234, 8, 8}, {99991, 10, 6}, {31337, 12, 6}};
    for (int i = 0; i < ExtraSeeds(); ++i)
        cases.push_back({static_cast<uint32_t>(5000 + i), 10, 8});
    CServerHarness server;
    ASSERT_TRUE(server.Started());
    CAddresses addresses;
    const SFolderSnapshot start = Snapshot(server);

    for (const SFramingCase& c : cases) {
        SCOPED_TRACE("seed " + std::to_string(c.seed));
        Rng rng(c.seed);
        // A bystander that behaves: it must be served all along.
        auto bystander = CTestClient::TryLoginAs(server.Port(), "admin", "adminpw", "bystander",
                                                 addresses.Next().c_str(), 7);
        ASSERT_TRUE(bystander);

        struct SAttacker {
            std::unique_ptr<CTestClient> client;
            int stage;  // 0 before the handshake, 1 greeted, 2 logged in
            uint32_t nextId = 100;
        };
        std::vector<SAttacker> attackers;
        for (int i = 0; i < c.connections; ++i) {
            SAttacker a;
            a.stage = Pick(rng, 0, 2);
            const std::string from = addresses.Next();
            a.client = std::make_unique<CTestClient>(server.Port(), from.c_str());
            ASSERT_TRUE(a.client->Connected());
            if (a.stage >= 1) {
                ASSERT_EQ(a.client->Handshake(), 0);
            }
            if (a.stage == 2) {
                const bool admin = Chance(rng, 50);
                auto reply = admin ? a.client->LoginOld("admin", "adminpw", "a" + from, 1)
                                   : a.client->LoginOld("guest", "", "g" + from, 1);
                ASSERT_TRUE(reply && reply->errorCode == 0);
            }
            attackers.push_back(std::move(a));
        }
        // Round robin, so the server has all of them in the same passes.
        for (int round = 0; round < c.chunksEach; ++round) {
            for (SAttacker& a : attackers) {
                std::string chunk;
                if (a.stage == 0 && round == 0) {
                    // Before the handshake: junk, a half handshake, or a handshake with junk
                    // glued to it.
                    switch (Pick(rng, 0, 3)) {
                        case 0:
                            chunk = RandomBytes(rng, static_cast<size_t>(Pick(rng, 1, 500)));
                            break;
                        case 1:
                            chunk = std::string("TRTPCRVN\0\x01", 10);
                            break;
                        case 2:
                            chunk = std::string("TRTPCRVN\0\x01\0\x02", 12);
                            break;
                        default:
                            chunk = std::string("TRTPXXXX\0\x02\0\x02", 12);
                            break;
                    }
                } else {
                    chunk = HostileChunk(rng, a.nextId);
                }
                SendBounded(a.client->Fd(), chunk, 500);
                DrainRaw(a.client->Fd());
            }
        }
        // The transfer port takes junk too.
        for (int i = 0; i < 2; ++i) {
            const std::string from = addresses.Next();
            CTestClient transfer(static_cast<uint16_t>(server.Port() + 1), from.c_str());
            SendBounded(transfer.Fd(), RandomBytes(rng, static_cast<size_t>(Pick(rng, 1, 4000))),
                        500);
        }
        // The bystander is still served, in order, with well-formed replies.
        for (int i = 0; i < 3; ++i) {
            auto reply = bystander->Call(kTxGetUserNameList);
            ASSERT_TRUE(reply) << "the bystander was not served";
            EXPECT_EQ(reply->errorCode, 0u);
            EXPECT_TRUE(reply->fieldsWellFormed);
        }
        attackers.clear();
        bystander.reset();
        CheckHealthy(server, addresses, start, "after framing seed " + std::to_string(c.seed));
        // Broken streams are the clients' end, not errors of the server; no handler failed on
        // what a broken or a logged-in client sent.
        EXPECT_EQ(ErrorLogLines(server), std::vector<std::string>{});
        // The request flood windows restart for the next batch.
        server.Clock().AdvanceSeconds(61);
    }
    EXPECT_EQ(server.Stop(), 0);
}

// A client that resets its connection while the server works on its login (the password check
// takes a while) gets its reply sent into a dead socket: that is no error of the server's.
TEST(RobustRequests, ReplyToAClientThatResetItsConnectionIsNoError) {
    CServerHarness server;
    CAddresses addresses;
    for (int i = 0; i < 3; ++i) {
        auto client = Greeted(server, addresses);
        ASSERT_TRUE(client);
        STestFields login;
        login.Text(kFldUserLogin, CTestClient::Complement("admin"))
            .Text(kFldUserPassword, "adminpw");
        for (int j = 0; j < 3; ++j) client->Send(kTxLogin, login);
        ResetConnection(client);
    }
    const SFolderSnapshot start = Snapshot(server);
    CheckHealthy(server, addresses, start, "after the resets");
    EXPECT_EQ(ErrorLogLines(server), std::vector<std::string>{});
}

// ---------------------------------------------------------------------------------------------
// Well-framed hostile requests from logged-in clients

const std::vector<std::string> kHostileLogins = {"",
                                                 "..",
                                                 "../Files",
                                                 "/",
                                                 "\\",
                                                 std::string("\0", 1),
                                                 std::string("a\0b", 3),
                                                 std::string(200, 'L'),
                                                 ".",
                                                 "Users",
                                                 "../News",
                                                 "../../etc",
                                                 "x/y",
                                                 ":",
                                                 "\r",
                                                 "newbie",
                                                 "NEWBIE",
                                                 "other",
                                                 ".hidden",
                                                 "..\\..",
                                                 "Files",
                                                 "News",
                                                 "Prefs",
                                                 "guest2",
                                                 "adm",
                                                 std::string(31, 'q')};

bool IsStandardLogin(std::string login) {
    for (char& c : login)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return login == "admin" || login == "guest";
}

std::string IntegerBytes(Rng& rng) {
    const int width = OneOf(rng, std::vector<int>{1, 2, 2, 3, 4, 4, 8});
    std::string s;
    const std::vector<uint32_t> specials = {
        0,           1,           2,
        3,           4,           0xFFFF,
        0xFFFFFFFFu, 0x80000000u, static_cast<uint32_t>(Pick(rng, 0, 70000))};
    const uint32_t v = OneOf(rng, specials);
    for (int i = width - 1; i >= 0; --i)
        s += static_cast<char>(i < 4 ? (v >> (8 * i)) & 0xFF : 0xFF);
    return s;
}

std::string UserIdBytes(Rng& rng, uint32_t maxUserId) {
    std::string s;
    const uint32_t id = Chance(rng, 15) ? OneOf(rng, std::vector<uint32_t>{0, 65535, 70000})
                        : Chance(rng, 85)
                            ? static_cast<uint32_t>(Pick(rng, 1, static_cast<int>(maxUserId)))
                            : 40000;
    if (id > 0xFFFF || Chance(rng, 10))
        Put32(s, id);
    else
        Put16(s, id);
    return s;
}

std::string TextBytes(Rng& rng) {
    const std::vector<size_t> lengths = {1, 2, 31, 32, 63, 64, 127, 255, 256, 1000, 8192, 65535};
    const size_t n = Chance(rng, 70) ? OneOf(rng, lengths) % 300 + 1 : OneOf(rng, lengths);
    switch (Pick(rng, 0, 3)) {
        case 0:
            return RandomBytes(rng, n);
        case 1:
            return std::string(n, '\r');
        case 2:
            return std::string(n, '\0');
        default:
            return std::string(n, static_cast<char>(Pick(rng, 32, 126)));
    }
}

std::string LoginBytes(Rng& rng, bool complemented) {
    std::string login = Chance(rng, 80) ? OneOf(rng, kHostileLogins)
                                        : RandomBytes(rng, static_cast<size_t>(Pick(rng, 1, 70)));
    return complemented ? CTestClient::Complement(login) : login;
}

std::string AccessBytes(Rng& rng) {
    const size_t n = static_cast<size_t>(Pick(rng, 0, 20));
    if (Chance(rng, 30)) return std::string(n, static_cast<char>(0xFF));
    return RandomBytes(rng, n);
}

// The fields a type reads, so the random sets mostly reach the handlers' logic.
const std::map<uint16_t, std::vector<uint16_t>> kFieldsOf = {
    {107, {105, 106, 160, 102, 104}},
    {121, {102, 104, 113, 215}},
    {105, {101, 109, 114}},
    {108, {103, 101, 113, 214}},
    {112, {103, 103, 103}},
    {113, {103, 114}},
    {114, {114}},
    {115, {114}},
    {116, {114}},
    {120, {114, 115}},
    {355, {101}},
    {300, {}},
    {303, {103}},
    {304, {102, 104, 113, 215}},
    {110, {103, 113, 101}},
    {350, {105, 106, 102, 110, 111}},
    {351, {105}},
    {352, {105}},
    {353, {105, 106, 102, 110, 111}},
};

struct SFuzzState {
    uint32_t maxUserId = 10;
    std::vector<uint32_t> chatIds;
};

std::string FieldValue(Rng& rng, uint16_t type, uint16_t field, SFuzzState& state) {
    if (Chance(rng, 8)) return "";  // a zero-size field
    switch (field) {
        case 103:
            return UserIdBytes(rng, state.maxUserId);
        case 114: {
            std::string s;
            if (!state.chatIds.empty() && Chance(rng, 60))
                Put32(s, OneOf(rng, state.chatIds));
            else
                return IntegerBytes(rng);
            return s;
        }
        case 105:
            return LoginBytes(rng, type != 352);
        case 110:
            return AccessBytes(rng);
        case 104:
        case 109:
        case 113:
        case 160:
            return IntegerBytes(rng);
        default:
            return Chance(rng, 20) ? IntegerBytes(rng) : TextBytes(rng);
    }
}

// A random well-framed request; nothing that deletes or rewrites the standard accounts.
std::string HostileRequest(Rng& rng, uint16_t& type, SFuzzState& state) {
    std::vector<std::pair<uint16_t, std::string>> fields;
    auto it = kFieldsOf.find(type);
    if (it != kFieldsOf.end()) {
        for (uint16_t f : it->second)
            if (Chance(rng, 70)) fields.push_back({f, FieldValue(rng, type, f, state)});
    }
    const int extra = Pick(rng, 0, 3);
    for (int i = 0; i < extra; ++i) {
        const uint16_t f = Chance(rng, 70) ? static_cast<uint16_t>(Pick(rng, 100, 116))
                                           : static_cast<uint16_t>(Pick(rng, 0, 65535));
        fields.push_back({f, FieldValue(rng, type, f, state)});
    }
    if (Chance(rng, 5) && !fields.empty()) fields.push_back(fields.front());  // a repeat
    if (type == 351 || type == 353) {
        for (auto& [id, data] : fields)
            if (id == 105 && IsStandardLogin(CTestClient::Complement(data))) data = "\x9E";
    }
    return FieldList(fields);
}

struct SPeer {
    std::unique_ptr<CTestClient> client;
    bool admin = false;
    uint32_t nextId = 1000;
    std::set<uint32_t> awaiting;         // ids sent and not yet answered
    std::map<uint32_t, uint16_t> types;  // the type of each request sent
    // A guest that logged in again may hold another account now; until then it must be
    // refused everything a guest may not do.
    bool mayHaveMoved = false;
    int sent = 0;
    std::string heldBack;  // the last parts of a request, sent after the next one
};

// Requests that a guest (download, read and send chat, read news) must never see succeed.
bool NeedsPrivilege(uint16_t type) {
    return type == 350 || type == 351 || type == 352 || type == 353 || type == 110 || type == 303 ||
           type == 355;
}

// Reads what has arrived and checks it: well formed, replies only to requests still waiting,
// one reply each. Collects the chat ids it sees.
void Collect(SPeer& peer, SFuzzState& state) {
    for (;;) {
        auto t = peer.client->Read(0);
        if (!t) return;
        EXPECT_TRUE(t->fieldsWellFormed) << "type " << t->type;
        EXPECT_EQ(t->totalSize, t->data.size());
        // The server never sends a password back, not even in the admin's own records.
        EXPECT_EQ(t->data.find("adminpw"), std::string::npos) << "type " << t->type;
        if (t->isReply) {
            EXPECT_EQ(t->type, 0);
            EXPECT_LE(t->errorCode, 1u);
            if (t->id >= 1000) {
                EXPECT_EQ(peer.awaiting.erase(t->id), 1u) << "reply to " << t->id;
                const uint16_t type = peer.types[t->id];
                if (!peer.admin && !peer.mayHaveMoved && t->errorCode == 0) {
                    EXPECT_FALSE(NeedsPrivilege(type)) << "a guest was allowed type " << type;
                }
                if (type == kTxLogin && t->errorCode == 0) peer.mayHaveMoved = true;
            }
        } else {
            EXPECT_NE(t->type, 0);
        }
        for (const auto& f : t->fields)
            if (f.id == kFldChatId && f.data.size() == 4 && state.chatIds.size() < 64)
                state.chatIds.push_back(
                    (static_cast<uint32_t>(static_cast<uint8_t>(f.data[0])) << 24) |
                    (static_cast<uint32_t>(static_cast<uint8_t>(f.data[1])) << 16) |
                    (static_cast<uint32_t>(static_cast<uint8_t>(f.data[2])) << 8) |
                    static_cast<uint32_t>(static_cast<uint8_t>(f.data[3])));
    }
}

struct SRequestCase {
    uint32_t seed;
    int rounds;
    int requestsPerRound;
};

TEST(RobustRequests, RandomFieldSetsForEveryTypeFromLoggedInClients) {
    std::vector<SRequestCase> cases = {
        {3, 5, 50}, {17, 5, 50}, {2024, 5, 50}, {65521, 5, 50}, {8191, 5, 50}};
    for (int i = 0; i < ExtraSeeds(); ++i)
        cases.push_back({static_cast<uint32_t>(7000 + i), 5, 60});
    const std::vector<uint16_t> types = {107, 121, 105, 105, 108, 108, 112,   113, 114,
                                         115, 116, 120, 355, 300, 303, 304,   110, 350,
                                         351, 352, 353, 999, 0,   200, 65535, 101};
    CServerHarness server;
    ASSERT_TRUE(server.Started());
    CAddresses addresses;
    const SFolderSnapshot start = Snapshot(server);

    for (const SRequestCase& c : cases) {
        SCOPED_TRACE("seed " + std::to_string(c.seed));
        Rng rng(c.seed);
        SFuzzState state;
        std::vector<SPeer> peers(6);
        int logins = 0;
        auto ensure = [&](SPeer& peer, size_t index) {
            if (peer.client && !PeerClosed(peer.client->Fd())) return;
            peer = SPeer{};
            peer.admin = index % 2 == 0;
            const std::string nick = (peer.admin ? "adm" : "gst") + std::to_string(index);
            peer.client = peer.admin ? CTestClient::TryLoginAs(server.Port(), "admin", "adminpw",
                                                               nick, addresses.Next().c_str(), 7)
                                     : CTestClient::TryLoginAs(server.Port(), "guest", "", nick,
                                                               addresses.Next().c_str(), 7);
            ++logins;
            ASSERT_TRUE(peer.client) << "cannot log in " << nick;
        };
        for (int round = 0; round < c.rounds; ++round) {
            for (size_t i = 0; i < peers.size(); ++i) ensure(peers[i], i);
            if (HasFatalFailure()) return;
            state.maxUserId = addresses.Count() + 5;
            int expensive = 0;  // requests that hash a password: a few per round
            for (int r = 0; r < c.requestsPerRound; ++r) {
                SPeer& peer = peers[static_cast<size_t>(Pick(rng, 0, 5))];
                if (!peer.client) continue;
                uint16_t type = OneOf(rng, types);
                if (type == 107 || type == 350 || type == 353) {
                    if (expensive >= 3) type = 300;
                    ++expensive;
                }
                const std::string data = HostileRequest(rng, type, state);
                const uint32_t id = peer.nextId++;
                std::string bytes = Frame(type, id, data);
                std::string rest;
                if (Chance(rng, 20)) {
                    bytes = InParts(rng, type, id, data, Pick(rng, 2, 6));
                    // Sometimes the request's later parts come after the next request.
                    if (Chance(rng, 50)) {
                        const size_t cut = bytes.rfind(Header(0, type, id, 0, 0).substr(0, 8));
                        if (cut != std::string::npos && cut > 0) {
                            rest = bytes.substr(cut);
                            bytes.resize(cut);
                        }
                    }
                }
                bytes += peer.heldBack;
                peer.heldBack = rest;
                if (SendBounded(peer.client->Fd(), bytes)) {
                    peer.awaiting.insert(id);
                    peer.types[id] = type;
                    ++peer.sent;
                }
                Collect(peer, state);
                if (Chance(rng, 2)) ResetConnection(peer.client);
            }
            // Let every peer catch up: a user list request answers after all it sent before.
            for (size_t i = 0; i < peers.size(); ++i) {
                SPeer& peer = peers[i];
                if (!peer.client || PeerClosed(peer.client->Fd())) continue;
                SendBounded(peer.client->Fd(), peer.heldBack);
                peer.heldBack.clear();
                Collect(peer, state);
                const uint32_t id = peer.nextId++;
                if (!SendBounded(peer.client->Fd(), Frame(kTxGetUserNameList, id, FieldList({}))))
                    continue;
                peer.awaiting.insert(id);
                for (auto deadline = SteadyClock::now() + std::chrono::seconds(5);
                     peer.awaiting.count(id) && SteadyClock::now() < deadline;) {
                    if (PeerClosed(peer.client->Fd())) break;
                    pollfd p{peer.client->Fd(), POLLIN, 0};
                    ::poll(&p, 1, 50);
                    Collect(peer, state);
                }
                // A client the server did not throw off answers its final request.
                if (!PeerClosed(peer.client->Fd())) {
                    EXPECT_EQ(peer.awaiting.count(id), 0u) << "peer " << i << " not served";
                }
            }
            // Flood windows restart; now and then everyone has been idle long enough to be away.
            server.Clock().AdvanceSeconds(OneOf(rng, std::vector<int>{1, 61, 61, 601}));
        }
        peers.clear();
        CheckHealthy(server, addresses, start, "after request seed " + std::to_string(c.seed));
        // Well-framed requests never make a handler fail, whatever their fields.
        EXPECT_EQ(ErrorLogLines(server), std::vector<std::string>{});
    }
    EXPECT_EQ(server.Stop(), 0);
}

}  // namespace
