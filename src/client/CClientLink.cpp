/*
 * Carries bytes between the client and a server over one TCP connection, plain or through TLS.
 * Outgoing data goes through Encode into out_ and leaves with Flush; incoming data is taken in by
 * Fill, decrypted if need be into plain_, and handed out by ReadSome. outHead_ and head_ mark how
 * far each buffer has been used. The socket does not block, so waiting is done with poll, and
 * failures are thrown through FailConnection.
 */
#include "client/CClientLink.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "client/CClientError.h"
#include "client/CControlConnection.h"
#include "net/CTlsContext.h"
#include "net/CTlsSession.h"

namespace {

using Clock = std::chrono::steady_clock;

// True also when poll reports an error or a hang-up; the send or recv that follows then finds out
// what happened.
bool WaitFor(int fd, short events, int timeoutMs) {
    pollfd p{fd, events, 0};
    for (;;) {
        int n = ::poll(&p, 1, timeoutMs);
        if (n < 0 && errno == EINTR) continue;
        return n > 0;
    }
}

// A passed deadline gives 0, an immediate poll. A negative number would make poll wait without
// limit.
int Left(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

}  // namespace

CClientLink::CClientLink() = default;

CClientLink::~CClientLink() { Close(); }

// Can be called repeatedly, since fd_ becomes -1. Both buffers are emptied so that bytes of an old
// connection cannot leak into the next one.
void CClientLink::Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    session_.reset();
    out_.clear();
    outHead_ = 0;
    plain_.clear();
    head_ = 0;
}

void CClientLink::Open(const std::string& host, uint16_t port,
                       const std::shared_ptr<CTlsContext>& tls, int timeoutMs, uint32_t source) {
    Close();
    where_ = host + ":" + std::to_string(port);
    const int fd = ConnectTcp(host, port, timeoutMs, source);
    // From here Close owns the socket, so when the handshake below throws, the destructor or the
    // next Open still releases it.
    fd_ = fd;
    // Every wait is poll's, so the socket never blocks a call.
    ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
    if (!tls) return;
    session_ = tls->NewClientSession(host);
    if (!session_) FailConnection("cannot set up TLS for " + where_);
    // One deadline covers all waits of the handshake, so a server that answers in small pieces
    // cannot stretch it. The time spent on the TCP connect is not counted in it.
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!session_->IsEstablished()) {
        if (session_->HasFailed()) FailTls("");
        // What the session has to say is sent before waiting for input; otherwise both sides could
        // sit waiting for each other.
        std::vector<uint8_t> wire = session_->TakeWire();
        out_.insert(out_.end(), wire.begin(), wire.end());
        while (!Flush())
            if (!WaitFor(fd_, POLLOUT, Left(deadline)))
                FailConnection("no TLS handshake with " + where_ + " within " +
                               std::to_string(timeoutMs / 1000) + " s");
        if (session_->IsEstablished() || session_->HasFailed()) continue;
        if (!WaitFor(fd_, POLLIN, Left(deadline)))
            FailConnection("no TLS handshake with " + where_ + " within " +
                           std::to_string(timeoutMs / 1000) + " s");
        if (!Fill()) {
            if (session_->HasFailed()) FailTls("");
            FailConnection(where_ +
                           " closed the connection during the TLS handshake (not a secure "
                           "port?)");
        }
    }
    // The client's last handshake message, and what was written meanwhile.
    std::vector<uint8_t> wire = session_->TakeWire();
    // These bytes are only queued here. They go out with the next Flush, ahead of any data encoded
    // later.
    out_.insert(out_.end(), wire.begin(), wire.end());
}

std::string CClientLink::SecurityText() const {
    return session_ ? session_->Version() + " " + session_->Cipher() : std::string();
}

