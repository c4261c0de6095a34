#include "net/UTransport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <malloc.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>

#include "net/CFlushPacer.h"
#include "net/UNameLookup.h"
#include "support/SError.h"

namespace {

size_t gTotalUnsent = 0;
// Of those, the bytes of queued file ranges: they stay in the file until sent.
size_t gTotalFileQueued = 0;

// Transports with output that the round's flush has not offered yet.
std::vector<UTransport*> gToFlush;

uint64_t gSendCalls = 0;

// At most this many queued buffers go into one sendmsg.
constexpr size_t kMaxIov = 64;

// The first block of a connection's output after a flush (the blocks that follow double). A
// filtered connection's first buffer is at least this and as much as its last flush offered
// (up to kCoalesceLimit), so that under a steady stream it is the size the rounds fill.
constexpr size_t kFirstBuffer = 2 * 1024;

CFlushPacer gPacer;
// Transactions queued since the last round's end.
uint64_t gRoundSends = 0;

// Wakes the loop when held output may go (the round's end then flushes it).
class CPacerWake final : public CTimeoutSource {
public:
    int64_t MillisecondsUntilDue() const override { return gPacer.DueInMilliseconds(); }
    void ProcessDue() override {}
};
CPacerWake gPacerWake;

// Transports whose new output is only notices (see CNoticeScope), and the depth of the scopes.
std::vector<UTransport*> gNoticesToFlush;
int gNoticeDepth = 0;
// Whether the open scope left a notice waiting for the notices' flush, and how many scopes did
// since no notice waited: the notices (logins, leaves) the next notices' flush carries.
bool gScopeHeld = false;
uint64_t gHeldNotices = 0;

class CNoticeWake final : public CTimeoutSource {
public:
    int64_t MillisecondsUntilDue() const override { return gPacer.NoticesDueInMilliseconds(); }
    void ProcessDue() override {}
};
CNoticeWake gNoticeWake;

sockaddr_in ToSockaddr(uint32_t networkOrderAddress, uint16_t port) {
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(port);
    sin.sin_addr.s_addr = networkOrderAddress;
    return sin;
}

size_t CopyText(const std::string& text, void* dest, size_t capacity) {
    size_t n = std::min(text.size(), capacity);
    if (n != 0) std::memcpy(dest, text.data(), n);
    return n;
}

// The machine's own address, for a socket bound to any address.
uint32_t OwnAddress() {
    char host[256] = {};
    uint32_t address = 0;
    if (gethostname(host, sizeof host - 1) == 0 && host[0] != '\0' &&
        UNameLookup::ResolveNow(host, address))
        return address;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) == 0) {
        for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
            if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
            if (i->ifa_flags & IFF_LOOPBACK) continue;
            sockaddr_in sin;
            std::memcpy(&sin, i->ifa_addr, sizeof sin);
            address = sin.sin_addr.s_addr;
            break;
        }
        freeifaddrs(list);
        if (address != 0) return address;
    }
    return htonl(INADDR_LOOPBACK);
}

}  // namespace

CSendFileSource::~CSendFileSource() {
    if (fd_ >= 0) close(fd_);
}

void UTransport::Initialize() {
    // The resolver's library starts with its first lookup; start it here so that a failure
    // shows at start-up rather than at the first tracker round.
    UNameLookup::PendingCount();
}

std::unique_ptr<UTransport> UTransport::New(int kind) {
    if (kind != kStream && kind != kDatagram) Raise(kErrNetwork, kErrUnknownTransport);
    int type = (kind == kStream ? SOCK_STREAM : SOCK_DGRAM) | SOCK_NONBLOCK | SOCK_CLOEXEC;
    int fd = socket(AF_INET, type, 0);
    if (fd < 0) RAISE_SYSTEM();
    int size = kSendBufferSize;
    if (setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size) != 0) {
        int saved = errno;
        close(fd);
        RaiseSystemCode(saved, __FILE__, __LINE__);
    }
    return std::unique_ptr<UTransport>(new UTransport(kind, fd));
}

UTransport::UTransport(int kind, int fd) : kind_(kind), fd_(fd) {
    static const bool hooked = [] {
        UEventLoop::AddRoundEndHook(&UTransport::FlushAll);
        return true;
    }();
    (void)hooked;
}

UTransport::~UTransport() {
    // Bytes sent before the end were offered at once by earlier designs; offer them now, so
    // that a reply sent just before the connection is dropped still goes out when it can.
    if (filter_ && !filterClosed_ && !shutDown_) {
        if (!queue_.empty()) Flush(kFilterFilePiece);
        filterClosed_ = true;
        CloseFilters();
    }
    if (HasOutput() && !shutDown_ && kind_ == kStream)
        Flush(filter_ ? kFilterFilePiece : ~size_t{0});
    UnmarkForFlush();
    CancelLookup();
    if (watched_) UEventLoop::Unwatch(fd_);
    close(fd_);
    gTotalUnsent -= unsent_;
    gTotalFileQueued -= fileQueued_;
    if (handler_ != nullptr) UMessageQueue::RemoveMessages(handler_, context_, this);
}

size_t UTransport::TotalUnsentSize() { return gTotalUnsent; }

size_t UTransport::TotalQueuedInMemory() { return gTotalUnsent - gTotalFileQueued; }

void UTransport::AllowOverLimit(size_t bytes) {
    if (bytes == 0) return;
    answers_.emplace_back(queuedTotal_, bytes);
}

size_t UTransport::AnswersOwed() const {
    const uint64_t taken = BytesTaken();
    size_t owed = 0;
    for (const auto& [end, size] : answers_)
        if (end > taken) owed += static_cast<size_t>(std::min<uint64_t>(size, end - taken));
    return owed;
}

