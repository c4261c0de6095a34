// The secure port end to end: corvane-client --tls against the real server, and what the
// server does with bytes that are not TLS, handshakes that never end, and its certificate's
// reloads.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>

#include "accounts/UAccess.h"
#include "client/CClientError.h"
#include "client/CClientSession.h"
#include "client/CControlConnection.h"
#include "client/CProgressMeter.h"
#include "client/ClientFixture.h"
#include "client/UClientTransfers.h"
#include "net/CTlsContext.h"
#include "protocol/UFieldIds.h"
#include "protocol/UTransactionTypes.h"
#include "support/TempFolder.h"
#include "support/TestClient.h"

namespace fs = std::filesystem;

namespace {

// 1 MiB, 1,048,576 bytes: far more than the 300000 at which the cut transfers stop, so a cut
// always leaves a real remainder to resume.
constexpr size_t kBigSize = 1 << 20;

// A raw TCP connection to 127.0.0.1:port; -1 on failure.
int Connect(uint16_t port) { return ConnectLoopback(port); }

// Whether the server closed the connection within timeoutMs (what it sent before is skipped).
bool ClosedByServer(int fd, int timeoutMs) {
    char scratch[4096];
    // The budget counts passes, not time: a timeoutMs of 300 gives six polls of up to 50 ms each,
    // and a pass that receives data uses up its 50 as well, so a peer that keeps sending shortens
    // the wait.
    for (int waited = 0; waited < timeoutMs; waited += 50) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 50) > 0) {
            ssize_t n = ::recv(fd, scratch, sizeof scratch, 0);
            // Zero is an orderly close and a negative result an error such as a reset; both count
            // as closed, since a server that closes with unread input can cause a reset.
            if (n <= 0) return true;
        }
    }
    return false;
}

size_t CountLines(const CServerHarness& server, const std::string& text) {
    size_t n = 0;
    // Adds one for each line that holds the text, however often it occurs in that line.
    for (const std::string& line : server.LogLines()) n += line.find(text) != std::string::npos;
    return n;
}

// Runs the client program against a server that has a secure port beside its plain one. The
// server's folder gets two certificate pairs for the same address, so tests can trust, mismatch or
// swap them without changing the name being checked.
class ClientTls : public CClientProgramTest {
protected:
    // The two callbacks share the port through a pointer to the member: pickPorts writes it and
    // setup reads it for Settings.conf, so setup has to run second, and the fixture has to outlive
    // both.
    CServerHarness::SOptions Options() override {
        CServerHarness::SOptions o;
        // Picked afresh for each start the harness makes.
        uint16_t* port = &securePort_;
        o.pickPorts = [port] { *port = CServerHarness::FreePortPair(); };
        // Copied by value here, so a derived fixture must set the flag before it calls this
        // method; a later change would not reach setup.
        const bool mismatched = mismatchedAtStart_;
        o.setup = [port, mismatched](CTempFolder& folder) {
            std::string reason;
            ASSERT_TRUE(UTlsFiles::MakeSelfSigned(folder / "cert.pem", folder / "key.pem",
                                                  "127.0.0.1", false, 30, reason))
                << reason;
            ASSERT_TRUE(UTlsFiles::MakeSelfSigned(folder / "other.pem", folder / "other.key",
                                                  "127.0.0.1", false, 30, reason));
            fs::create_directories(folder / "Files/Uploads");
            folder.WriteFile("Files/big.bin", TestPattern(kBigSize, 1));
            // Every login is answered with it (the reader that never reads).
            folder.WriteFile("Agreement.txt", std::string(60000, 'a'));
            folder.WriteFile("Settings.conf",
                             "tls on\ntls.port " + std::to_string(*port) + "\ntls.cert " +
                                 (folder / "cert.pem") + "\ntls.key " +
                                 (folder / (mismatched ? "other.key" : "key.pem")) + "\n");
        };
        return o;
    }
    void SetUp() override {
        CClientProgramTest::SetUp();
        // Without the wait a test could connect before the secure port is announced. With a
        // mismatched pair that line is not expected, so waiting for it would fail the fixture.
        if (!mismatchedAtStart_) {
            ASSERT_TRUE(server_->WaitForLog("TLS: secure port"));
        }
    }

