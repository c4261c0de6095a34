/*
 * Opens a TCP connection, plain or through TLS, shakes hands on it and turns its byte stream into
 * whole transactions. ReadSome appends decoded bytes to in_, and TakeBuffered cuts parts from the
 * front of in_ and joins them in partial_ until one transaction is complete. Receive and
 * WaitForReply both drive that pair, taking from the buffer before they wait on the socket. They
 * share notices_: WaitForReply puts aside there what it was not asked for, and Receive hands those
 * out first. Open must succeed before Send or a wait for new data, and Close empties the buffers
 * and restarts the ids.
 */
#include "client/CControlConnection.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>

#include "client/CClientError.h"
#include "protocol/UHandshake.h"

namespace {

using Clock = std::chrono::steady_clock;

// Milliseconds left until the deadline (-1 stays "no limit").
int Remaining(Clock::time_point deadline, int timeoutMs) {
    // Without a limit the deadline is never looked at, and poll takes -1 as "wait for ever". A
    // deadline already passed gives 0, which still lets poll report what is ready.
    if (timeoutMs < 0) return -1;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

bool WaitFor(int fd, short events, int timeoutMs) {
    pollfd p{fd, events, 0};
    for (;;) {
        int n = ::poll(&p, 1, timeoutMs);
        if (n < 0 && errno == EINTR) continue;
        // Errors and hang-ups also count as ready, because poll reports them unasked; the read or
        // the SO_ERROR query that follows finds out which it was.
        return n > 0;
    }
}

std::string Where(const std::string& host, uint16_t port) {
    return host + ":" + std::to_string(port);
}

}  // namespace

SServerAddress ParseServerAddress(const std::string& given, bool secure) {
    SServerAddress a;
    std::string text = given;
    const std::string scheme = "corvanes://";
    if (text.compare(0, scheme.size(), scheme) == 0) {
        secure = true;
        text = text.substr(scheme.size());
        if (!text.empty() && text.back() == '/') text.pop_back();
    } else if (text.find("://") != std::string::npos) {
        FailUsage("unknown address form \"" + given + "\" (HOST[:PORT] or corvanes://HOST[:PORT])");
    }
    a.secure = secure;
    a.port = secure ? kDefaultSecurePort : kDefaultPort;
    size_t colon = text.rfind(':');
    // Without a colon the length is npos, so the whole text becomes the host.
    a.host = text.substr(0, colon);
    if (colon != std::string::npos) {
        std::string port = text.substr(colon + 1);
        unsigned value = 0;
        auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
        // The end pointer must reach the end of the text, or "55x" would pass as port 55. An empty
        // port, as in "host:", is refused too.
        if (port.empty() || ec != std::errc() || p != port.data() + port.size() || value == 0 ||
            value > 65534)
            FailUsage("bad port in \"" + text + "\" (1 to 65534; the transfer port is the next)");
        a.port = static_cast<uint16_t>(value);
    }
    if (a.host.empty()) FailUsage("no host in \"" + text + "\"");
    return a;
}

int ConnectTcp(const std::string& host, uint16_t port, int timeoutMs, uint32_t source) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
    if (rc != 0 || !found)
        FailConnection("cannot find the host " + host + ": " + ::gai_strerror(rc));
    std::string lastError = "no address";
    for (addrinfo* ai = found; ai; ai = ai->ai_next) {
        int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
        if (fd < 0) continue;
        // Binding fixes only the local address; the port stays 0, so the system picks one.
        if (source != 0) {
            sockaddr_in local{};
            local.sin_family = AF_INET;
            local.sin_addr.s_addr = htonl(source);
            if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
                lastError = std::strerror(errno);
                ::close(fd);
                continue;
            }
        }
        // The socket is non-blocking during the connect so that poll can bound the wait; the old
        // flags come back on success, and the caller gets a blocking socket.
        int flags = ::fcntl(fd, F_GETFL);
        ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
        int done = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
        int error = done == 0 ? 0 : errno;
        if (error == EINPROGRESS) {
            if (WaitFor(fd, POLLOUT, timeoutMs)) {
                // Writable means only that the attempt has ended. SO_ERROR tells how: 0 for
                // connected, otherwise the error number that goes into lastError.
                socklen_t len = sizeof error;
                ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len);
            } else {
                error = ETIMEDOUT;
            }
        }
        if (error == 0) {
            ::fcntl(fd, F_SETFL, flags);
            // With TCP_NODELAY small requests leave at once instead of waiting for earlier data to
            // be acknowledged.
            int one = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            ::freeaddrinfo(found);
            return fd;
        }
        lastError = std::strerror(error);
        ::close(fd);
    }
    ::freeaddrinfo(found);
    FailConnection("cannot connect to " + Where(host, port) + ": " + lastError);
}