bool UTransport::IsOverSendLimit() const {
    if (sendLimit_ == 0 || unsent_ <= sendLimit_) return false;
    // Answers already taken by the socket are forgotten here, so the list stays short.
    while (!answers_.empty() && answers_.front().first <= BytesTaken()) answers_.pop_front();
    return unsent_ - std::min(unsent_, AnswersOwed()) > sendLimit_;
}

void UTransport::SetMessageHandler(MessageHandler handler, void* context) {
    if (handler == nullptr) Raise(kErrGeneral, kErrMissing);
    if (handler_ != nullptr && (handler_ != handler || context_ != context))
        UMessageQueue::RemoveMessages(handler_, context_, this);
    handler_ = handler;
    context_ = context;
    if (kind_ == kStream && connected_ && GetReceiveSize() > 0) Post(msgDataArrived);
    if (closedReported_ && !closedPosted_) Post(msgConnectionClosed);
}

void UTransport::Post(uint32_t number) {
    if (handler_ == nullptr) return;
    if (number == msgConnectionClosed) closedPosted_ = true;
    UMessageQueue::Post(number, nullptr, 0, kPriorityNetwork, handler_, context_, this);
}

// ---- listening, accepting, connecting ----

int& UTransport::SpareFd() {
    static int spare = -1;
    return spare;
}

void UTransport::Listen(const void* record, size_t size) {
    // One descriptor kept in reserve for refusing connections at the descriptor limit.
    if (SpareFd() < 0) SpareFd() = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    uint16_t family = 0;
    if (record != nullptr && size >= 2) std::memcpy(&family, record, 2);
    if (record == nullptr || size < kNetAddressSize || family != kAddressFamilyInternet)
        Raise(kErrNetwork, kErrHostNotFound);
    SNetAddress address;
    std::memcpy(&address, record, sizeof address);

    if (kind_ == kStream) {
        int on = 1;
        if (setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) RAISE_SYSTEM();
    }
    sockaddr_in sin = ToSockaddr(address.address, address.port);  // 0: any local address
    if (bind(fd_, reinterpret_cast<const sockaddr*>(&sin), sizeof sin) != 0) RAISE_SYSTEM();
    if (kind_ != kStream) return;
    if (listen(fd_, kListenBacklog) != 0) RAISE_SYSTEM();
    listening_ = true;
    Watch();
}

std::unique_ptr<UTransport> UTransport::Accept(SNetAddress* peer) {
    if (!listening_) return nullptr;
    sockaddr_in sin{};
    socklen_t length = sizeof sin;
    int fd = accept4(fd_, reinterpret_cast<sockaddr*>(&sin), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
        acceptStalled_ = errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM;
        // Out of descriptors: a connection left in the backlog would hang, its client waiting
        // for an answer that never comes. The spare descriptor makes room to take each waiting
        // connection and close it at once, so the client hears the server is full.
        if ((errno == EMFILE || errno == ENFILE) && SpareFd() >= 0) {
            for (;;) {
                ::close(SpareFd());
                SpareFd() = -1;
                int refused = accept4(fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
                if (refused >= 0) ::close(refused);
                SpareFd() = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
                if (refused < 0 || SpareFd() < 0) break;
                ++refusedAtLimit_;
            }
        }
        return nullptr;
    }
    acceptStalled_ = false;
    int size = kSendBufferSize;
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    // Every transaction goes out as one buffer, so Nagle's wait gains nothing and would hold
    // each reply after the first of a burst until the client's delayed acknowledgement.
    int noDelay = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof noDelay);
    std::unique_ptr<UTransport> t(new UTransport(kStream, fd));
    t->connected_ = true;
    if (acceptFilter_) {
        std::unique_ptr<CStreamFilter> filter = (*acceptFilter_)();
        if (!filter) return nullptr;  // closes the connection
        t->SetFilter(std::move(filter));
    }
    try {
        t->Watch();
    } catch (const SError&) {
        return nullptr;  // accept failures return none
    }
    // A client speaks first, right after its connect: its hello is usually here already.
    // Decoding it now answers in this round instead of the next one (a handshake then takes
    // one round trip through the loop fewer, which is what a busy server's handshakes wait on).
    if (t->filter_) t->PullFiltered();
    if (peer != nullptr) {
        *peer = SNetAddress{};
        peer->port = ntohs(sin.sin_port);
        peer->address = sin.sin_addr.s_addr;
    }
    return t;
}

void UTransport::Connect(const SNetAddress& address) {
    if (kind_ != kStream) Raise(kErrGeneral, kErrBadState);
    sockaddr_in sin = ToSockaddr(address.address, address.port);
    if (connect(fd_, reinterpret_cast<const sockaddr*>(&sin), sizeof sin) != 0 &&
        errno != EINPROGRESS)
        RAISE_SYSTEM();
    connected_ = true;
    Watch();
}

// ---- event dispatch ----

void UTransport::Watch() {
    interest_ = listening_ ? kEventRead : (kEventRead | kEventPeerClosed);
    if (awaitingWritable_) interest_ |= kEventWrite;
    // Edge-triggered: each arrival is reported once, so bytes the owner leaves unread (a
    // handshake not yet complete) do not make the loop spin.
    UEventLoop::Watch(fd_, interest_, this, true, bulk_);
    watched_ = true;
}

void UTransport::SetBulk() {
    if (bulk_ || listening_) return;
    bulk_ = true;
    // A file's bytes want a deeper socket buffer than chat does: with the control sockets'
    // 64 KiB a download waits a round trip for every 128 KiB. Failure leaves the small one.
    int size = filter_ ? kFilteredSendBufferSize : kBulkSendBufferSize;
    setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    if (!watched_) return;
    // Watched again in the bulk class; adding the socket reports what is already pending
    // (bytes waiting, room to write) once, so no edge is lost in the move.
    UEventLoop::Unwatch(fd_);
    watched_ = false;
    Watch();
}