// Does not return, since FailConnection throws. The alert gets a single attempt that does not
// wait, because the connection is being given up anyway.
void CClientLink::FailTls(const std::string& what) {
    // The alert that tells the server why, if the socket takes it now.
    if (session_ && session_->HasWire() && fd_ >= 0) {
        std::vector<uint8_t> alert = session_->TakeWire();
        (void)::send(fd_, alert.data(), alert.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    }
    std::string reason = session_ ? session_->Failure() : "TLS failed";
    const std::string prefix = "TLS failed ";
    // The message names the server itself, so a failure text "TLS failed xyz" is cut to "xyz" to
    // avoid saying it twice.
    if (reason.compare(0, prefix.size(), prefix) == 0) reason = reason.substr(prefix.size());
    FailConnection("TLS with " + where_ + " failed" + (what.empty() ? "" : " " + what) + " " +
                   reason);
}

void CClientLink::Encode(const uint8_t* data, size_t count) {
    if (count == 0) return;
    if (!session_) {
        out_.insert(out_.end(), data, data + count);
        return;
    }
    session_->Write({data, count});
    if (session_->HasFailed()) FailTls("");
    std::vector<uint8_t> wire = session_->TakeWire();
    // With everything already sent, the new bytes simply take over the buffer; otherwise they must
    // go behind the unsent ones, since TLS records have to arrive in order.
    if (out_.size() == outHead_) {
        out_ = std::move(wire);
        outHead_ = 0;
    } else {
        out_.insert(out_.end(), wire.begin(), wire.end());
    }
}

bool CClientLink::Flush() {
    if (fd_ < 0) FailConnection("not connected");
    while (outHead_ < out_.size()) {
        // MSG_NOSIGNAL makes a broken connection an error return rather than a SIGPIPE that would
        // end the program.
        ssize_t n = ::send(fd_, out_.data() + outHead_, out_.size() - outHead_, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        // False means the socket is full for now and the rest stays queued. If 60 of 100 bytes
        // were taken, outHead_ is 60 and the next call offers the other 40; callers wait for
        // POLLOUT in between.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
        if (n <= 0)
            FailConnection("the connection to " + where_ +
                           " broke while sending: " + std::strerror(errno));
        outHead_ += static_cast<size_t>(n);
    }
    out_.clear();
    outHead_ = 0;
    return true;
}

void CClientLink::SendAll(const uint8_t* data, size_t count, int timeoutMs) {
    Encode(data, count);
    // The timeout applies to each wait rather than the whole transfer, so a slow but steady send
    // may take longer in total.
    while (!Flush())
        if (!WaitFor(fd_, POLLOUT, timeoutMs))
            FailConnection("the connection to " + where_ + " took nothing for " +
                           std::to_string(timeoutMs / 1000) + " s");
}

// Takes in one recv's worth at most. True means the connection is still usable, even if nothing
// came; false means the server has ended it.
bool CClientLink::Fill() {
    uint8_t buffer[65536];
    for (;;) {
        ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
        if (n < 0)
            FailConnection("the connection to " + where_ + " broke: " + std::strerror(errno));
        if (n == 0) return false;
        // The buffer is restarted only when all of it was handed out; unread bytes stay and new
        // ones go behind them.
        if (head_ == plain_.size()) {
            plain_.clear();
            head_ = 0;
        }
        if (!session_) {
            plain_.insert(plain_.end(), buffer, buffer + n);
            return true;
        }
        session_->Feed({buffer, static_cast<size_t>(n)}, plain_);
        if (session_->HasFailed()) FailTls("");
        // An answer of TLS's own (a key update) goes out with the next send.
        if (session_->HasWire()) {
            std::vector<uint8_t> wire = session_->TakeWire();
            out_.insert(out_.end(), wire.begin(), wire.end());
            Flush();
        }
        // After a TLS close, data that came with it must still be delivered, so the end is
        // reported only when none is left.
        return !session_->PeerClosed() || HasBuffered();
    }
}

// Returns the number of bytes copied, 0 at the end of the connection, or -1 when nothing is
// readable yet and the caller should wait and try again.
long CClientLink::ReadSome(uint8_t* dest, size_t capacity) {
    if (fd_ < 0) FailConnection("not connected");
    if (!HasBuffered()) {
        const size_t before = plain_.size();
        if (!Fill()) return HasBuffered() ? ReadSome(dest, capacity) : 0;
        // Bytes may have arrived without yielding data, as with part of a TLS record; that is -1
        // and not the end, unless the peer has closed.
        if (plain_.size() == before && !HasBuffered()) {
            if (session_ && session_->PeerClosed()) return 0;
            return -1;
        }
    }
    // With 100 bytes unread and room for 64, this call gives 64 and the next one the remaining 36
    // without touching the socket.
    const size_t n = std::min(capacity, plain_.size() - head_);
    std::memcpy(dest, plain_.data() + head_, n);
    head_ += n;
    if (head_ == plain_.size()) {
        plain_.clear();
        head_ = 0;
    }
    return static_cast<long>(n);
}