    std::string Secure(const std::string& host = "127.0.0.1") const {
        return "corvanes://" + host + ":" + std::to_string(securePort_);
    }
    // A run on the secure port, trusting `ca` (the server's own certificate by default).
    SClientRun RunSecure(std::vector<std::string> words, const std::string& login = "",
                         const std::string& ca = "cert.pem", const std::string& host = "127.0.0.1",
                         const std::string& folder = "") {
        SClientCall call = Call({}, login);
        // Calling Call without words leaves the address as the last argument, which is what makes
        // the pop right. The words go in afterwards, behind the secure address.
        call.args.pop_back();  // the plain address
        // An empty ca leaves --cafile out altogether, and the client then judges the certificate
        // by the system's store.
        if (!ca.empty()) {
            call.args.push_back("--cafile");
            call.args.push_back(server_->Folder() / ca);
        }
        call.args.push_back(Secure(host));
        call.args.insert(call.args.end(), words.begin(), words.end());
        call.folder = folder;
        return RunClientProgram(call);
    }

    // The control port of the secure pair; its transfer port is the next number up.
    uint16_t securePort_ = 0;
    bool mismatchedAtStart_ = false;
    CTempFolder local_;
};

TEST_F(ClientTls, TheSecurePortServesChatFilesAndNewsAsThePlainOneDoes) {
    SClientRun who = RunSecure({"who"});
    ASSERT_EQ(who.status, 0) << who.err;
    EXPECT_TRUE(server_->WaitForLog("Login successful (TLSv1.3 TLS_"));
    EXPECT_TRUE(server_->WaitForLog("Connection established (TLSv1."));
    EXPECT_TRUE(server_->WaitForLog("; secure 1 of 1)")) << "the statistics on the line";

    SClientRun say = RunSecure({"say", "over TLS"});
    EXPECT_EQ(say.status, 0) << say.err;

    SClientRun get = RunSecure({"get", "big.bin"}, "", "cert.pem", "127.0.0.1", local_.Path());
    ASSERT_EQ(get.status, 0) << get.err;
    EXPECT_EQ(local_.ReadFile("big.bin"), server_->Folder().ReadFile("Files/big.bin"));

    local_.WriteFile("up.dat", TestPattern(300000, 7));
    SClientRun put =
        RunSecure({"put", "up.dat", "Uploads"}, "admin", "cert.pem", "127.0.0.1", local_.Path());
    ASSERT_EQ(put.status, 0) << put.err;
    EXPECT_EQ(server_->Folder().ReadFile("Files/Uploads/up.dat"), local_.ReadFile("up.dat"));

    // The admin creates the category folder in one run and a guest lists it in another, so the
    // check covers what the server keeps and not only one session's answer.
    ASSERT_EQ(RunSecure({"news", "mkdir", "General"}, "admin").status, 0);
    SClientRun ls = RunSecure({"news", "ls"});
    ASSERT_EQ(ls.status, 0) << ls.err;
    EXPECT_NE(ls.out.find("General"), std::string::npos) << ls.out;

    // The plain port is unchanged beside it.
    EXPECT_EQ(Run({"who"}).status, 0);
}