int UTransport::SendBufferSize() const {
    int size = 0;
    socklen_t length = sizeof size;
    return getsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &size, &length) == 0 ? size : 0;
}

void UTransport::UpdateInterest() {
    if (!watched_) return;
    uint32_t interest = 0;
    if (listening_)
        interest = kEventRead;
    else if (!closedReported_)
        interest = kEventRead | kEventPeerClosed;
    if (awaitingWritable_ && HasOutput() && !shutDown_) interest |= kEventWrite;
    if (interest == interest_) return;
    interest_ = interest;
    UEventLoop::Modify(fd_, interest);
}

void UTransport::HandleEvents(int, uint32_t events) {
    if (listening_) {
        if (events & kEventRead) Post(msgConnectionRequest);
        return;
    }
    if ((events & kEventWrite) && !shutDown_)
        Flush(!bulk_ ? ~size_t{0} : filter_ ? kFilteredTurnBytes : kBulkTurnBytes);
    if ((events & kEventRead) && connected_) {
        if (filter_) {
            // Decoded now, so that a ping is answered and a close seen even while the owner
            // does not read (a download); the owner hears only of bytes for it.
            mayRead_ = true;
            const size_t before = fs_->plainIn.size() - fs_->plainHead;
            PullFiltered();
            if (fs_->plainIn.size() - fs_->plainHead > before) Post(msgDataArrived);
        } else {
            Post(msgDataArrived);
        }
    }
    if (events & (kEventPeerClosed | kEventHangup | kEventError)) {
        ReportClosed();
        if (events & (kEventHangup | kEventError)) {
            // Nothing more can happen on this socket: stop watching it.
            UEventLoop::Unwatch(fd_);
            watched_ = false;
        } else {
            UpdateInterest();  // the peer may still read what we queued
        }
    }
}

void UTransport::ReportClosed() {
    if (closedReported_) return;
    closedReported_ = true;
    connected_ = false;
    Post(msgConnectionClosed);
}

// ---- sending ----

UTransport::CNoticeScope::CNoticeScope() { ++gNoticeDepth; }
UTransport::CNoticeScope::~CNoticeScope() {
    if (--gNoticeDepth == 0 && gScopeHeld) {
        gScopeHeld = false;
        ++gHeldNotices;
    }
}

void UTransport::MarkNotice() {
    if (flushIndex_ != kNotMarked) return;
    gScopeHeld = true;
    if (noticeIndex_ != kNotMarked) return;
    noticeIndex_ = gNoticesToFlush.size();
    gNoticesToFlush.push_back(this);
}

void UTransport::MarkForFlush() {
    if (awaitingWritable_) return;  // the writable event sends it all
    if (gNoticeDepth > 0 && !bulk_) {
        MarkNotice();
        return;
    }
    if (flushIndex_ != kNotMarked) return;
    if (noticeIndex_ != kNotMarked) {
        // Its notices go with this output.
        DropNoticeMark();
    }
    if (bulk_ && watched_) {
        // Sent in the loop's bulk turns, not with the round's output.
        awaitingWritable_ = true;
        UEventLoop::ServeAgain(fd_, kEventWrite);
        return;
    }
    flushIndex_ = gToFlush.size();
    gToFlush.push_back(this);
}

void UTransport::DropNoticeMark() {
    UTransport* last = gNoticesToFlush.back();
    gNoticesToFlush[noticeIndex_] = last;
    last->noticeIndex_ = noticeIndex_;
    gNoticesToFlush.pop_back();
    noticeIndex_ = kNotMarked;
    // No notice waits any more: none of them counts for the next notices' flush.
    if (gNoticesToFlush.empty()) gHeldNotices = 0;
}

void UTransport::UnmarkForFlush() {
    if (noticeIndex_ != kNotMarked) DropNoticeMark();
    if (flushIndex_ == kNotMarked) return;
    UTransport* last = gToFlush.back();
    gToFlush[flushIndex_] = last;
    last->flushIndex_ = flushIndex_;
    gToFlush.pop_back();
    flushIndex_ = kNotMarked;
}

uint64_t UTransport::SendCallCount() { return gSendCalls; }

void UTransport::FlushAll() {
    FlushRound();
    FlushNotices();
}

void UTransport::FlushNotices() {
    if (gNoticesToFlush.empty()) {
        // Held notices that went with other output (or as their connections closed) leave
        // no wake-up behind.
        if (gPacer.HoldingNotices()) {
            gPacer.NoNoticesHeld();
            UEventLoop::RemoveTimeoutSource(&gNoticeWake);
        }
        return;
    }
    if (!gPacer.NoticesDue(gNoticesToFlush.size(), gHeldNotices)) {
        UEventLoop::AddTimeoutSource(&gNoticeWake);
        return;
    }
    const uint64_t notices = gHeldNotices;
    while (!gNoticesToFlush.empty()) {
        UTransport* t = gNoticesToFlush.back();
        t->UnmarkForFlush();
        if (!t->shutDown_) t->Flush();
    }
    gPacer.NoticesFlushed(notices);
    UEventLoop::RemoveTimeoutSource(&gNoticeWake);
}

