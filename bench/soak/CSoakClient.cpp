/*
 * Runs one simulated client that logs in, takes paced turns by role and measures how long the
 * server takes to answer. Run loops over Connect and Work until the stop flag is set, and
 * exceptions carry a broken connection or a listener's leaving back to it. Work alternates between
 * Act, which sends the role's next message, and Handle, which matches replies to the single
 * pending request and chat echoes to the lines in flight. OnAnswer keeps ids from listings for
 * later turns and starts the transfer once a download is granted. Turn, chat and account counters
 * outlive a reconnect, so a new connection carries on where the last one stopped.
 */
#include "soak/CSoakClient.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <semaphore>
#include <thread>

#include "accounts/UAccess.h"
#include "client/CClientError.h"
#include "client/CClientSession.h"
#include "load/LoadCommon.h"
#include "protocol/UFieldIds.h"
#include "protocol/UTransactionTypes.h"

namespace soak {

namespace {

// Flips every bit of each byte, so 'a' (0x61) becomes 0x9E, and a second pass restores the text.
// ActAdmin sends logins in this form when it makes, changes or deletes an account, but plain when
// it reads one.
std::string Complemented(std::string text) {
    for (char& ch : text) ch = static_cast<char>(~static_cast<unsigned char>(ch));
    return text;
}

CRequestPacer::Clock::time_point PacerNow() { return CRequestPacer::Clock::now(); }

// Logins waiting for their answer at once, over all clients: every login hashes its password on
// the server's worker pool, whose queue refuses ("the server is busy") past 256 waiting, so the
// run's start (hundreds of clients at once) is let in a window at a time.
constexpr std::ptrdiff_t kLoginsAtOnce = 32;
std::counting_semaphore<kLoginsAtOnce> gLoginGate{kLoginsAtOnce};

// Holds one place at the login gate for a scope. The destructor gives the place back when a
// connect or login throws too; otherwise 32 failures would block every later login. Copying is
// deleted because a copy would release a place it never acquired.
struct SLoginTurn {
    SLoginTurn() { gLoginGate.acquire(); }
    ~SLoginTurn() { gLoginGate.release(); }
    SLoginTurn(const SLoginTurn&) = delete;
    SLoginTurn& operator=(const SLoginTurn&) = delete;
};

// Reads a raw download of `size` bytes from the transfer connection; the bytes read.
uint64_t ReadTransfer(int fd, uint64_t size, int timeoutMs) {
    // One buffer per client thread, so concurrent downloads share nothing. Each recv overwrites
    // the last, since the bytes are counted and not kept.
    static thread_local std::vector<uint8_t> buffer(256 << 10);
    uint64_t got = 0;
    while (got < size) {
        pollfd p{fd, POLLIN, 0};
        // The timeout starts afresh at each poll, so it limits a silence in the stream and not the
        // length of the whole transfer.
        int r = ::poll(&p, 1, timeoutMs);
        if (r == 0) FailConnection("the transfer stopped for " + std::to_string(timeoutMs) + " ms");
        if (r < 0) continue;
        ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
        // The peer closed before `size` bytes came; the short count goes back to Download, which
        // compares it with the size it expected.
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            FailConnection("the transfer connection failed");
        }
        got += static_cast<uint64_t>(n);
    }
    return got;
}

}  // namespace

// Keeps references to the plan, the statistics and the stop flag, so all three must outlive the
// client. The role settles the turn interval once; a listener's 0 is never used as a schedule,
// because Work puts its next turn out of reach.
CSoakClient::CSoakClient(ERole role, int index, uint32_t source, const SSoakPlan& plan,
                         CSoakStats& stats, const std::atomic<bool>& stop)
    : role_(role), index_(index), source_(source), plan_(plan), stats_(stats), stop_(stop) {
    switch (role) {
        case ERole::kChat:
            intervalMs_ = plan.chatIntervalMs;
            break;
        case ERole::kTransfer:
            intervalMs_ = plan.transferIntervalMs;
            break;
        case ERole::kPost:
            intervalMs_ = plan.postIntervalMs;
            break;
        case ERole::kAdmin:
            intervalMs_ = plan.adminIntervalMs;
            break;
        case ERole::kListen:
            intervalMs_ = 0;
            break;
    }
}