TEST_F(ClientTls, ACutDownloadAndACutUploadResumeOverTls) {
    std::string reason;
    auto tls = CTlsContext::NewClient(server_->Folder() / "cert.pem", reason);
    ASSERT_TRUE(tls) << reason;
    // Works in process instead of through the program, because the hook can then stop a transfer
    // by its byte count. The connection is local to the lambda, so it is gone before the resuming
    // run starts.
    auto cut = [&](const std::string& login, const std::string& password, auto&& transfer) {
        CControlConnection connection;
        SServerAddress address;
        address.host = "127.0.0.1";
        address.port = securePort_;
        address.secure = true;
        connection.Open(address, 10000, tls);
        CClientSession session(connection, 10000);
        SLoginOptions options;
        options.login = login;
        options.password = password;
        options.nick = login.empty() ? "guest" : login;
        session.Login(options);
        CProgressMeter quiet;
        UClientTransfers::SHooks hooks;
        // Answers false at the first check that sees 300000 bytes or more, so the exact cut
        // depends on how the bytes were grouped. That is why the checks below look for "from byte"
        // without a number.
        hooks.keepGoing = [](uint64_t moved) { return moved < 300000; };
        EXPECT_THROW(transfer(session, quiet, hooks), CClientError);
    };
    // The partial download stays in local_, the folder the next run works in, and that is how the
    // program finds something to resume.
    cut("", "", [&](CClientSession& s, CProgressMeter& quiet, UClientTransfers::SHooks& hooks) {
        UClientTransfers::GetFile(s, UClientWire::ParseRemotePath("big.bin"), local_ / "big.bin",
                                  false, quiet, hooks);
    });
    SClientRun get = RunSecure({"get", "big.bin"}, "", "cert.pem", "127.0.0.1", local_.Path());
    ASSERT_EQ(get.status, 0) << get.err;
    EXPECT_NE(get.err.find("resumed big.bin from byte"), std::string::npos) << get.err;
    EXPECT_EQ(local_.ReadFile("big.bin"), server_->Folder().ReadFile("Files/big.bin"));

    local_.WriteFile("film.bin", TestPattern(kBigSize, 9));
    cut("admin", "adminpw",
        [&](CClientSession& s, CProgressMeter& quiet, UClientTransfers::SHooks& hooks) {
            UClientTransfers::PutFile(s, local_ / "film.bin", {"Uploads"}, "film.bin", quiet,
                                      hooks);
        });
    // The server must first have given up the cut upload; otherwise the second one could arrive
    // while the first still holds the partial file.
    ASSERT_TRUE(server_->WaitForLog("Upload aborted", 30000));
    SClientRun put =
        RunSecure({"put", "film.bin", "Uploads"}, "admin", "cert.pem", "127.0.0.1", local_.Path());
    ASSERT_EQ(put.status, 0) << put.err;
    EXPECT_NE(put.err.find("resumed film.bin from byte"), std::string::npos) << put.err;
    EXPECT_EQ(server_->Folder().ReadFile("Files/Uploads/film.bin"), local_.ReadFile("film.bin"));
}

TEST_F(ClientTls, AServerItCannotVerifyEndsWithExitThreeAndTheReason) {
    const struct {
        const char* name;
        std::string ca;
        std::string host;
        const char* words;
    } cases[] = {
        {"the system's store", "", "127.0.0.1", "certificate verify failed: self-signed"},
        {"another certificate", "other.pem", "127.0.0.1", "certificate verify failed"},
        {"another name", "cert.pem", "localhost", "certificate verify failed: hostname mismatch"},
    };
    for (const auto& c : cases) {
        SClientRun run = RunSecure({"who"}, "", c.ca, c.host);
        EXPECT_EQ(run.status, 3) << c.name << ": " << run.err;
        EXPECT_NE(run.err.find(c.words), std::string::npos) << c.name << ": " << run.err;
    }
    SClientRun usage = Run({"--cafile", "x.pem", "who"});
    EXPECT_EQ(usage.status, 2) << "--cafile without the secure port";
}

TEST_F(ClientTls, BytesThatAreNotTlsAreClosedAndLoggedOnce) {
    // The explicit length keeps the zero bytes: built from the literal alone, the string would end
    // after the eight letters instead of holding all 12 bytes.
    const std::string inputs[] = {
        std::string("TRTPCRVN\0\1\0\2", 12),
        "GET / HTTP/1.1\r\nHost: x\r\n\r\n",
    };
    size_t expected = 0;
    for (const std::string& bytes : inputs) {
        server_->Clock().AdvanceSeconds(40);  // out of the flood window
        int fd = Connect(securePort_);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(bytes.size()));
        EXPECT_TRUE(ClosedByServer(fd, 10000));
        ::close(fd);
        ++expected;
        ASSERT_TRUE(server_->WaitForLog("Connection closed: TLS failed in the handshake"));
        // In the second round the wait above is already satisfied by the first round's line, so
        // this loop waits, for about a second at most, until the count itself has caught up.
        for (int i = 0; i < 100 && CountLines(*server_, "TLS failed") < expected; ++i)
            usleep(10000);
        EXPECT_EQ(CountLines(*server_, "TLS failed"), expected);
    }
    EXPECT_EQ(CountLines(*server_, "Connection established"), 0u);
    // The transfer port of the pair refuses them the same way.
    int fd = Connect(static_cast<uint16_t>(securePort_ + 1));
    ASSERT_GE(fd, 0);
    ::send(fd, "CVXF\0\0\0\0\0\0\0\0\0\0\0\0", 16, MSG_NOSIGNAL);
    EXPECT_TRUE(ClosedByServer(fd, 10000));
    ::close(fd);
    // This line also contains "TLS failed", so the exact counts above have to be taken before the
    // transfer port is tried.
    EXPECT_TRUE(server_->WaitForLog("Transfer connection closed: TLS failed in the handshake"));
}