void UTransport::FlushRound() {
    if (gToFlush.empty()) {
        gRoundSends = 0;
        // A held round whose output left another way (its connections closed) leaves no
        // wake-up behind.
        if (gPacer.Holding()) {
            gPacer.NothingHeld();
            UEventLoop::RemoveTimeoutSource(&gPacerWake);
        }
        return;
    }
    const bool mayFlush = gPacer.RoundEnded(gRoundSends);
    gRoundSends = 0;
    if (!mayFlush) {
        UEventLoop::AddTimeoutSource(&gPacerWake);
        // Notices wait for the pacer; transfers and replies go on (a client waiting for an
        // answer is not kept waiting for the sake of the others' notices).
        for (size_t i = 0; i < gToFlush.size();) {
            UTransport* t = gToFlush[i];
            if (CFlushPacer::HoldsBack(t->bulk_, t->urgent_)) {
                ++i;
                continue;
            }
            t->UnmarkForFlush();  // the last one takes its place
            if (!t->shutDown_) t->Flush();
        }
        return;
    }
    // A flush may end in a post, never in another transport's send: the list changes under
    // the walk only by the flush unmarking the transport it works on.
    while (!gToFlush.empty()) {
        UTransport* t = gToFlush.back();
        t->UnmarkForFlush();
        if (!t->shutDown_) t->Flush();
    }
    gPacer.Flushed();
    UEventLoop::RemoveTimeoutSource(&gPacerWake);
}

CFlushPacer& UTransport::Pacer() { return gPacer; }

void UTransport::CloseOpen() {
    if (OpenLeft() != 0) {
        SQueued item;
        item.sent = openSent_;
        item.appended = std::move(open_);
        queue_.push_back(std::move(item));
    }
    open_ = COutputBuffer();
    openSent_ = 0;
}

void UTransport::Append(std::span<const uint8_t> first, std::span<const uint8_t> second) {
    const size_t length = first.size() + second.size();
    if (!filter_ && length < kCoalesceLimit) {
        // The open block takes it; a full one is queued and the next, twice its size (up to
        // the pool's largest), takes over, so the rounds that a held flush lets pile up cost
        // a few blocks, never a copy of what was queued. Each flush starts small again: one
        // notice to thousands of connections takes thousands of small blocks, not of the
        // size the last rounds needed.
        if (open_.Room() < length) {
            if (OpenLeft() != 0) {
                openGrowth_ =
                    static_cast<uint32_t>(std::min(UOutputPool::kLargest, open_.Capacity() * 2));
                CloseOpen();
            }
            open_ = COutputBuffer(std::min(UOutputPool::kLargest,
                                           std::max<size_t>({length, kFirstBuffer, openGrowth_})));
        }
        open_.Append(first, second);
    } else if (length >= kCoalesceLimit) {
        CloseOpen();
        SQueued item;
        item.bytes.reserve(length);
        item.bytes.insert(item.bytes.end(), first.begin(), first.end());
        item.bytes.insert(item.bytes.end(), second.begin(), second.end());
        queue_.push_back(std::move(item));
    } else if (!queue_.empty() && !queue_.back().file && !queue_.back().appended.HasBlock() &&
               queue_.back().bytes.size() + length <= 4 * kCoalesceLimit) {
        // A filter's input: a small send joins the last buffer when that one is small too, so
        // a pass's many small transactions to one connection become a few large buffers.
        std::vector<uint8_t>& tail = queue_.back().bytes;
        tail.insert(tail.end(), first.begin(), first.end());
        tail.insert(tail.end(), second.begin(), second.end());
    } else {
        SQueued item;
        item.bytes.reserve(std::max<size_t>({length, kFirstBuffer, lastBatch_ + lastBatch_ / 4}));
        item.bytes.insert(item.bytes.end(), first.begin(), first.end());
        item.bytes.insert(item.bytes.end(), second.begin(), second.end());
        queue_.push_back(std::move(item));
    }
    unsent_ += length;
    queuedTotal_ += length;
    gTotalUnsent += length;
    if (gNoticeDepth == 0) ++gRoundSends;
    MarkForFlush();
}

void UTransport::SendBuffer(std::vector<uint8_t> buffer) {
    if (kind_ != kStream || listening_ || shutDown_ || closeWhenSent_ || buffer.empty()) return;
    if (buffer.size() < kCoalesceLimit) {
        Append(buffer, {});
        return;
    }
    const size_t length = buffer.size();
    CloseOpen();
    SQueued item;
    item.bytes = std::move(buffer);
    queue_.push_back(std::move(item));
    unsent_ += length;
    queuedTotal_ += length;
    gTotalUnsent += length;
    MarkForFlush();
}

void UTransport::Send(const void* bytes, size_t length) {
    if (kind_ != kStream || listening_ || shutDown_ || closeWhenSent_ || length == 0) return;
    Append(std::span<const uint8_t>(static_cast<const uint8_t*>(bytes), length), {});
}

void UTransport::Send(std::span<const uint8_t> first, std::span<const uint8_t> second) {
    if (kind_ != kStream || listening_ || shutDown_ || closeWhenSent_) return;
    if (first.empty() && second.empty()) return;
    Append(first, second);
}

size_t UTransport::OfferFile(SQueued& range, size_t budget) {
    size_t total = 0;
    while (range.sent < range.length && total < budget) {
        off_t offset = static_cast<off_t>(range.offset + range.sent);
        const size_t asked = std::min(range.length - range.sent, budget - total);
        ssize_t n = sendfile(fd_, range.file->Fd(), &offset, asked);
        if (n > 0) {
            range.sent += static_cast<size_t>(n);
            total += static_cast<size_t>(n);
            // A short count: the socket filled (the kernel then marks it, so its writable
            // edge comes) or the file ended. Another call now would read the file's next
            // pages only to be refused, so the file's size tells which; only an end of file
            // is worth the call (which gives 0 and fails the range).
            struct stat st {};
            if (static_cast<size_t>(n) < asked && fstat(range.file->Fd(), &st) == 0 &&
                static_cast<uint64_t>(st.st_size) > range.offset + range.sent)
                break;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 &&
            (errno == EAGAIN || errno == EPIPE || errno == ECONNRESET || errno == ENOTCONN))
            break;  // the socket is full, or the peer is gone (reported as closed)
        // 0 bytes: the file ended before the range (it shrank); or it cannot be read.
        sendFailed_ = true;
        break;
    }
    return total;
}