CControlConnection::~CControlConnection() { Close(); }

void CControlConnection::Close() {
    link_.Close();
    // What came on this connection ends with it: a connection opened again starts afresh.
    in_.clear();
    partial_.clear();
    notices_.clear();
    lastId_ = 0;
}

void CControlConnection::Open(const SServerAddress& address, int timeoutMs,
                              std::shared_ptr<CTlsContext> tls) {
    address_ = address;
    tls_ = std::move(tls);
    link_.Open(address.host, address.port, tls_, timeoutMs, address.source);
    uint8_t hello[kHandshakeSize] = {'T', 'R', 'T', 'P'};
    std::memcpy(hello + 4, kServerProtocolTag.data(), 4);
    // The two numbers take two bytes each, high byte first, so each high byte is 0 and the value
    // sits in the second.
    hello[8] = 0;
    hello[9] = kHandshakeVersion;
    hello[10] = 0;
    hello[11] = kServerSubVersion;
    link_.SendAll(hello, sizeof hello, timeoutMs);
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (in_.size() < kHandshakeReplySize) {
        // Poll sees only the socket, so bytes the link has already decoded must be asked for
        // first, or the wait could run out with the answer in hand.
        if (!link_.HasBuffered() && !WaitFor(Fd(), POLLIN, Remaining(deadline, timeoutMs)))
            FailConnection("no handshake answer from " + Where(address.host, address.port));
        if (!ReadSome())
            FailConnection(Where(address.host, address.port) +
                           " closed the connection during the handshake (banned, or not a "
                           "Corvane server?)");
    }
    if (std::memcmp(in_.data(), "TRTP", 4) != 0)
        FailConnection(Where(address.host, address.port) + " is not a Corvane server");
    uint32_t result = LoadU32(in_.data() + 4);
    // Only the answer itself is removed; bytes read behind it already belong to the first
    // transaction.
    in_.erase(in_.begin(), in_.begin() + kHandshakeReplySize);
    if (result != kHandshakeAccepted)
        FailConnection(Where(address.host, address.port) + " refused the handshake (code " +
                       std::to_string(result) + ")");
}

uint32_t CControlConnection::Send(uint16_t type, UFieldData& fields) {
    if (!IsOpen()) FailConnection("not connected");
    STransaction t;
    t.type = type;
    // Ids start at 1 after Close or construction. When the counter wraps from 4294967295 to 0, the
    // next line moves on to 1, so 0 is never used for a request.
    t.id = ++lastId_;
    if (t.id == 0) t.id = ++lastId_;
    t.data = fields.TakeBuffer();
    std::vector<uint8_t> bytes = t.Encode();
    link_.SendAll(bytes.data(), bytes.size(), 60000);
    return t.id;
}

bool CControlConnection::ReadSome() {
    // Everything the link decoded, so that the next wait on the socket is not for bytes
    // already here.
    uint8_t buffer[65536];
    do {
        const long n = link_.ReadSome(buffer, sizeof buffer);
        if (n == 0) return false;
        // Bytes from earlier rounds of the loop are already in in_, so the caller simply tries
        // TakeBuffered again.
        if (n < 0) return true;  // nothing for us yet (TLS's own bytes)
        in_.insert(in_.end(), buffer, buffer + n);
    } while (link_.HasBuffered());
    return true;
}