TEST_F(ClientTls, AHandshakeThatNeverCompletesIsClosedAfterTenSeconds) {
    int fd = Connect(securePort_);
    ASSERT_GE(fd, 0);
    // The start of a record, and nothing more.
    ::send(fd, "\x16\x03\x01\x02", 4, MSG_NOSIGNAL);
    // Four bytes are one short of a TLS record header, so the server cannot judge them yet and has
    // to keep waiting.
    EXPECT_FALSE(ClosedByServer(fd, 300));
    // Moves the server's clock past the limit of ten seconds, so the test need not wait that long
    // in real time.
    server_->Clock().AdvanceSeconds(11);
    EXPECT_TRUE(ClosedByServer(fd, 10000));
    ::close(fd);
    EXPECT_TRUE(server_->WaitForLog("no handshake within 10 seconds"));
}

TEST_F(ClientTls, FailedHandshakesCountTowardTheFloodBan) {
    // Each failure counts twice in the address's window: six in a row make the flood that
    // twelve plain connections would.
    for (int i = 0; i < 7 && CountLines(*server_, "Autobanned for flooding") == 0; ++i) {
        int fd = Connect(securePort_);
        if (fd < 0) break;
        ::send(fd, "hello\r\n", 7, MSG_NOSIGNAL);
        ClosedByServer(fd, 5000);
        ::close(fd);
        // Waits until this failure is logged before the next try: pass 0 waits for one line, pass
        // 5 for six. Otherwise connections could overlap and blur which one brought the ban.
        for (int j = 0; j < 100 && CountLines(*server_, "TLS failed") < size_t(i) + 1; ++j)
            usleep(10000);
    }
    EXPECT_TRUE(server_->WaitForLog("Autobanned for flooding"));
    // A connection made under the ban must not reach a handshake, so it adds no seventh line.
    EXPECT_LE(CountLines(*server_, "TLS failed"), 6u);
}

