// The client's transfer dialogues against a scripted stand-in for the server's two ports: the
// queue positions of a waiting download, resume data in both directions, and a folder
// download's item headers and actions, including a header naming a way out of the folder.
// The stand-in speaks the bytes of the format (the flattened form, resume records, the
// transfer handshake) and lets a test say exactly what the server does when.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <thread>

#include "client/CClientError.h"
#include "client/ClientRun.h"
#include "client/UClientTransfers.h"
#include "files/UFlattenedFile.h"
#include "support/ProtocolNumbers.h"
#include "support/ServerHarness.h"
#include "support/TempFolder.h"
#include "support/UByteStream.h"

namespace fs = std::filesystem;

namespace {

// Listens on the loopback address and returns the socket, or -1 when the port cannot be taken, so
// that the caller can try another one.
int Listen(uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A listener on a port the system picks (no other test can hold it), and that port.
int ListenOnAnyPort(uint16_t& port) {
    int fd = Listen(0);
    sockaddr_in a{};
    socklen_t size = sizeof a;
    if (fd >= 0 && ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &size) == 0)
        port = ntohs(a.sin_port);
    return fd;
}

// Returns -1 when nobody connects in time, so a client that never comes cannot block the server
// thread for good.
int AcceptWithin(int listener, int timeoutMs) {
    pollfd p{listener, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) != 1) return -1;
    return ::accept(listener, nullptr, nullptr);
}

// Loops because recv may deliver fewer bytes than asked. False means an end of stream, an error or
// 5 seconds of silence; that limit starts again after each piece. A count of 0 succeeds at once.
bool ReadExact(int fd, void* dest, size_t n) {
    auto* p = static_cast<uint8_t*>(dest);
    while (n > 0) {
        pollfd w{fd, POLLIN, 0};
        if (::poll(&w, 1, 5000) != 1) return false;
        ssize_t got = ::recv(fd, p, n, 0);
        if (got <= 0) return false;
        p += got;
        n -= static_cast<size_t>(got);
    }
    return true;
}

void WriteAll(int fd, const void* data, size_t n) {
    const auto* p = static_cast<const uint8_t*>(data);
    while (n > 0) {
        // The client may close early in these tests. MSG_NOSIGNAL turns that into an error return;
        // otherwise SIGPIPE would end the whole test program.
        ssize_t sent = ::send(fd, p, n, MSG_NOSIGNAL);
        if (sent <= 0) return;
        p += sent;
        n -= static_cast<size_t>(sent);
    }
}

// The server's two ports, played by a thread: the control port answers the login and passes
// every other request to the test's handler; the handler replies, sends notices and works
// the transfer port as the case needs.
class CStandIn {
public:
    using Handler = std::function<void(CStandIn&, const STransaction& request, UFieldData& fields)>;

    explicit CStandIn(Handler handler) : handler_(std::move(handler)) {
        for (int attempt = 0; attempt < 20 && transfer_ < 0; ++attempt) {
            port_ = CServerHarness::FreePortPair();
            control_ = Listen(port_);
            transfer_ = control_ < 0 ? -1 : Listen(static_cast<uint16_t>(port_ + 1));
            if (transfer_ < 0 && control_ >= 0) ::close(control_);
        }
        thread_ = std::thread([this] { Serve(); });
    }
    ~CStandIn() {
        thread_.join();
        for (int fd : {control_, transfer_, client_})
            if (fd >= 0) ::close(fd);
    }
    uint16_t Port() const { return port_; }
    // Set before the client connects: notices sent ahead of the login's reply.
    std::function<void(CStandIn&)> beforeLoginReply;