void UTransport::SendFile(std::shared_ptr<CSendFileSource> file, uint64_t offset, size_t length) {
    if (kind_ != kStream || listening_ || shutDown_ || closeWhenSent_ || !file || length == 0)
        return;
    // sendfile() takes no MSG_NOSIGNAL: a peer that reset the connection would raise SIGPIPE
    // and end the program. Nothing here wants that signal, so it is ignored once and for all
    // (a handler someone installed stays).
    static const bool sigpipeIgnored = [] {
        struct sigaction current {};
        if (sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL)
            std::signal(SIGPIPE, SIG_IGN);
        return true;
    }();
    (void)sigpipeIgnored;
    CloseOpen();
    SQueued range;
    range.file = std::move(file);
    range.offset = offset;
    range.length = length;
    queue_.push_back(std::move(range));
    unsent_ += length;
    queuedTotal_ += length;
    gTotalUnsent += length;
    fileQueued_ += length;
    gTotalFileQueued += length;
    MarkForFlush();
}

void UTransport::Flush(size_t fileBudget) {
    if (filter_) {
        FlushFiltered(fileBudget);
        return;
    }
    UnmarkForFlush();
    urgent_ = false;
    lastBatch_ = static_cast<uint32_t>(std::min(unsent_, kCoalesceLimit));
    openGrowth_ = 0;
    while (!queue_.empty() || OpenLeft() != 0) {
        if (!queue_.empty() && queue_.front().file) {
            SQueued& head = queue_.front();
            size_t left = head.Size() - head.sent;
            ++gSendCalls;
            size_t n = OfferFile(head, fileBudget);
            unsent_ -= n;
            gTotalUnsent -= n;
            fileQueued_ -= n;
            gTotalFileQueued -= n;
            fileBudget -= n;
            if (sendFailed_) {
                Abort();
                return;
            }
            // A turn's share sent (a bulk socket that may take more): the next turn goes on,
            // without waiting for an edge that would not come.
            const bool turnDone = fileBudget == 0;
            if (n == left) queue_.pop_front();
            if (turnDone && HasOutput()) UEventLoop::ServeAgain(fd_, kEventWrite);
            if (n < left || turnDone) break;
            continue;
        }
        // The byte buffers up to the next file range, with the open block behind the last of
        // them, in one sendmsg.
        iovec iov[kMaxIov];
        size_t count = 0;
        size_t offered = 0;
        auto it = queue_.begin();
        for (; it != queue_.end() && !it->file && count < kMaxIov; ++it, ++count) {
            iov[count].iov_base = const_cast<uint8_t*>(it->Data()) + it->sent;
            iov[count].iov_len = it->Size() - it->sent;
            offered += iov[count].iov_len;
        }
        if (it == queue_.end() && count < kMaxIov && OpenLeft() != 0) {
            iov[count].iov_base = const_cast<uint8_t*>(open_.Data()) + openSent_;
            iov[count].iov_len = OpenLeft();
            offered += iov[count].iov_len;
            ++count;
        }
        msghdr msg{};
        msg.msg_iov = iov;
        msg.msg_iovlen = count;
        ++gSendCalls;
        ssize_t n = ::sendmsg(fd_, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        size_t taken = n > 0 ? static_cast<size_t>(n) : 0;
        unsent_ -= taken;
        gTotalUnsent -= taken;
        for (size_t left = taken; left > 0;) {
            if (queue_.empty()) {
                openSent_ += left;
                break;
            }
            SQueued& first = queue_.front();
            size_t rest = first.Size() - first.sent;
            if (left < rest) {
                first.sent += left;
                break;
            }
            left -= rest;
            queue_.pop_front();
        }
        // Full (EAGAIN), not yet connected, or failed: the rest waits for the writable event.
        // The open block stays open: what comes meanwhile fills it up first.
        if (taken < offered) break;
    }
    // All of the open block went: its block goes back to the pool for the next sends.
    if (open_.HasBlock() && OpenLeft() == 0) {
        open_ = COutputBuffer();
        openSent_ = 0;
    }
    awaitingWritable_ = HasOutput();
    AfterFlush();
}

void UTransport::AfterFlush() {
    if (!HasOutput()) answers_.clear();
    if (!HasOutput() && closeWhenSent_ && (!filter_ || filterClosed_)) {
        Shutdown();
    } else if (notifyWhenSent_ && IsSendQueueShort()) {
        notifyWhenSent_ = false;
        Post(msgDataSent);
    }
    UpdateInterest();
}

void UTransport::NotifyWhenSent() {
    notifyWhenSent_ = true;
    if (IsSendQueueShort()) {
        notifyWhenSent_ = false;
        Post(msgDataSent);
    }
}

void UTransport::Shutdown() {
    if (!shutDown_) shutdown(fd_, SHUT_RDWR);
    shutDown_ = true;
    connected_ = false;
    // The hang-up that follows is reported once as msgConnectionClosed.
}

void UTransport::Abort() {
    if (kind_ == kStream && !listening_ && !shutDown_ && !sendFailed_) {
        if (filter_ && !filterClosed_) {
            if (!queue_.empty()) Flush(kFilterFilePiece);
            filterClosed_ = true;
            CloseFilters();
        }
        if (HasOutput() && !sendFailed_) Flush(filter_ ? kFilterFilePiece : ~size_t{0});
    }
    UnmarkForFlush();
    CancelLookup();
    outputDropped_ += unsent_ - WireBytes();
    gTotalUnsent -= unsent_;
    unsent_ = 0;
    gTotalFileQueued -= fileQueued_;
    fileQueued_ = 0;
    queue_.clear();
    open_ = COutputBuffer();
    openSent_ = 0;
    if (fs_) {
        fs_->wire.clear();
        fs_->wireBytes = 0;
    }
    awaitingWritable_ = false;
    closeWhenSent_ = false;
    notifyWhenSent_ = false;
    if (kind_ == kStream && !listening_) Shutdown();
    UpdateInterest();
}

void UTransport::CloseWhenSent() {
    if (!HasOutput()) {
        Abort();
        return;
    }
    closeWhenSent_ = true;
}

// ---- receiving ----

size_t UTransport::GetReceiveSize() const {
    if (filter_) {
        // Reading through the filter changes state the caller cannot see: the transport
        // itself is never const (New and Accept make it), only this view of it.
        const_cast<UTransport*>(this)->PullFiltered();
        return fs_->plainIn.size() - fs_->plainHead;
    }
    // Unfiltered, plainIn holds only what was put back (Unread).
    const size_t putBack = fs_ ? fs_->plainIn.size() - fs_->plainHead : 0;
    int n = 0;
    if (ioctl(fd_, FIONREAD, &n) != 0 || n < 0) return putBack;
    return putBack + static_cast<size_t>(n);
}

void UTransport::Unread(std::span<const uint8_t> bytes) {
    if (kind_ != kStream || listening_ || bytes.empty()) return;
    if (!fs_) fs_ = std::make_unique<SFilterState>();
    fs_->plainIn.insert(fs_->plainIn.begin() + static_cast<std::ptrdiff_t>(fs_->plainHead),
                        bytes.begin(), bytes.end());
}

size_t UTransport::Receive(void* dest, size_t capacity) {
    if (dest == nullptr || capacity == 0) return 0;
    if (filter_ || (fs_ && fs_->plainHead < fs_->plainIn.size())) {
        if (filter_) PullFiltered();
        const size_t n = std::min(capacity, fs_->plainIn.size() - fs_->plainHead);
        if (n == 0) return 0;
        std::memcpy(dest, fs_->plainIn.data() + fs_->plainHead, n);
        fs_->plainHead += n;
        if (fs_->plainHead == fs_->plainIn.size()) {
            fs_->plainIn.clear();
            fs_->plainHead = 0;
        }
        return n;
    }
    ssize_t n;
    do {
        n = recv(fd_, dest, capacity, MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    return n > 0 ? static_cast<size_t>(n) : 0;
}

std::vector<uint8_t> UTransport::ReceiveAll() {
    size_t size = GetReceiveSize();
    if (size == 0) return {};
    std::vector<uint8_t> buffer(size);
    size_t n = Receive(buffer.data(), buffer.size());
    buffer.resize(n);
    return buffer;
}

// ---- addresses ----

size_t UTransport::GetRemoteAddress(void* text, size_t capacity) const {
    return CopyText(GetRemoteAddress(), text, capacity);
}

std::string UTransport::GetRemoteAddress() const {
    if (remoteOverride_ != 0) return UNetAddress::FormatAddress(remoteOverride_);
    sockaddr_in sin{};
    socklen_t length = sizeof sin;
    if (getpeername(fd_, reinterpret_cast<sockaddr*>(&sin), &length) != 0) RAISE_SYSTEM();
    return UNetAddress::FormatAddress(sin.sin_addr.s_addr);
}

size_t UTransport::GetLocalAddress(void* text, size_t capacity) const {
    return CopyText(GetLocalAddress(), text, capacity);
}

std::string UTransport::GetLocalAddress() const {
    sockaddr_in sin{};
    socklen_t length = sizeof sin;
    if (getsockname(fd_, reinterpret_cast<sockaddr*>(&sin), &length) != 0) RAISE_SYSTEM();
    uint32_t address = sin.sin_addr.s_addr;
    if (address == htonl(INADDR_ANY)) address = OwnAddress();
    return UNetAddress::FormatAddress(address);
}

uint16_t UTransport::GetLocalPort() const {
    sockaddr_in sin{};
    socklen_t length = sizeof sin;
    if (getsockname(fd_, reinterpret_cast<sockaddr*>(&sin), &length) != 0) return 0;
    return ntohs(sin.sin_port);
}

// ---- filters ----

void UTransport::SetFilter(std::unique_ptr<CStreamFilter> filter,
                           std::span<const uint8_t> alreadyRead) {
    if (!filter || (fs_ && fs_->inner) || listening_ || kind_ != kStream)
        Raise(kErrGeneral, kErrBadState);
    for (const SQueued& q : queue_)
        if (q.file) Raise(kErrGeneral, kErrBadState);
    if (!fs_) fs_ = std::make_unique<SFilterState>();
    if (filter_) {
        // A second filter goes above the first (a WebSocket inside a secure session): what
        // is queued already is the first filter's to encode, as it would have been.
        size_t noFile = 0;
        EncodeQueued(noFile);
        fs_->inner = std::move(filter);
        fs_->inner->transport_ = this;
        InnerCall([&] { fs_->inner->Attached(); });
        bool more = true;
        if (!alreadyRead.empty())
            InnerCall([&] { more = fs_->inner->Decode(alreadyRead, fs_->plainIn); });
        if (!more) EndStream();
        return;
    }
    // A filtered download makes and frees an encoded buffer of a file piece's size (and
    // more) for every piece. The C library would map and unmap blocks that large, or hand the
    // top of its heap back, each time: page faults that cost a TLS download a tenth of its
    // CPU. Blocks up to 4 MiB come from the heap, and it keeps 64 MiB before trimming.
    static const bool heapTuned = [] {
        mallopt(M_MMAP_THRESHOLD, 4 * 1024 * 1024);
        mallopt(M_TRIM_THRESHOLD, 64 * 1024 * 1024);
        return true;
    }();
    (void)heapTuned;
    filter_ = std::move(filter);
    filter_->transport_ = this;
    // What was queued before the filter is wire output already: it goes out first, as it is.
    CloseOpen();
    for (SQueued& q : queue_) {
        fs_->wireBytes += q.Size() - q.sent;
        fs_->wire.push_back(std::move(q));
    }
    queue_.clear();
    mayRead_ = true;  // the previous reader may have left bytes in the socket
    filter_->Attached();
    if (!alreadyRead.empty() && !filter_->Decode(alreadyRead, fs_->plainIn)) EndStream();
}

void CStreamFilter::Queue(std::vector<uint8_t> bytes) {
    if (transport_ != nullptr) transport_->QueueFrom(this, std::move(bytes));
}

void UTransport::QueueFrom(const CStreamFilter* from, std::vector<uint8_t> bytes) {
    if (!fs_ || !fs_->inner || from != fs_->inner.get()) {
        QueueWire(std::move(bytes));
        return;
    }
    // The upper filter's output is the lower one's input: gathered while the upper one works,
    // so that each of its calls is one encoding below.
    fs_->innerOut.push_back(std::move(bytes));
    if (fs_->innerDepth == 0) FlushInner();
}

void UTransport::FlushInner() {
    if (!filter_ || fs_->innerOut.empty()) return;
    std::vector<std::vector<uint8_t>> out = std::move(fs_->innerOut);
    fs_->innerOut.clear();
    filter_->Encode(out);
}

void UTransport::CloseFilters() {
    if (fs_->inner) InnerCall([&] { fs_->inner->Close(); });
    filter_->Close();
}

bool UTransport::DecodeFiltered(std::span<const uint8_t> wire) {
    if (!fs_->inner) return filter_->Decode(wire, fs_->plainIn);
    fs_->middle.clear();
    const bool more = filter_->Decode(wire, fs_->middle);
    bool innerMore = true;
    if (!fs_->middle.empty())
        InnerCall([&] { innerMore = fs_->inner->Decode(fs_->middle, fs_->plainIn); });
    return more && innerMore;
}

void UTransport::QueueWire(std::vector<uint8_t> bytes) {
    if (shutDown_ || bytes.empty() || !fs_) return;
    const size_t length = bytes.size();
    SQueued item;
    item.bytes = std::move(bytes);
    fs_->wire.push_back(std::move(item));
    fs_->wireBytes += length;
    unsent_ += length;
    queuedTotal_ += length;
    wireQueued_ += length;
    gTotalUnsent += length;
    MarkForFlush();
}

void UTransport::EndStream() {
    if (streamEnded_) return;
    streamEnded_ = true;
    filterClosed_ = true;  // the filter said its last words itself
    CloseOpen();
    for (const SQueued& q : queue_) {
        const size_t left = q.Size() - q.sent;
        unsent_ -= left;
        outputDropped_ += left;
        gTotalUnsent -= left;
        if (q.file) {
            fileQueued_ -= left;
            gTotalFileQueued -= left;
        }
    }
    queue_.clear();
    closeWhenSent_ = true;
    ReportClosed();
    if (!fs_ || fs_->wire.empty())
        Shutdown();
    else
        MarkForFlush();
    UpdateInterest();
}

void UTransport::PullFiltered() {
    // One scratch buffer for every filtered read: Decode copies what it keeps.
    static uint8_t scratch[64 * 1024];
    while (mayRead_ && !streamEnded_ && !shutDown_ &&
           fs_->plainIn.size() - fs_->plainHead < kFilterReadAhead) {
        ssize_t n = recv(fd_, scratch, sizeof scratch, MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // Empty (the next arrival is an edge), the peer's end or a failure (both reported
            // by the socket's events).
            mayRead_ = false;
            break;
        }
        if (fs_->plainHead != 0 && fs_->plainHead == fs_->plainIn.size()) {
            fs_->plainIn.clear();
            fs_->plainHead = 0;
        }
        if (!DecodeFiltered(std::span<const uint8_t>(scratch, static_cast<size_t>(n)))) {
            EndStream();
            break;
        }
        // A short read emptied the socket; what comes later is a new edge.
        if (static_cast<size_t>(n) < sizeof scratch) mayRead_ = false;
    }
}

void UTransport::EncodeBatch(std::vector<std::vector<uint8_t>>& batch) {
    if (fs_->inner)
        InnerCall([&] { fs_->inner->Encode(batch); });
    else
        filter_->Encode(batch);
    batch.clear();
}

void UTransport::EncodeQueued(size_t& fileBudget) {
    std::vector<std::vector<uint8_t>> batch;
    while (!queue_.empty()) {
        SQueued& head = queue_.front();
        if (!head.file) {
            if (head.appended.HasBlock()) {
                head.bytes.assign(head.appended.Data(), head.appended.Data() + head.Size());
                head.appended = COutputBuffer();
            }
            if (head.sent != 0)
                head.bytes.erase(head.bytes.begin(),
                                 head.bytes.begin() + static_cast<std::ptrdiff_t>(head.sent));
            unsent_ -= head.bytes.size();
            gTotalUnsent -= head.bytes.size();
            batch.push_back(std::move(head.bytes));
            queue_.pop_front();
            continue;
        }
        // A file range: its bytes in order after the buffers before it, a piece at a time,
        // and only while the encoded bytes waiting for the socket are few.
        if (!batch.empty()) EncodeBatch(batch);
        if (fileBudget == 0 || fs_->wireBytes >= (bulk_ ? kFilteredAhead : kFilterReadAhead)) break;
        const size_t piece = std::min({head.length - head.sent, kFilterFilePiece, fileBudget});
        // A buffer of an earlier piece: the one the filter gave back (a TLS filter encodes
        // from it and leaves it), or one the socket has sent (a WebSocket filter moves it on,
        // see FlushFiltered): no allocation, no zero-filling and no fresh pages per piece.
        static std::vector<uint8_t> spare;
        std::vector<uint8_t> bytes = std::move(spare);
        if (bytes.capacity() < piece && !fs_->spare.empty()) {
            bytes = std::move(fs_->spare.back());
            fs_->spare.pop_back();
        }
        bytes.resize(piece);
        size_t got = 0;
        while (got < piece) {
            ssize_t n = pread(head.file->Fd(), bytes.data() + got, piece - got,
                              static_cast<off_t>(head.offset + head.sent + got));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            got += static_cast<size_t>(n);
        }
        if (got < piece) {
            sendFailed_ = true;  // the file ended before the range (it shrank), or failed
            return;
        }
        head.sent += piece;
        fileBudget -= piece;
        unsent_ -= piece;
        gTotalUnsent -= piece;
        fileQueued_ -= piece;
        gTotalFileQueued -= piece;
        if (head.sent == head.length) queue_.pop_front();
        batch.push_back(std::move(bytes));
        if (fs_->inner)
            InnerCall([&] { fs_->inner->Encode(batch); });
        else
            filter_->Encode(batch);
        if (batch.size() == 1 && batch.front().capacity() >= kFilterFilePiece)
            spare = std::move(batch.front());
        batch.clear();
    }
    if (!batch.empty()) EncodeBatch(batch);
}

void UTransport::FlushFiltered(size_t fileBudget) {
    UnmarkForFlush();
    urgent_ = false;
    lastBatch_ = static_cast<uint32_t>(std::min(unsent_, kCoalesceLimit));
    for (;;) {
        EncodeQueued(fileBudget);
        if (sendFailed_) {
            Abort();
            return;
        }
        if (queue_.empty() && closeWhenSent_ && !filterClosed_) {
            filterClosed_ = true;
            CloseFilters();
        }
        if (fs_->wire.empty()) break;
        iovec iov[kMaxIov];
        size_t count = 0;
        size_t offered = 0;
        for (auto it = fs_->wire.begin(); it != fs_->wire.end() && count < kMaxIov; ++it, ++count) {
            iov[count].iov_base = const_cast<uint8_t*>(it->Data()) + it->sent;
            iov[count].iov_len = it->Size() - it->sent;
            offered += iov[count].iov_len;
        }
        msghdr msg{};
        msg.msg_iov = iov;
        msg.msg_iovlen = count;
        ++gSendCalls;
        ssize_t n = ::sendmsg(fd_, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        size_t taken = n > 0 ? static_cast<size_t>(n) : 0;
        unsent_ -= taken;
        gTotalUnsent -= taken;
        fs_->wireBytes -= taken;
        for (size_t left = taken; left > 0;) {
            SQueued& first = fs_->wire.front();
            size_t rest = first.Size() - first.sent;
            if (left < rest) {
                first.sent += left;
                break;
            }
            left -= rest;
            // A file piece's buffer is kept for the next piece.
            if (first.bytes.capacity() == kFilterFilePiece &&
                fs_->spare.size() < (bulk_ ? kBulkSpareBuffers : kSpareBuffers))
                fs_->spare.push_back(std::move(first.bytes));
            fs_->wire.pop_front();
        }
        if (taken < offered) break;  // full: the rest waits for the writable event
        if (fileBudget == 0 && !queue_.empty()) {
            UEventLoop::ServeAgain(fd_, kEventWrite);  // the turn's share went out
            break;
        }
    }
    // What the filter queued while encoding went out with this flush (or waits for the
    // writable event): no second flush of the round for it.
    UnmarkForFlush();
    awaitingWritable_ = HasOutput();
    AfterFlush();
}

// ---- datagrams ----

void UTransport::SendDatagramTo(uint32_t address, uint16_t port, const void* bytes, size_t length) {
    sockaddr_in sin = ToSockaddr(address, port);
    // A refused datagram is lost without an error.
    sendto(fd_, bytes, length, MSG_NOSIGNAL | MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&sin),
           sizeof sin);
}

void UTransport::SendDatagram(const void* record, size_t size, const void* bytes, size_t length) {
    SResolvedTarget target = UNetAddress::Parse(record, size);
    if (kind_ != kDatagram) Raise(kErrGeneral, kErrBadState);
    if (!target.isName) {
        SendDatagramTo(target.address, target.port, bytes, length);
        return;
    }
    if (lookupId_ != 0) {
        uint32_t address = 0;
        if (UNameLookup::ResolveNow(target.host, address))
            SendDatagramTo(address, target.port, bytes, length);
        return;
    }
    const auto* p = static_cast<const uint8_t*>(bytes);
    std::vector<uint8_t> copy(p, p + length);
    uint16_t port = target.port;
    // Marked pending before the start: a lookup answered at once calls back inside Start.
    lookupId_ = ~uint64_t{0};
    uint64_t id = UNameLookup::Start(
        target.host, [this, copy = std::move(copy), port](bool found, uint32_t address) {
            lookupId_ = 0;
            if (found) SendDatagramTo(address, port, copy.data(), copy.size());
        });
    if (lookupId_ != 0) lookupId_ = id;
}

void UTransport::CancelLookup() {
    if (lookupId_ == 0) return;
    UNameLookup::Cancel(lookupId_);
    lookupId_ = 0;
}