TEST_F(ClientTls, ReloadTakesANewPairWithoutDroppingAnyoneAndKeepsTheOldOneIfItFails) {
    // A secure session that is up during both reloads.
    SClientCall watch = Call({}, "admin");
    // Built by hand because RunSecure returns only when the program has ended, while this listener
    // has to run on as a child. The nick is what the user list is searched for later.
    watch.args.pop_back();
    for (const std::string& word :
         {std::string("--json"), std::string("--nick"), std::string("Stays"),
          std::string("--cafile"), server_->Folder() / "cert.pem", Secure(), std::string("listen")})
        watch.args.push_back(word);
    const size_t before = Logins();
    CClientChild listener(watch);
    // The listener trusts only cert.pem, so it must be logged in before the pair changes; this
    // allows it about five seconds.
    for (int i = 0; i < 1000 && Logins() == before; ++i) usleep(5000);
    ASSERT_GT(Logins(), before);
    // A pair that does not match: refused with the reason, the old one stays in force.
    CTempFolder& folder = server_->Folder();
    // Certificate and key come from different pairs, while the port stays the same so that only
    // the pair is at issue.
    folder.WriteFile("Settings.conf", "tls on\ntls.port " + std::to_string(securePort_) +
                                          "\ntls.cert " + (folder / "cert.pem") + "\ntls.key " +
                                          (folder / "other.key") + "\n");
    server_->Signal(SIGHUP);
    ASSERT_TRUE(server_->WaitForLog("the one in force stays: the key"));
    EXPECT_TRUE(server_->WaitForLog("does not match the certificate"));
    // RunSecure trusts cert.pem by default, so success here proves that the old certificate is
    // still the one presented.
    EXPECT_EQ(RunSecure({"who"}).status, 0);
    // The other pair, whole: new connections get it, and the listener is still there.
    folder.WriteFile("Settings.conf", "tls on\ntls.port " + std::to_string(securePort_) +
                                          "\ntls.cert " + (folder / "other.pem") + "\ntls.key " +
                                          (folder / "other.key") + "\n");
    server_->Signal(SIGHUP);
    ASSERT_TRUE(server_->WaitForLog("Settings.conf reloaded: tls.cert"));
    // A client that trusts only other.pem fails until the new pair is in use, so it is tried up to
    // 200 times. The loop may also run out, which is why the next run is asserted.
    for (int i = 0; i < 200; ++i) {
        if (RunSecure({"who"}, "", "other.pem").status == 0) break;
        usleep(20000);
    }
    SClientRun who = RunSecure({"--json", "who"}, "", "other.pem");
    ASSERT_EQ(who.status, 0) << who.err;
    EXPECT_NE(who.out.find("Stays"), std::string::npos) << who.out;
    // The reverse check: the old certificate is no longer given to new connections.
    EXPECT_EQ(RunSecure({"who"}, "", "cert.pem").status, 3);
    ASSERT_EQ(RunSecure({"say", "after the reloads"}, "", "other.pem").status, 0);
    EXPECT_TRUE(listener.LineWith("after the reloads", 10000)) << "the session that was up stays";
}

TEST_F(ClientTls, AReaderThatNeverReadsIsDroppedAsOnThePlainPort) {
    server_->AddAccount("reader", "pw", "Reader", {accReadChat});
    std::string reason;
    auto tls = CTlsContext::NewClient(server_->Folder() / "cert.pem", reason);
    ASSERT_TRUE(tls) << reason;
    CControlConnection slow;
    SServerAddress address;
    address.host = "127.0.0.1";
    address.port = securePort_;
    address.secure = true;
    slow.Open(address, 10000, tls);
    int small = 4096;
    // Can only follow Open, which creates the socket. A small receive buffer makes the kernel take
    // less, so unsent data piles up on the server sooner.
    setsockopt(slow.Fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    // Every login is answered with the 60000-byte agreement (plaintext the server queues and
    // encodes as the socket takes it); none of it is read.
    std::string complemented = "reader";
    // Inverts every bit of each byte: 'r', 0x72, becomes 0x8D.
    for (char& c : complemented) c = static_cast<char>(~static_cast<uint8_t>(c));
    // Sent raw, without waiting for replies. 80 answers of 60000 bytes come to 4,800,000 bytes,
    // far beyond what the small receive buffer takes.
    for (int i = 0; i < 80; ++i) {
        UFieldData login;
        login.AddText(fldUserLogin, complemented);
        login.AddText(fldUserPassword, "pw");
        login.AddInteger(fldVersion, 150);
        slow.Send(txLogin, login);
    }
    EXPECT_TRUE(server_->WaitForLog("Disconnected: too much unsent data", 30000));
    EXPECT_EQ(RunSecure({"who"}).status, 0) << "everyone else is still served";
}

class ClientTlsMismatch : public ClientTls {
protected:
    CServerHarness::SOptions Options() override {
        // Must come before the base call, which copies the flag for setup; ClientTls::SetUp reads
        // it later to skip its wait.
        mismatchedAtStart_ = true;
        return ClientTls::Options();
    }
};

TEST_F(ClientTlsMismatch, AKeyThatDoesNotMatchIsRefusedAtStartWithTheReason) {
    ASSERT_TRUE(server_->WaitForLog("TLS: the certificate is refused: the key"));
    // Zero means something only after the refusal has been logged; checked earlier, it could
    // merely show that the server had not got that far.
    EXPECT_EQ(CountLines(*server_, "TLS: secure port"), 0u);
    EXPECT_LT(Connect(securePort_), 0) << "no secure port without a pair";
    EXPECT_EQ(Run({"who"}).status, 0) << "the plain port serves on";
}

}  // namespace
