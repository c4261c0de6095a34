#include "load/CLoad.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "accounts/UAccountRecord.h"
#include "load/LoadWire.h"
#include "support/UByteStream.h"

namespace load {
namespace {

// Nothing the server sends in these phases comes near this; a larger part means the stream
// is out of step, and the client is dropped rather than buffering without bound.
constexpr uint32_t kMaxPartSize = 16u << 20;
// A partial transaction up to this size is carried in front of the next read (see Receive).
constexpr size_t kInPlacePartial = 16u << 10;

}  // namespace

CLoad::CLoad(uint16_t port) : port_(port) {
    ep_ = ::epoll_create1(EPOLL_CLOEXEC);
    if (ep_ < 0) throw std::runtime_error("epoll_create1 failed");
}

CLoad::~CLoad() {
    for (auto& c : clients_)
        if (c->fd >= 0) ::close(c->fd);
    ::close(ep_);
}

SClient& CLoad::NewClient(int index, uint32_t source, std::string nickname) {
    auto c = std::make_unique<SClient>();
    c->index = index;
    c->source = source;
    c->nickname = std::move(nickname);
    clients_.push_back(std::move(c));
    return *clients_.back();
}

bool CLoad::Connect(SClient& c, int receiveBuffer) {
    c.started = NowUs();
    c.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (c.fd < 0) return Fail(c, std::string("socket: ") + std::strerror(errno));
    int one = 1;
    ::setsockopt(c.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // The source port is chosen at connect, for the whole address pair, rather than
    // reserved by the bind alone: tens of thousands of clients draw on one port range.
    ::setsockopt(c.fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
    if (receiveBuffer > 0)
        ::setsockopt(c.fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    sockaddr_in src{};
    src.sin_family = AF_INET;
    src.sin_addr.s_addr = htonl(c.source);
    if (::bind(c.fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0)
        return Fail(c, "bind " + AddressText(c.source) + ": " + std::strerror(errno));
    sockaddr_in dst{};
    dst.sin_family = AF_INET;
    dst.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    dst.sin_port = htons(gWebSocket ? gWebPort : port_);
    if (::connect(c.fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0 && errno != EINPROGRESS)
        return Fail(c, std::string("connect: ") + std::strerror(errno));
    c.state = EState::kConnecting;
    c.shaking = true;
    ++shaking;
    epoll_event ev{};
    ev.events = EPOLLOUT | EPOLLIN | EPOLLRDHUP;
    ev.data.ptr = &c;
    ::epoll_ctl(ep_, EPOLL_CTL_ADD, c.fd, &ev);
    c.watched = true;
    c.wantWrite = true;
    return true;
}

void CLoad::SendLogin(SClient& c) {
    c.loginSent = NowUs();
    c.waitingId = ++c.lastId;
    std::vector<SOutField> fields{
        TextField(kFldUserLogin, UAccountRecord::ComplementLogin(c.login)),
        TextField(kFldUserPassword, c.login == kAccountLogin ? gLoadPassword : kAccountPassword),
        TextField(kFldUserName, c.nickname),
        IntField(kFldUserIcon, 1),
    };
    if (c.version) fields.push_back(IntField(kFldVersion, c.version));
    c.state = EState::kLogin;
    Send(c, BuildRequest(kTxLogin, c.waitingId, fields));
}

void CLoad::SendRelogin(SClient& c) {
    std::vector<SOutField> fields{
        TextField(kFldUserLogin, UAccountRecord::ComplementLogin(c.login)),
        TextField(kFldUserPassword, kAccountPassword),
    };
    if (c.version) fields.push_back(IntField(kFldVersion, c.version));
    Send(c, BuildRequest(kTxLogin, ++c.lastId, fields));
}

void CLoad::SendUserList(SClient& c, bool expectReply) {
    uint32_t id = ++c.lastId;
    if (expectReply) {
        c.waitingId = id;
        c.state = EState::kList;
    }
    Send(c, BuildRequest(kTxGetUserNameList, id, {}));
}

void CLoad::SendPing(SClient& c) {
    c.pingId = ++c.lastId;
    c.pingSent = NowUs();
    ++pingsSent;
    Send(c, BuildRequest(999, c.pingId, {}));
}

void CLoad::SendChat(SClient& c, std::string_view text) {
    Send(c, BuildRequest(kTxChatSend, ++c.lastId, {TextField(kFldData, text)}));
}

void CLoad::StopReading(SClient& c) {
    c.reads = false;
    Rearm(c);
}

void CLoad::Close(SClient& c) {
    Unshake(c);
    if (c.fd >= 0) {
        if (c.watched) ::epoll_ctl(ep_, EPOLL_CTL_DEL, c.fd, nullptr);
        ::close(c.fd);
    }
    c.fd = -1;
    c.watched = false;
    if (c.state != EState::kFailed) c.state = EState::kClosed;
}

std::pair<uint64_t, bool> CLoad::Drain(SClient& c, double seconds) {
    uint64_t total = 0;
    if (c.fd < 0) return {0, true};
    int64_t deadline = NowUs() + static_cast<int64_t>(seconds * 1e6);
    int64_t lastData = NowUs();
    std::vector<uint8_t> buf(1 << 16);
    while (NowUs() < deadline && NowUs() - lastData < 1500000) {
        ssize_t n = ::recv(c.fd, buf.data(), buf.size(), 0);
        if (n > 0) {
            total += static_cast<uint64_t>(n);
            lastData = NowUs();
            continue;
        }
        if (n == 0) return {total, true};
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            ::usleep(2000);
            continue;
        }
        if (errno == EINTR) continue;
        return {total, true};  // reset by the server
    }
    return {total, false};
}

void CLoad::Pump(int timeoutMs) {
    epoll_event events[1024];
    int n = ::epoll_wait(ep_, events, 1024, timeoutMs);
    for (int i = 0; i < n; ++i) {
        auto& c = *static_cast<SClient*>(events[i].data.ptr);
        if (c.fd < 0) continue;
        uint32_t ev = events[i].events;
        if (!c.reads) {
            // A stopped slow reader: only errors and closes are reported; stop watching.
            if (ev & (EPOLLERR | EPOLLHUP | EPOLLRDHUP)) {
                slowClosedEvent_ = true;
                ::epoll_ctl(ep_, EPOLL_CTL_DEL, c.fd, nullptr);
                c.watched = false;
                continue;
            }
            if (ev & EPOLLOUT) Flush(c);
            continue;
        }
        if (c.state == EState::kConnecting && (ev & (EPOLLOUT | EPOLLERR | EPOLLHUP))) {
            int err = 0;
            socklen_t len = sizeof err;
            ::getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &err, &len);
            if (err != 0) {
                Fail(c, std::string("connect: ") + std::strerror(err));
                continue;
            }
            if (gWebSocket) {
                c.state = EState::kUpgrade;
                const std::string& upgrade = UpgradeRequest();
                Send(c, std::vector<uint8_t>(upgrade.begin(), upgrade.end()), false);
            } else {
                SendHandshake(c);
            }
            Rearm(c);
            continue;
        }
        if (ev & EPOLLOUT) Flush(c);
        if (ev & (EPOLLIN | EPOLLERR | EPOLLHUP | EPOLLRDHUP)) Receive(c);
    }
}

void CLoad::SendHandshake(SClient& c) {
    static const uint8_t kHandshake[12] = {'T', 'R', 'T', 'P', 'C', 'R', 'V', 'N', 0, 1, 0, 2};
    c.state = EState::kHandshake;
    Send(c, std::vector<uint8_t>(kHandshake, kHandshake + 12));
}

size_t CLoad::FromWebSocket(SClient& c, uint8_t* data, size_t n) {
    size_t start = 0;
    if (c.state == EState::kUpgrade) {
        const size_t before = c.upgradeAnswer.size();
        c.upgradeAnswer.append(reinterpret_cast<const char*>(data), n);
        const size_t end = c.upgradeAnswer.find("\r\n\r\n");
        if (end == std::string::npos) return 0;
        if (c.upgradeAnswer.rfind("HTTP/1.1 101", 0) != 0) {
            Fail(c, "upgrade refused: " + c.upgradeAnswer.substr(0, c.upgradeAnswer.find('\r')));
            return 0;
        }
        start = end + 4 - before;
        c.upgradeAnswer.clear();
        SendHandshake(c);
    }
    const size_t kept =
        c.frames.Take(data + start, n - start, [&](uint8_t opcode, const std::string& payload) {
            if (opcode == 0x9) {
                Send(c,
                     WebSocketFrame(
                         std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(payload.data()),
                                                  payload.size()),
                         0xA),
                     false);
            } else if (opcode == 0x8) {
                Fail(c, "closed by the server (WebSocket close)");
            }
        });
    if (start > 0 && kept > 0) std::memmove(data, data + start, kept);
    return kept;
}

void CLoad::Unshake(SClient& c) {
    if (!c.shaking) return;
    c.shaking = false;
    --shaking;
}

bool CLoad::Fail(SClient& c, std::string why) {
    if (c.state == EState::kFailed) return false;
    if (c.pingId != 0) {
        c.pingId = 0;
        ++pingsLost;
    }
    if (c.error.empty()) c.error = std::move(why);
    bool wasReady = c.state == EState::kReady;
    Close(c);
    c.state = EState::kFailed;
    if (c.index == kExtraSenderIndex)
        ++extraFailedCount;
    else if (!wasReady)
        ++failedCount;
    else
        ++closedCount;
    return false;
}

void CLoad::Send(SClient& c, std::vector<uint8_t> bytes, bool frame) {
    if (c.fd < 0) return;
    if (gWebSocket && frame) bytes = WebSocketFrame(bytes);
    if (c.out.size() == c.outPos) {
        c.out.clear();
        c.outPos = 0;
    }
    c.out.insert(c.out.end(), bytes.begin(), bytes.end());
    if (c.state != EState::kConnecting) Flush(c);
}

void CLoad::Flush(SClient& c) {
    while (c.fd >= 0 && c.outPos < c.out.size()) {
        ssize_t n = ::send(c.fd, c.out.data() + c.outPos, c.out.size() - c.outPos,
                           MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            c.outPos += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        Fail(c, std::string("send: ") + std::strerror(errno));
        return;
    }
    Rearm(c);
}

void CLoad::Rearm(SClient& c) {
    if (c.fd < 0 || !c.watched) return;
    bool want = c.outPos < c.out.size() || c.state == EState::kConnecting;
    uint32_t events = (c.reads ? EPOLLIN | EPOLLRDHUP : 0u) | (want ? EPOLLOUT : 0u);
    if (want == c.wantWrite && c.reads) return;
    epoll_event ev{};
    ev.events = events;
    ev.data.ptr = &c;
    ::epoll_ctl(ep_, EPOLL_CTL_MOD, c.fd, &ev);
    c.wantWrite = want;
}

void CLoad::Receive(SClient& c) {
    for (;;) {
        const size_t partial = c.in.size() - c.inPos;
        const bool inPlace = partial <= kInPlacePartial;
        uint8_t* to = scratch_.data();
        size_t room = scratch_.size();
        if (inPlace) {
            if (partial > 0) std::memcpy(to, c.in.data() + c.inPos, partial);
            to += partial;
            room -= partial;
        }
        ssize_t n = ::recv(c.fd, to, room, 0);
        if (n > 0 && gWebSocket) {
            const bool full = static_cast<size_t>(n) == room;
            c.bytesIn += static_cast<uint64_t>(n);
            n = static_cast<ssize_t>(FromWebSocket(c, to, static_cast<size_t>(n)));
            if (c.fd < 0) return;
            if (n == 0) {
                if (full) continue;
                return;
            }
            c.bytesIn -= static_cast<uint64_t>(n);  // counted once below
        }
        if (n > 0) {
            c.bytesIn += static_cast<uint64_t>(n);
            if (inPlace) {
                const size_t have = partial + static_cast<size_t>(n);
                const size_t used = Parse(c, {scratch_.data(), have});
                c.in.assign(scratch_.begin() + static_cast<ptrdiff_t>(used),
                            scratch_.begin() + static_cast<ptrdiff_t>(have));
                c.inPos = 0;
            } else {
                c.in.insert(c.in.end(), to, to + n);
                c.inPos += Parse(c, {c.in.data() + c.inPos, c.in.size() - c.inPos});
                if (c.inPos > (1u << 20) || c.inPos == c.in.size()) {
                    c.in.erase(c.in.begin(), c.in.begin() + static_cast<ptrdiff_t>(c.inPos));
                    c.inPos = 0;
                }
            }
            if (c.in.empty() && c.in.capacity() > (16u << 10)) c.in.shrink_to_fit();
            if (c.fd < 0 || !c.reads) return;
            if (static_cast<size_t>(n) < room) return;  // the rest comes next wait
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        Fail(c, n == 0 ? "closed by the server" : std::string("recv: ") + std::strerror(errno));
        return;
    }
}

size_t CLoad::Parse(SClient& c, std::span<const uint8_t> bytes) {
    size_t used = 0;
    while (c.fd >= 0 && c.reads) {
        std::span<const uint8_t> rest = bytes.subspan(used);
        if (c.state == EState::kHandshake) {
            if (rest.size() < 8) return used;
            SByteReader r(rest);
            auto tag = r.Bytes(4);
            uint32_t result = r.U32();
            used += 8;
            if (AsText(tag) != "TRTP" || result != 0) {
                Fail(c, "handshake refused (" + std::to_string(result) + ")");
                return used;
            }
            c.state = EState::kConnected;
            Unshake(c);
            if (c.autoLogin) SendLogin(c);
            continue;
        }
        if (rest.size() < kHeaderSize) return used;
        SByteReader r(rest);
        r.U8();
        uint8_t isReply = r.U8();
        uint16_t type = r.U16();
        uint32_t id = r.U32();
        uint32_t errorCode = r.U32();
        r.U32();  // total size: the server sends every transaction as one part
        uint32_t dataSize = r.U32();
        if (dataSize > kMaxPartSize) {
            Fail(c, "part of " + std::to_string(dataSize) + " bytes");
            return used;
        }
        if (rest.size() < kHeaderSize + dataSize) return used;
        auto data = rest.subspan(kHeaderSize, dataSize);
        used += kHeaderSize + dataSize;
        if (isReply)
            OnReply(c, id, errorCode, data);
        else
            OnNotice(c, type, data);
    }
    return used;
}

void CLoad::OnReply(SClient& c, uint32_t id, uint32_t errorCode, std::span<const uint8_t> data) {
    if (c.pingId != 0 && id == c.pingId) {
        c.pingId = 0;
        ++pingsAnswered;
        pingTimes.push_back(static_cast<double>(NowUs() - c.pingSent));
        return;
    }
    if (id != c.waitingId) return;
    if (errorCode != 0) {
        auto text = FindField(data, kFldErrorText);
        Fail(c, "error reply: " + std::string(text ? AsText(*text) : "(no text)"));
        return;
    }
    if (c.state == EState::kLogin) {
        c.loginReplied = NowUs();
        if (c.fetchList) {
            SendUserList(c);
            return;
        }
    } else if (c.state != EState::kList) {
        return;
    }
    c.state = EState::kReady;
    c.ready = NowUs();
    ++readyCount;
}

void CLoad::OnNotice(SClient& c, uint16_t type, std::span<const uint8_t> data) {
    if (c.index < 0) return;  // only the N clients are counted as receivers
    if (type == kTxUserChanged) {
        auto flags = FindField(data, kFldUserFlags);
        if (flags && (FieldInteger(*flags) & 1))
            ++awayNotices;
        else
            ++backNotices;
    }
    if (type == kTxUserChanged && fanOut.active && !fanOut.leaving && c.joinRound != fanOut.round) {
        auto name = FindField(data, kFldUserName);
        if (!name || AsText(*name) != fanOut.nickname) return;
        c.joinRound = fanOut.round;
        if (fanOut.userId == 0) {
            auto uid = FindField(data, kFldUserId);
            if (uid) fanOut.userId = FieldInteger(*uid);
        }
        if (++fanOut.joined == receivers) fanOut.allJoined = NowUs();
    } else if (type == kTxUserLeft && fanOut.active && fanOut.leaving &&
               c.leaveRound != fanOut.round) {
        auto uid = FindField(data, kFldUserId);
        if (!uid || FieldInteger(*uid) != fanOut.userId) return;
        c.leaveRound = fanOut.round;
        if (++fanOut.left == receivers) fanOut.allLeft = NowUs();
    } else if (type == kTxChatMessage && !lines.empty()) {
        auto text = FindField(data, kFldData);
        if (!text) return;
        // Our lines carry "#<sender>.<number>#" after the nickname prefix.
        // Millions of these arrive a second in the throughput mode: read the tag by hand.
        std::string_view line = AsText(*text);
        size_t hash = line.find('#');
        size_t sender = 0, number = 0;
        if (hash == std::string_view::npos || !ReadTagNumber(line, ++hash, '.', sender) ||
            !ReadTagNumber(line, hash, '#', number) ||
            number >= static_cast<size_t>(linesPerSender) ||
            sender * static_cast<size_t>(linesPerSender) + number >= lines.size()) {
            ++stray;
            return;
        }
        ++deliveries;
        auto& l = lines[sender * static_cast<size_t>(linesPerSender) + number];
        if (++l.received == receivers) {
            l.complete = NowUs();
            ++linesComplete;
            if (sender < completeBySender.size()) ++completeBySender[sender];
        }
    }
}

bool CLoad::ReadTagNumber(std::string_view text, size_t& pos, char end, size_t& value) {
    value = 0;
    size_t digits = 0;
    for (; pos < text.size() && text[pos] >= '0' && text[pos] <= '9' && digits < 9; ++pos, ++digits)
        value = value * 10 + static_cast<size_t>(text[pos] - '0');
    if (digits == 0 || pos >= text.size() || text[pos] != end) return false;
    ++pos;
    return true;
}

}  // namespace load