// A rejoin skips the pause and the clean-up of pending state, which is sound because only
// listeners throw SRejoin and they never send a request. Every other end of a connection passes
// through the clean-up and then waits 3 s, in steps of 100 ms so that a stop is noticed soon.
void CSoakClient::Run() {
    while (!stop_) {
        try {
            Connect();
            Work();
        } catch (const SRejoin&) {
            stats_.Rejoined();
            conn_.reset();
            continue;  // at once: the rejoins are spread over the rejoin time
        } catch (const std::exception& e) {
            if (stop_) break;
            stats_.Disconnected(role_, index_, e.what());
        }
        // A request already reported as unanswered gets its final entry here, with -1 in place of
        // an answer time, since its reply can't arrive on a new connection.
        if (hasPending_ && pending_.reported) stats_.Late(pending_.slot, -1);
        hasPending_ = false;
        chatsInFlight_.clear();
        conn_.reset();
        // Within the connection flood rule of the client's address, whatever happened.
        for (int i = 0; i < 30 && !stop_; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    conn_.reset();
}

void CSoakClient::Connect() {
    // The connection too waits for its turn: a connection not logged in within 60 s is closed.
    SLoginTurn turn;
    SServerAddress address;
    address.host = plan_.host;
    address.port = plan_.port;
    address.source = source_;
    // A new connection object each time: one opened again keeps what it had read before.
    conn_ = std::make_unique<CControlConnection>();
    conn_->Open(address, 20000);
    // The session serves the login only; afterwards Work reads transactions from conn_ itself.
    CClientSession session(*conn_, 60000);
    SLoginOptions login;
    login.login = plan_.login;
    login.password = plan_.password;
    login.nick = std::string("soak-") + RoleName(role_) + "-" + std::to_string(index_);
    login.icon = static_cast<uint16_t>(128 + index_ % 64);
    // The login, the agreement and the user list count against the flood rule too.
    for (int i = 0; i < 3; ++i) pacer_.Sent(PacerNow());
    // The clock starts after the wait at the gate and the opening of the connection, so the login
    // figure holds neither.
    const int64_t start = load::NowUs();
    session.Login(login);
    stats_.Answered(txLogin, start, load::NowUs(), false, "");
}

// Each pass sends at most one message, reads at most one transaction and then checks the pending
// request's age. With an interval of 4000 ms, client 10 takes its first turn after 4000 * 10 / 97,
// about 412 ms. With a rejoin time of 60 s, listener 0 leaves after 30 s and listener 96 after
// about 89 s.
void CSoakClient::Work() {
    // The clients' turns are spread over the interval, a listener's leaving over its time.
    int64_t next = load::NowUs() + int64_t{intervalMs_} * 1000 * (index_ % 97) / 97;
    const int64_t rejoinUs = int64_t{plan_.rejoinSeconds} * 1'000'000;
    const int64_t leaveAt = role_ == ERole::kListen && rejoinUs > 0
                                ? load::NowUs() + rejoinUs / 2 + rejoinUs * (index_ % 97) / 97
                                : INT64_MAX;
    // No turn ever comes due for a listener, so it only reads until it leaves or is stopped.
    if (role_ == ERole::kListen) next = INT64_MAX;
    while (!stop_) {
        int64_t now = load::NowUs();
        if (now >= leaveAt) throw SRejoin{};
        if (!hasPending_ && now >= next) {
            // When the pacer asks for a delay, the turn is put off and not dropped: Act hasn't
            // run, so turn_ stays as it was, and the loop goes on reading until the new time.
            auto delay = pacer_.Delay(PacerNow());
            if (delay > CRequestPacer::Clock::duration::zero()) {
                next = now + std::chrono::duration_cast<std::chrono::microseconds>(delay).count();
                continue;
            }
            Act();
            next += int64_t{intervalMs_} * 1000;
            // A client that fell behind, for instance during a long wait for an answer, starts a
            // fresh interval instead of sending its missed turns in a burst.
            if (next < now) next = now + int64_t{intervalMs_} * 1000;
        }
        // The wait is kept between 1 and 100 ms, or at 50 ms with a request pending, so the stop
        // flag, the leaving time and the pending limits are looked at often even when the server
        // is silent.
        int waitMs =
            hasPending_ ? 50 : static_cast<int>(std::clamp<int64_t>((next - now) / 1000, 1, 100));
        if (std::optional<STransaction> t = conn_->Receive(waitMs)) Handle(*t, load::NowUs());
        CheckPending(load::NowUs());
    }
}

// Starts the one tracked request, so it may be called only with none pending, which Work checks
// before Act. Resetting pending_ clears the last request's reported mark and slot, and the time is
// taken before sending so that the send counts towards the answer time.
void CSoakClient::Send(uint16_t type, UFieldData& fields) {
    pacer_.Sent(PacerNow());
    pending_ = SPending{};
    pending_.type = type;
    pending_.sentUs = load::NowUs();
    pending_.id = conn_->Send(type, fields);
    hasPending_ = true;
}

void CSoakClient::Act() {
    ++turn_;
    switch (role_) {
        case ERole::kChat:
            ActChat();
            break;
        case ERole::kTransfer:
            ActTransfer();
            break;
        case ERole::kPost:
            ActPost();
            break;
        case ERole::kAdmin:
            ActAdmin();
            break;
        case ERole::kListen:
            break;
    }
}

// Two turns in three send a line. Turn 3 asks for the user list, turn 6 for a user's information,
// turn 9 for the file list, and then the cycle repeats. A line is timed by its echo and leaves
// hasPending_ alone, so it doesn't hold back the next turn.
void CSoakClient::ActChat() {
    UFieldData f;
    if (turn_ % 3 != 0) {
        const uint64_t number = ++chatNumber_;
        f.AddText(fldData, "soak line #" + std::to_string(index_) + "." + std::to_string(number) +
                               "# of an ordinary length for a chat");
        pacer_.Sent(PacerNow());
        // Recorded before the send under a number that only grows, so the map's first entry is the
        // oldest line and the clean-up below can stop at the first one young enough.
        chatsInFlight_[number] = load::NowUs();
        conn_->Send(txChatSend, f);
        // Lines whose echo never came are forgotten after a while.
        while (!chatsInFlight_.empty() &&
               load::NowUs() - chatsInFlight_.begin()->second > int64_t{plan_.giveUpMs} * 1000)
            chatsInFlight_.erase(chatsInFlight_.begin());
        return;
    }
    switch ((turn_ / 3) % 3) {
        case 1:
            Send(txGetUserNameList, f);
            break;
        case 2:
            f.AddInteger(fldUserId, userIds_.empty() ? 1 : userIds_[turn_ % userIds_.size()]);
            Send(txGetClientInfoText, f);
            break;
        default:
            Send(txGetFileList, f);
            break;
    }
}

void CSoakClient::ActTransfer() {
    UFieldData f;
    f.AddBytes(fldFilePath, UClientWire::EncodePath({plan_.folder}));
    // The test for an empty file list also protects the modulo below. Adding the index makes
    // clients on the same turn pick different files: with 3 files, at turn 1, client 0 takes file
    // 1 and client 1 takes file 2.
    if (turn_ % 4 == 0 || plan_.files.empty()) {
        Send(txGetFileList, f);
        return;
    }
    f.AddText(fldFileName,
              plan_.files[(turn_ + static_cast<uint64_t>(index_)) % plan_.files.size()]);
    f.AddInteger(fldFileTransferOptions, 2);  // raw: the file's bytes as they are
    Send(txDownloadFile, f);
}

// Turns go round post, list, read. Turn 1 posts with parent 0 for a new thread, the list of turn 2
// lets OnAnswer find its id, and turns 4 and 7 reply to it; turn 10 opens the next thread.
void CSoakClient::ActPost() {
    UFieldData f;
    f.AddBytes(fldNewsPath, UClientWire::EncodePath({plan_.category}));
    switch (turn_ % 3) {
        case 1:
            f.AddInteger(fldNewsArticleId, turn_ % 9 == 1 ? 0 : threadId_);
            f.AddText(fldNewsArticleTitle,
                      "soak " + std::to_string(index_) + "." + std::to_string(turn_));
            f.AddInteger(fldNewsArticleFlags, 0);
            f.AddText(fldNewsDataFlavor, "text/plain");
            f.AddText(fldNewsArticleData, "An article of the soak, posted by poster " +
                                              std::to_string(index_) + " at its turn " +
                                              std::to_string(turn_) + ".\r");
            Send(txPostNewsArticle, f);
            break;
        case 2:
            Send(txNewsArticleList, f);
            break;
        default:
            f.AddInteger(fldNewsArticleId,
                         articleIds_.empty() ? 1 : articleIds_[turn_ % articleIds_.size()]);
            f.AddText(fldNewsDataFlavor, "text/plain");
            Send(txNewsArticleData, f);
            break;
    }
}

// turn_ is 1 at the first call, so an account is made at turn 1, read at 2, changed at 3 and
// deleted at 4. The account number moves only at the first step, which keeps all four on the same
// login, and the turn in the password makes the second differ from the first.
void CSoakClient::ActAdmin() {
    // The account of this round: made, read, given a new password, deleted.
    const uint64_t step = turn_ % 4;
    if (step == 1) ++accountNumber_;
    const std::string login =
        "soak-a" + std::to_string(index_) + "-" + std::to_string(accountNumber_);
    UFieldData f;
    switch (step) {
        case 1:
        case 3: {
            f.AddText(fldUserName, login);
            f.AddText(fldUserLogin, Complemented(login));
            f.AddText(fldUserPassword, "pw-" + std::to_string(turn_));
            const SAccessSet access = GuestPrivileges();
            f.AddBytes(fldUserAccess, access);
            Send(step == 1 ? txNewUser : txSetUser, f);
            break;
        }
        case 2:
            f.AddText(fldUserLogin, login);
            Send(txGetUser, f);
            break;
        default:
            f.AddText(fldUserLogin, Complemented(login));
            Send(txDeleteUser, f);
            break;
    }
}

// Replies that don't carry the pending id, such as any to a chat line, are dropped. Among the
// other transactions only chat messages matter, and only those holding this client's own tag.
void CSoakClient::Handle(const STransaction& t, int64_t nowUs) {
    if (t.isReply) {
        if (!hasPending_ || t.id != pending_.id) return;
        // Cleared before OnAnswer runs: a download that fails there throws to Run, which must not
        // count this answered request as one that never got its reply.
        hasPending_ = false;
        std::string error;
        if (t.errorCode != 0) error = UFieldData(t.data).GetText(fldErrorText, 255);
        stats_.Answered(pending_.type, pending_.sentUs, nowUs, t.errorCode != 0, error);
        if (pending_.reported) stats_.Late(pending_.slot, nowUs);
        if (t.errorCode == 0) OnAnswer(pending_.type, t);
        return;
    }
    if (t.type != txChatMessage || chatsInFlight_.empty()) return;
    UFieldData f(t.data);
    const std::string text = f.GetText(fldData, 1024);
    // The dot closes the index, so client 5 looks for "#5." and doesn't match "#51.". In "#5.12#"
    // the number parse then stops at the second '#' and gives 12.
    const std::string tag = "#" + std::to_string(index_) + ".";
    const size_t at = text.find(tag);
    if (at == std::string::npos) return;
    const uint64_t number = std::strtoull(text.c_str() + at + tag.size(), nullptr, 10);
    auto it = chatsInFlight_.find(number);
    if (it == chatsInFlight_.end()) return;
    stats_.ChatEcho(it->second, nowUs);
    chatsInFlight_.erase(it);
}

void CSoakClient::OnAnswer(uint16_t type, const STransaction& t) {
    UFieldData f(t.data);
    switch (type) {
        case txGetUserNameList:
            userIds_.clear();
            // Field positions count from 1, so the loop includes the count itself.
            for (uint32_t i = 1; i <= f.GetFieldCount(); ++i) {
                if (f.GetFieldIdAt(i) != fldUserListEntry) continue;
                if (auto e = UClientWire::DecodeUserEntry(f.FieldBytesAt(i)))
                    userIds_.push_back(e->id);
            }
            break;
        case txNewsArticleList: {
            articleIds_.clear();
            for (const auto& a : UClientWire::DecodeArticleList(f.FieldBytes(fldNewsArticleList))) {
                articleIds_.push_back(a.id);
                // Only top-level articles with this poster's own title prefix qualify, and the
                // last match in the list wins. Replies have a parent and are passed over.
                if (a.parent == 0 && a.title.rfind("soak " + std::to_string(index_) + ".", 0) == 0)
                    threadId_ = a.id;
            }
            break;
        }
        case txDownloadFile:
            Download(f);
            break;
        default:
            break;
    }
}

// Runs inside Handle on the client's own thread, so the control connection isn't read until the
// transfer ends. The reply's reference number ties the second connection, on the port after the
// control port, to this download.
void CSoakClient::Download(const UFieldData& reply) {
    auto reference = reply.FieldBytes(fldReferenceNumber);
    if (reference.size() < 4) FailConnection("a download's reply without its reference number");
    const uint64_t size = reply.GetInteger(fldTransferSize);
    const int64_t start = load::NowUs();
    const int fd = ConnectTcp(plan_.host, static_cast<uint16_t>(plan_.port + 1), 20000, source_);
    try {
        auto handshake = UClientWire::EncodeTransferHandshake(reference.first(4), 0, 0);
        if (::send(fd, handshake.data(), handshake.size(), MSG_NOSIGNAL) !=
            static_cast<ssize_t>(handshake.size()))
            FailConnection("the transfer handshake could not be sent");
        // The give-up time is used here as the longest silence allowed between two pieces of data.
        const uint64_t got = ReadTransfer(fd, size, plan_.giveUpMs);
        ::close(fd);
        if (got < size)
            FailConnection("a download ended after " + std::to_string(got) + " of " +
                           std::to_string(size) + " bytes");
    } catch (...) {
        ::close(fd);
        throw;
    }
    // The time counted includes connecting and the handshake. Unanswered and Late are called back
    // to back because the transfer is already complete, so the slow download is entered together
    // with its end.
    if (load::NowUs() - start > int64_t{plan_.unansweredMs} * 1000) {
        // The download itself took longer than an answer may: reported as its request.
        const size_t slot = stats_.Unanswered(role_, index_, txDownloadFile, 0, start);
        stats_.Late(slot, load::NowUs());
    }
    stats_.TransferDone(size);
}

// Works with two limits on the same waiting time. With the plan's defaults, a request is reported
// once after 15 s and stays pending, so a reply at 40 s still counts as late; after 120 s the
// connection is given up.
void CSoakClient::CheckPending(int64_t nowUs) {
    if (!hasPending_) return;
    const int64_t waited = nowUs - pending_.sentUs;
    if (!pending_.reported && waited > int64_t{plan_.unansweredMs} * 1000) {
        pending_.reported = true;
        pending_.slot =
            stats_.Unanswered(role_, index_, pending_.type, pending_.id, pending_.sentUs);
    }
    if (waited > int64_t{plan_.giveUpMs} * 1000)
        FailConnection("no answer to " + TypeName(pending_.type) + " in " +
                       std::to_string(plan_.giveUpMs / 1000) + " s");
}

}  // namespace soak