// Works through the buffered parts until one completes a transaction. With a totalSize of 100 sent
// as 60 and 40 bytes, the first part leaves 60 in a slot and the second brings it to 100, which is
// returned. Nothing is returned while the next header or its data is still incomplete, and those
// bytes stay in in_.
std::optional<STransaction> CControlConnection::TakeBuffered() {
    while (in_.size() >= kTransactionHeaderSize) {
        SByteReader reader(in_.data(), in_.size());
        STransactionHeader h;
        STransactionHeader::Read(reader, h);
        // The sizes are checked as soon as the header is here, before waiting for the data, so an
        // oversized announcement fails at once instead of filling in_.
        if (h.totalSize > kMaxTransactionBytes || h.dataSize > h.totalSize)
            FailConnection("the server sent a transaction of " + std::to_string(h.totalSize) +
                           " bytes; the stream is broken");
        if (in_.size() < kTransactionHeaderSize + h.dataSize) return std::nullopt;
        auto first = in_.begin() + kTransactionHeaderSize;
        // The data is copied out before the erase, which invalidates the iterators into in_.
        std::vector<uint8_t> data(first, first + h.dataSize);
        in_.erase(in_.begin(), first + h.dataSize);
        if (h.dataSize == 0) continue;  // an empty part carries nothing
        bool isReply = h.IsReply();
        SPartial* slot = nullptr;
        // The direction is part of the key because the server numbers its own transactions: a
        // notice may carry the same id as one of our requests.
        for (SPartial& p : partial_)
            if (p.isReply == isReply && p.t.id == h.id) slot = &p;
        if (!slot) {
            partial_.push_back({});
            // The pointer is taken after push_back, which may move the whole vector.
            slot = &partial_.back();
            slot->isReply = isReply;
            slot->t.id = h.id;
        }
        slot->t.type = h.type;
        slot->t.isReply = isReply;
        slot->t.errorCode = h.errorCode;
        slot->t.totalSize = h.totalSize;
        slot->t.data.insert(slot->t.data.end(), data.begin(), data.end());
        // All unfinished transactions together stay within the cap of one.
        size_t held = 0;
        for (const SPartial& p : partial_) held += p.t.data.size();
        if (held > kMaxTransactionBytes)
            FailConnection("the server's unfinished transactions pass " +
                           std::to_string(kMaxTransactionBytes) + " bytes; the stream is broken");
        if (slot->t.data.size() >= slot->t.totalSize) {
            // The transaction is moved out before its slot is erased; the slot's index comes from
            // its distance to the start of the vector.
            STransaction done = std::move(slot->t);
            partial_.erase(partial_.begin() + (slot - partial_.data()));
            return done;
        }
    }
    return std::nullopt;
}

std::optional<STransaction> CControlConnection::Receive(int timeoutMs) {
    // Queued transactions are older than anything in in_, so handing them out first keeps the
    // order of arrival.
    if (!notices_.empty()) {
        STransaction t = std::move(notices_.front());
        notices_.pop_front();
        return t;
    }
    // A negative time-out adds nothing here; Remaining then ignores the deadline.
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
    for (;;) {
        // Complete transactions may already be in in_, where poll cannot see them, so the buffer
        // comes before the wait.
        if (auto t = TakeBuffered()) return t;
        if (!IsOpen()) FailConnection("not connected");
        if (!WaitFor(Fd(), POLLIN, Remaining(deadline, timeoutMs))) return std::nullopt;
        if (!ReadSome())
            FailConnection("the server " + Where(address_.host, address_.port) +
                           " closed the connection");
    }
}

STransaction CControlConnection::WaitForReply(uint32_t id, int timeoutMs) {
    // Replies already queued behind notices are looked for first.
    for (auto it = notices_.begin(); it != notices_.end(); ++it) {
        if (it->isReply && it->id == id) {
            STransaction t = std::move(*it);
            notices_.erase(it);
            return t;
        }
    }
    // One deadline covers the whole wait, so a stream of notices cannot prolong it.
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        std::optional<STransaction> t;
        while (!(t = TakeBuffered())) {
            if (!WaitFor(Fd(), POLLIN, Remaining(deadline, timeoutMs)))
                FailConnection("no reply from " + Where(address_.host, address_.port) + " within " +
                               std::to_string(timeoutMs / 1000) + " s");
            if (!ReadSome())
                FailConnection("the server " + Where(address_.host, address_.port) +
                               " closed the connection");
        }
        if (t->isReply && t->id == id) return std::move(*t);
        // Replies to other requests are kept as well, so they may be awaited in any order. If the
        // reply to 5 comes while 6 is awaited, it is queued here and a later call for 5 finds it
        // in the loop above.
        notices_.push_back(std::move(*t));
    }
}