    // A reply is matched by the id of its request; its type is sent as 0.
    void Reply(const STransaction& request, UFieldData& fields) {
        Send(request.id, 0, true, fields);
    }
    // Notices answer nothing, so they take ids from a counter of their own, starting at 1.
    void Notice(uint16_t type, UFieldData& fields) { Send(++lastId_, type, false, fields); }
    // Waits (bounded) until the client's side has taken every byte sent on the control port.
    void Flush() {
        for (int i = 0; i < 2000; ++i) {
            // SIOCOUTQ gives the bytes that the other side has not yet acknowledged. At 0 they
            // have all reached the client's machine; the loop gives up after about 2 seconds.
            int unsent = 0;
            if (::ioctl(client_, SIOCOUTQ, &unsent) != 0 || unsent == 0) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    // The next transfer connection and its 16-byte handshake.
    int AcceptTransfer(std::array<uint8_t, 16>& handshake) {
        int fd = AcceptWithin(transfer_, 5000);
        if (fd < 0 || !ReadExact(fd, handshake.data(), handshake.size())) return -1;
        return fd;
    }

private:
    void Send(uint32_t id, uint16_t type, bool isReply, UFieldData& fields) {
        STransaction t;
        t.id = id;
        t.type = type;
        t.isReply = isReply;
        t.data = fields.TakeBuffer();
        auto bytes = t.Encode();
        WriteAll(client_, bytes.data(), bytes.size());
    }

    void Serve() {
        client_ = AcceptWithin(control_, 5000);
        int one = 1;
        ::setsockopt(client_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        uint8_t hello[12];
        if (client_ < 0 || !ReadExact(client_, hello, sizeof hello)) return;
        WriteAll(client_, "TRTP\0\0\0\0", 8);
        for (;;) {
            uint8_t head[20];
            if (!ReadExact(client_, head, sizeof head)) return;  // the client went
            STransaction request;
            request.type = LoadU16(head + 2);
            request.id = LoadU32(head + 4);
            request.data.resize(LoadU32(head + 16));
            if (!ReadExact(client_, request.data.data(), request.data.size())) return;
            UFieldData fields(request.data);
            UFieldData none;
            if (request.type == kTxLogin && beforeLoginReply) beforeLoginReply(*this);
            if (request.type == kTxLogin || request.type == kTxAgreed ||
                request.type == kTxGetUserNameList)
                Reply(request, none);
            if (request.type != kTxLogin && request.type != kTxAgreed &&
                request.type != kTxGetUserNameList)
                handler_(*this, request, fields);
        }
    }

    Handler handler_;
    uint16_t port_ = 0;
    int control_ = -1;
    int transfer_ = -1;
    int client_ = -1;
    uint32_t lastId_ = 0;
    std::thread thread_;
};

// A flattened stream of the bytes under the name, from the resume record when one came.
std::vector<uint8_t> Flattened(const std::string& bytes, const std::string& name,
                               std::span<const uint8_t> resumeData = {}) {
    SFlattenState state;
    SResumeRequest resume;
    // Without resume data, Prepare gets a null pointer and the stream covers the whole file.
    if (!resumeData.empty()) resume = UFlattenedFile::ParseResumeData(resumeData);
    UFlattenedFile::Prepare(state, name, 0x54455854, 0x74747874, bytes.size(),
                            resumeData.empty() ? nullptr : &resume);
    std::vector<uint8_t> out(UFlattenedFile::StreamSize(state));
    // Produce asks for the file's bytes through the callback. The offset counts from the start of
    // the whole content, and the count is cut where the content ends.
    UFlattenedFile::Produce(state, out.data(), out.size(),
                            [&](uint64_t offset, void* dest, size_t count) {
                                size_t n = std::min(count, bytes.size() - offset);
                                std::memcpy(dest, bytes.data() + offset, n);
                                return n;
                            });
    return out;
}

const std::array<uint8_t, 4> kReference = {0x11, 0x22, 0x33, 0x45};

// Records what the client told about the transfer.
class CRecordingProgress final : public CProgressMeter {
public:
    void Begin(const std::string& label, uint64_t total, uint64_t already) override {
        begun.push_back(label + " " + std::to_string(total) + " " + std::to_string(already));
    }
    void Queued(uint32_t position) override { positions.push_back(position); }
    void Advance(uint64_t done) override { lastDone = done; }
    std::vector<uint32_t> positions;
    std::vector<std::string> begun;  // "label total already"
    uint64_t lastDone = 0;
};

// Opens the connection and logs in, so a test starts with a usable session. The connection is
// declared before the session built on it and is therefore destroyed after it.
struct SSession {
    explicit SSession(uint16_t port) {
        connection.Open(SServerAddress{"127.0.0.1", port}, 5000);
        session = std::make_unique<CClientSession>(connection, 5000);
        SLoginOptions login;
        login.nick = "tester";
        session->Login(login);
    }
    CControlConnection connection;
    std::unique_ptr<CClientSession> session;
};

TEST(ClientTransferStreams, AWaitingDownloadShowsItsPlaceThenResumesThePartialFile) {
    const std::string content = TestPattern(200000, 5);
    CTempFolder local;
    local.WriteFile("data.bin.part", content.substr(0, 50000));
    std::vector<uint8_t> resumeSeen;
    CStandIn server([&](CStandIn& s, const STransaction& request, UFieldData& fields) {
        ASSERT_EQ(request.type, kTxDownloadFile);
        EXPECT_EQ(fields.GetText(kFldFileName), "data.bin");
        auto resume = fields.FieldBytes(kFldFileResumeData);
        resumeSeen.assign(resume.begin(), resume.end());
        std::vector<uint8_t> stream = Flattened(content, "data.bin", resume);
        UFieldData reply;
        reply.AddInteger(kFldTransferSize, static_cast<uint32_t>(stream.size()));
        reply.AddBytes(kFldReferenceNumber, kReference);
        reply.AddInteger(kFldWaitingCount, 2);
        s.Reply(request, reply);
        std::array<uint8_t, 16> handshake{};
        int fd = s.AcceptTransfer(handshake);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(std::string(handshake.begin(), handshake.begin() + 4), "CVXF");
        EXPECT_TRUE(std::equal(kReference.begin(), kReference.end(), handshake.begin() + 4));
        EXPECT_EQ(LoadU16(handshake.data() + 12), 0);  // a file
        for (uint32_t position : {1u, 0u}) {
            UFieldData update;
            update.AddBytes(kFldReferenceNumber, kReference);
            update.AddInteger(kFldWaitingCount, position);
            s.Notice(kTxDownloadQueueUpdate, update);
        }
        // The positions are in the client's hands before the first byte of data is.
        s.Flush();
        WriteAll(fd, stream.data(), stream.size());
        uint8_t end;
        ReadExact(fd, &end, 1);  // the client closes once it has every byte
        ::close(fd);
    });
    {
        SSession s(server.Port());
        CRecordingProgress progress;
        auto result =
            UClientTransfers::GetFile(*s.session, UClientWire::ParseRemotePath("data.bin"),
                                      local / "data.bin", false, progress);
        EXPECT_EQ(result.resumedFrom, 50000u);
        EXPECT_EQ(progress.positions, (std::vector<uint32_t>{2, 1, 0}));
    }
    ASSERT_EQ(resumeSeen.size(), 58u);
    EXPECT_EQ(UFlattenedFile::ParseResumeData(resumeSeen).dataHeld, 50000u);
    EXPECT_EQ(local.ReadFile("data.bin"), content);
    EXPECT_FALSE(local.Exists("data.bin.part"));
}

TEST(ClientTransferStreams, AnUploadResumesFromTheServersResumeRecord) {
    const std::string content = TestPattern(150000, 6);
    CTempFolder local;
    local.WriteFile("up.bin", content);
    std::string received = content.substr(0, 30000);  // the server's partial file
    CStandIn server([&](CStandIn& s, const STransaction& request, UFieldData& fields) {
        UFieldData reply;
        if (request.type == kTxGetFileList) {
            // The partial file left by the upload that stopped.
            SByteWriter entry;
            entry.Text("CVftCRVC");
            entry.U32(30000);
            entry.Zeros(6);
            entry.U16(10);
            entry.Text("up.bin.cpf");
            reply.AddBytes(kFldFileNameWithInfo, entry.Buffer());
        } else if (request.type == kTxUploadFile) {
            EXPECT_EQ(fields.GetInteger(kFldFileTransferOptions), 1u);
            reply.AddBytes(kFldReferenceNumber, kReference);
            reply.AddBytes(kFldFileResumeData, UFlattenedFile::MakeResumeData(30000));
            s.Reply(request, reply);
            std::array<uint8_t, 16> handshake{};
            int fd = s.AcceptTransfer(handshake);
            ASSERT_GE(fd, 0);
            uint32_t size = LoadU32(handshake.data() + 8);
            std::vector<uint8_t> stream(size);
            ASSERT_TRUE(ReadExact(fd, stream.data(), stream.size()));
            SUnflattenState state;
            UFlattenedFile::PrepareUnflatten(state, 30000);
            UFlattenedFile::Consume(state, stream.data(), stream.size(),
                                    [&](uint64_t offset, const uint8_t* data, size_t count) {
                                        if (received.size() < offset + count)
                                            received.resize(offset + count);
                                        std::memcpy(received.data() + offset, data, count);
                                    });
            ::close(fd);  // complete: the server closes
            return;
        } else if (request.type == kTxGetFileInfo) {
            EXPECT_EQ(fields.GetText(kFldFileName), "up.bin");
            reply.AddInteger(kFldFileSize, static_cast<uint32_t>(received.size()));
        }
        s.Reply(request, reply);
    });
    {
        SSession s(server.Port());
        CProgressMeter quiet;
        auto result =
            UClientTransfers::PutFile(*s.session, local / "up.bin", {"Uploads"}, "up.bin", quiet);
        EXPECT_EQ(result.resumedFrom, 30000u);
    }
    EXPECT_EQ(received, content);
}

TEST(ClientTransferStreams, AFolderDownloadMakesFoldersTakesFilesAndRefusesAWayOut) {
    const std::string content = TestPattern(5000, 7);
    CTempFolder local;
    std::vector<uint16_t> actions;
    CStandIn server([&](CStandIn& s, const STransaction& request, UFieldData&) {
        ASSERT_EQ(request.type, kTxDownloadFolder);
        UFieldData reply;
        reply.AddInteger(kFldTransferSize, 5000);
        reply.AddInteger(kFldFolderItemCount, 3);
        reply.AddBytes(kFldReferenceNumber, kReference);
        s.Reply(request, reply);
        std::array<uint8_t, 16> handshake{};
        int fd = s.AcceptTransfer(handshake);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(LoadU16(handshake.data() + 12), 1);  // a folder
        auto action = [&] {
            uint8_t code[2] = {0, 0};
            ReadExact(fd, code, 2);
            actions.push_back(LoadU16(code));
            return actions.back();
        };
        auto header = [&](bool folder, const std::vector<std::string>& path) {
            std::vector<uint8_t> items = UFileSys::EncodePathItems(path);
            SByteWriter h;
            h.U16(static_cast<uint16_t>(2 + items.size()));
            h.U16(folder ? 1 : 0);
            h.Bytes(items);
            WriteAll(fd, h.Buffer().data(), h.Size());
        };
        EXPECT_EQ(action(), 3);
        header(true, {"Sub"});
        EXPECT_EQ(action(), 3);
        header(false, {"Sub", "f.txt"});
        if (action() == 1) {
            std::vector<uint8_t> stream = Flattened(content, "f.txt");
            uint8_t size[4];
            StoreU32(size, static_cast<uint32_t>(stream.size()));
            WriteAll(fd, size, 4);
            WriteAll(fd, stream.data(), stream.size());
        }
        EXPECT_EQ(action(), 3);
        header(false, {"..", "evil"});
        EXPECT_EQ(action(), 3);  // not taken
        ::close(fd);             // after the last item the server closes
    });
    {
        SSession s(server.Port());
        CRecordingProgress progress;
        auto result = UClientTransfers::GetFolder(*s.session, UClientWire::ParseRemotePath("Docs"),
                                                  local / "docs", progress);
        EXPECT_EQ(result.folders, 1u);
        EXPECT_EQ(result.files, 1u);
        // The meter counts the file's 5000 bytes, not the flattened stream that carries them.
        ASSERT_FALSE(progress.begun.empty());
        EXPECT_EQ(progress.begun.back(), "Sub/f.txt 5000 0");
        EXPECT_EQ(progress.lastDone, 5000u);
    }
    EXPECT_EQ(actions, (std::vector<uint16_t>{3, 3, 1, 3, 3}));
    EXPECT_EQ(local.ReadFile("docs/Sub/f.txt"), content);
    EXPECT_FALSE(fs::exists(local / "evil"));
}

}  // namespace

namespace {

// A server whose first transaction announces more than any transaction may hold is a broken
// stream: the client gives up with a connection failure instead of waiting or allocating.
TEST(ClientControlConnection, AHugeAnnouncedTransactionIsABrokenStream) {
    uint16_t port = 0;
    int listener = ListenOnAnyPort(port);
    ASSERT_GE(listener, 0);
    std::thread server([listener] {
        int fd = AcceptWithin(listener, 5000);
        uint8_t hello[12];
        if (fd < 0 || !ReadExact(fd, hello, sizeof hello)) return;
        WriteAll(fd, "TRTP\0\0\0\0", 8);
        uint8_t head[20] = {0, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xF0, 0, 0, 0, 8};
        WriteAll(fd, head, sizeof head);
        uint8_t rest[64];
        ReadExact(fd, rest, sizeof rest);  // until the client goes
        ::close(fd);
    });
    CControlConnection connection;
    connection.Open(SServerAddress{"127.0.0.1", port}, 5000);
    CClientSession session(connection, 5000);
    try {
        session.Login(SLoginOptions{});
        ADD_FAILURE() << "the login went through";
    } catch (const CClientError& e) {
        EXPECT_EQ(e.ExitStatus(), 3);
        EXPECT_NE(std::string(e.what()).find("broken"), std::string::npos) << e.what();
    }
    connection.Close();
    server.join();
    ::close(listener);
}

// A connection opened again after a close starts afresh: bytes the first one had read and not
// yet used are not taken for the second server's handshake answer.
TEST(ClientControlConnection, OneOpenedAgainForgetsWhatTheFirstHadRead) {
    uint16_t port = 0;
    int listener = ListenOnAnyPort(port);
    ASSERT_GE(listener, 0);
    std::thread server([listener] {
        for (int visit = 0; visit < 2; ++visit) {
            int fd = AcceptWithin(listener, 5000);
            uint8_t hello[12];
            if (fd < 0 || !ReadExact(fd, hello, sizeof hello)) return;
            // The first visit's answer is followed by the start of a transaction.
            if (visit == 0)
                WriteAll(fd, "TRTP\0\0\0\0\0\1\0\0\0", 13);
            else
                WriteAll(fd, "TRTP\0\0\0\0", 8);
            uint8_t rest[64];
            ReadExact(fd, rest, sizeof rest);  // until the client goes
            ::close(fd);
        }
    });
    CControlConnection connection;
    connection.Open(SServerAddress{"127.0.0.1", port}, 5000);
    connection.Close();
    try {
        connection.Open(SServerAddress{"127.0.0.1", port}, 5000);
    } catch (const CClientError& e) {
        ADD_FAILURE() << e.what();
    }
    connection.Close();
    server.join();
    ::close(listener);
}

}  // namespace

namespace {

// What the server sends while the client logs in is news to a listener: a shutdown notice
// that came before the login's reply is shown, and ends the listener as one that came later
// (without it the listener waits for more and is killed after 60 s).
TEST(ClientListen, AShutdownNoticeDuringTheLoginIsShown) {
    CStandIn server([](CStandIn&, const STransaction&, UFieldData&) {});
    server.beforeLoginReply = [](CStandIn& s) {
        // A leave the user list read after it already shows: not an event of its own.
        UFieldData left;
        left.AddInteger(kFldUserId, 7);
        s.Notice(kTxUserLeft, left);
        UFieldData notice;
        notice.AddText(kFldData, "Back at noon");
        s.Notice(kTxShutdownMessage, notice);
    };
    SClientCall call;
    call.program = std::string(CORVANE_BINARY_DIR) + "/corvane-client";
    call.args = {"127.0.0.1:" + std::to_string(server.Port()), "--json", "listen"};
    SClientRun run = RunClientProgram(call);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find("{\"type\":\"shutdown\",\"text\":\"Back at noon\"}"), std::string::npos)
        << run.out;
    EXPECT_EQ(run.out.find("\"leave\""), std::string::npos) << run.out;
}

}  // namespace
