// UTransport: a TCP or UDP endpoint that never blocks.
//
// A stream transport listens and accepts (or connects, for tests and tools), sends through a
// queue that absorbs whatever the socket cannot take at once, and reads what has arrived. A
// datagram transport sends datagrams to a numeric address or to a host name (resolving the
// name first). Socket events reach the owner as messages posted with priority 0 to the handler
// set with SetMessageHandler (none are posted before one is set), the transport as object:
//   msgDataArrived (100)       new bytes arrived on a connected stream (reported once per
//                              arrival; the owner reads what it wants);
//   msgDataSent (102)          after NotifyWhenSent, the send queue holds at most one buffer;
//   msgConnectionClosed (103)  the peer closed or reset the connection (IsConnected is
//                              already no); also once after Abort or a finished CloseWhenSent;
//   msgConnectionRequest (104) a listening socket has connections to accept.
// The dispatcher only posts and flushes queued output; owners run from the message queue,
// never from inside a send or receive call.
//
// Ownership: New and Accept return the transport; destroying it (Dispose) closes the socket,
// cancels a pending name lookup, frees the send queue and removes the messages still queued
// for its handler about it. A buffer handed to SendBuffer belongs to the transport. The
// handler's context is not owned.
//
// IPv4 only; every socket is non-blocking with a 65536-byte send buffer (a bulk one's is
// larger, see SetBulk); sends never raise SIGPIPE.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "net/CLazyDeque.h"
#include "net/CStreamFilter.h"
#include "net/SNetAddress.h"
#include "net/UOutputPool.h"
#include "platform/UEventLoop.h"
#include "support/UMessageQueue.h"

// A file whose bytes a transport sends straight from the page cache (sendfile): the
// descriptor is shared by the queued ranges that name it and closed with the last of them, so
// the sender may close its own copy as soon as the last range is queued.
class CSendFileSource {
public:
    // Takes ownership of the descriptor.
    explicit CSendFileSource(int fd) : fd_(fd) {}
    ~CSendFileSource();
    CSendFileSource(const CSendFileSource&) = delete;
    CSendFileSource& operator=(const CSendFileSource&) = delete;
    int Fd() const { return fd_; }

private:
    int fd_;
};

class CFlushPacer;

class UTransport final : private CEventWatcher {
public:
    enum : int { kStream = 1, kDatagram = 2 };
    static constexpr int kSendBufferSize = 65536;
    // Connections the kernel may hold for the next accept. A short queue makes a burst of
    // connects lose their SYNs and retry after 1, 3 and 7 s; the pass takes every waiting
    // connection at once, so a deep queue costs nothing.
    static constexpr int kListenBacklog = 512;

    // Once at start-up: readies the name resolver's library. Failure raises the system error.
    static void Initialize();

    // A new socket of the kind (kStream or kDatagram; any other raises kErrUnknownTransport). A
    // socket failure raises the system error.
    static std::unique_ptr<UTransport> New(int kind);
    ~UTransport();
    static void Dispose(std::unique_ptr<UTransport>& transport) { transport.reset(); }
    UTransport(const UTransport&) = delete;
    UTransport& operator=(const UTransport&) = delete;

    // Where events are posted. A null handler raises kErrMissing. On a connected stream with bytes
    // already waiting, msgDataArrived is posted at once (and msgConnectionClosed when the
    // peer closed before), so nothing that happened before is lost.
    void SetMessageHandler(MessageHandler handler, void* context);

    // Binds to the record's address (0, as SNetAddress::Make(port) makes it: any local
    // address, 0.0.0.0) at the record's port; a stream then listens with a backlog of
    // kListenBacklog. A record of fewer than 12 bytes or a family other than 2 raises
    // kErrHostNotFound; system failures raise the system error (an address in use:
    // kErrAddressInUse).
    void Listen(const void* record, size_t size);
    void Listen(const SNetAddress& address) { Listen(&address, sizeof address); }

    // Takes one waiting connection, or returns none when nothing waits (or on failure). The
    // new transport is connected, has no handler yet and gets the same events. The peer's
    // address goes to *peer when given.
    std::unique_ptr<UTransport> Accept(SNetAddress* peer = nullptr);
    // True when the last Accept failed for want of descriptors or memory: connections still
    // wait, and the owner must call Accept again once it has closed something.
    bool IsAcceptStalled() const { return acceptStalled_; }
    // Connections taken and closed at once because no descriptor was left for them (a listener
    // keeps one spare descriptor for that, so that no client waits in the backlog unanswered).
    uint64_t RefusedAtLimit() const { return refusedAtLimit_; }

    // Connects a stream to address (tests and tools; the server makes no outgoing
    // connections). Completes in the background; bytes sent meanwhile wait in the queue. A
    // refused connection shows up as msgConnectionClosed. Immediate failures raise.
    void Connect(const SNetAddress& address);

    // Makes this a bulk connection (a file transfer's): its socket's events are served after
    // every other connection's in each round of the loop, a few at a time (see
    // UEventLoop::Watch), so chat stays quick while many transfers keep their sockets full.
    // Its output goes out only in those turns, at most kBulkTurnBytes of file ranges per turn
    // (on loopback one sendfile into a peer's large receive buffer could otherwise run for
    // milliseconds); a turn that stops at the cap asks the loop for the next one.
    // A bulk socket's send buffer is kBulkSendBufferSize (the kernel doubles it to 512 KiB),
    // and a turn fills about that much.
    // A filtered bulk connection (a download over a WebSocket or TLS, whose file bytes are
    // read into memory and encoded) sends in fewer, larger writes: kFilteredTurnBytes a turn,
    // up to kFilteredAhead encoded bytes in one sendmsg, into a send buffer of
    // kFilteredSendBufferSize (1 MiB in the kernel). With a piece per sendmsg, a loopback
    // reader that keeps up is woken for every few segments, and those wake-ups cost the
    // sender's core more than the bytes (a WebSocket download ran at 0.3 s of CPU a GiB
    // instead of 0.19).
    void SetBulk();
    static constexpr int kBulkSendBufferSize = 256 * 1024;
    static constexpr size_t kBulkTurnBytes = 512 * 1024;
    static constexpr int kFilteredSendBufferSize = 512 * 1024;
    static constexpr size_t kFilteredTurnBytes = 1024 * 1024;
    static constexpr size_t kFilteredAhead = 1024 * 1024;

    // The socket's send buffer as the kernel reports it (twice what was asked for, capped by
    // net.core.wmem_max); 0 on failure.
    int SendBufferSize() const;

    bool IsConnected() const { return connected_; }
    bool IsListening() const { return listening_; }
    int Kind() const { return kind_; }

    // The peer's address as "%d.%d.%d.%d" (cut to capacity; returns the length written);
    // failure raises the system error.
    size_t GetRemoteAddress(void* text, size_t capacity) const;
    std::string GetRemoteAddress() const;
    // The local address as "%d.%d.%d.%d". For a socket bound to any address: the first IPv4
    // address of the host's name, else the first non-loopback interface address, else
    // 127.0.0.1.
    size_t GetLocalAddress(void* text, size_t capacity) const;
    std::string GetLocalAddress() const;
    // The bound port (host order), 0 when not bound (tests listen on port 0).
    uint16_t GetLocalPort() const;

    // A send buffer of size bytes for the caller to fill and hand over with SendBuffer.
    static std::vector<uint8_t> NewBuffer(size_t size) { return std::vector<uint8_t>(size); }

    // Output is coalesced: a send appends to the connection's output queue and nothing goes to
    // the socket yet. Once per round of the event loop (after the messages of the round are
    // delivered, see FlushAll), every transport with new output offers all of it in one
    // system call (sendmsg of the queued buffers; sendfile for a file range); what the socket
    // does not take stays queued, and only then is the writable event watched, until the
    // queue is empty. So the many transactions that one pass sends to one connection cost one
    // system call, and the bytes still go out in the order of the calls. Small sends are
    // copied one after the other into blocks of the output pool (UOutputPool: a block sent is
    // the next one filled, while still in the cache); large ones (kCoalesceLimit and up) are
    // queued as they are.
    static constexpr size_t kCoalesceLimit = 16 * 1024;
    // Asks the processor for the place the next small send to this transport is copied to:
    // a walk that sends one notice to many connections calls it a step ahead of each.
    void PrefetchOutput() const {
        if (open_.HasBlock()) __builtin_prefetch(open_.End(), 1);
    }
    // What is queued is an answer its peer waits for: the round's flush sends it even while
    // the pacer holds other output back (see FlushAll).
    void MarkAnswer() { urgent_ = true; }
    // Offers what is queued to the socket now instead of at the round's end: for a filter's
    // answer that costs the peer a round trip to wait for (a TLS handshake's flight, while the
    // round goes on to spend a millisecond of crypto on each other hello that came with it).
    void FlushNow() {
        if (!shutDown_ && kind_ == kStream && !listening_) Flush();
    }

    // Hands the buffer over (moved; a small one is copied onto the queue's last buffer). Never
    // raises for socket failures: the data stay queued and the peer's end shows up as
    // msgConnectionClosed. Ignored after Abort or CloseWhenSent.
    void SendBuffer(std::vector<uint8_t> buffer);
    // The same with the bytes copied.
    void Send(const void* bytes, size_t length);
    // The same with the two pieces copied one after the other (a header and its data), without
    // a buffer in between.
    void Send(std::span<const uint8_t> first, std::span<const uint8_t> second);

    // Offers the new output of every transport to its socket (the event loop calls this once
    // per round; tests and tools that send outside the loop may call it too).
    static void FlushAll();
    // The pacer of those flushes (see CFlushPacer): tests give it a clock of their own.
    static CFlushPacer& Pacer();
    // While one lives, what is sent is a notice about somebody else (a user who came, changed
    // or left): a connection that gets nothing but such notices is flushed with the others'
    // notices when the pacer says notices are due (CFlushPacer::NoticesDue), so that the
    // notices of logins that follow each other closely go to each receiver in one call. Any
    // other output to the connection (an answer, a chat line) flushes its notices with it.
    class CNoticeScope {
    public:
        CNoticeScope();
        ~CNoticeScope();
        CNoticeScope(const CNoticeScope&) = delete;
        CNoticeScope& operator=(const CNoticeScope&) = delete;
    };
    // System calls made to send stream output since start, by every transport (for tests and
    // the benchmarks' figures).
    static uint64_t SendCallCount();
    // Queues `length` bytes of the file from `offset` on, in order with the buffers, sent by
    // sendfile() without passing through memory of ours: a queued range costs a few words
    // whatever its length, and the kernel's socket buffer bounds what is in flight. The
    // range counts in GetUnsentSize and as one buffer of the queue. When the file ends before
    // the range does (it shrank on disk) or cannot be read, the transport gives up: the
    // queue is dropped, the connection shut down (the peer must not wait for bytes that will
    // never come) and HasSendFailed() says so. Ignored after Abort or CloseWhenSent.
    void SendFile(std::shared_ptr<CSendFileSource> file, uint64_t offset, size_t length);
    // A queued file range could not be sent (see SendFile).
    bool HasSendFailed() const { return sendFailed_; }

    // How many bytes can be read now; 0 on any failure.
    size_t GetReceiveSize() const;
    // Reads up to capacity bytes that have arrived; 0 when nothing arrived, the peer closed,
    // or on failure. On a datagram transport, reads one datagram.
    size_t Receive(void* dest, size_t capacity);
    // Reads everything that has arrived (at most what the socket holds); empty when nothing
    // arrived or the read failed.
    std::vector<uint8_t> ReceiveAll();
    // Bytes the owner reads before any that have not been read yet, as if they had arrived
    // first (a stream's; the web door hands a download over HTTP the transfer handshake its
    // request stands for). They count in GetReceiveSize.
    void Unread(std::span<const uint8_t> bytes);

    // Frees the storage of its empty output queues (an idle connection's; they are made again
    // with the next output).
    void ReleaseIdleMemory() {
        queue_.Release();
        if (fs_) fs_->wire.Release();
        answers_.Release();
    }

    // Bytes queued and not yet sent.
    size_t GetUnsentSize() const { return unsent_; }
    // The queue is empty or holds a single buffer (filtered: at most one buffer waits to be
    // encoded and at most a file piece's worth of encoded bytes to be sent).
    bool IsSendQueueShort() const {
        return queue_.size() + (OpenLeft() != 0 ? 1 : 0) <= 1 &&
               (!filter_ || fs_->wireBytes <= kFilterFilePiece);
    }
    // Bytes queued by every live transport together.
    static size_t TotalUnsentSize();
    // The same without the queued file ranges, whose bytes stay in their files until sent:
    // the memory that queued output holds.
    static size_t TotalQueuedInMemory();

    // A cap on queued output that the owner enforces (0: none, the default): the transport
    // keeps queueing past it and only reports IsOverSendLimit; the owner decides (for example,
    // aborting a reader too slow for a busy server).
    void SetSendLimit(size_t bytes) { sendLimit_ = bytes; }
    size_t GetSendLimit() const { return sendLimit_; }
    bool IsOverSendLimit() const;
    // The last `bytes` queued are an answer the peer asked for: they count apart from the
    // limit until the socket has taken them. So a reader that asks for two listings of a
    // folder of 50,000 files gets both, while a peer that stops reading is still dropped once
    // anything more than the limit piles up beside its answers (how many answers it may ask
    // for is bounded by the request flood rules).
    void AllowOverLimit(size_t bytes);
    // Bytes of answers still queued (see AllowOverLimit).
    size_t AnswersOwed() const;
    // Bytes the socket has taken since the transport was made: the owner tells a peer that
    // reads from one that stopped by whether this moves.
    uint64_t BytesTaken() const { return queuedTotal_ - unsent_; }
    // Bytes of the owner's output that have left its queue: taken by the socket, or (filtered)
    // handed to the filter, whose encoded bytes then wait at most a read-ahead's worth for the
    // socket. What Abort or the end of a filtered stream discarded is not counted. Counted per
    // buffer or file piece, never per byte: a transfer's progress as it moves.
    uint64_t OutputTaken() const {
        return queuedTotal_ - wireQueued_ - outputDropped_ - (unsent_ - WireBytes());
    }

    // Asks for msgDataSent once the queue holds at most one buffer; when it already does, the
    // message is posted at once.
    void NotifyWhenSent();

    // Shuts both directions down now, cancels a pending lookup, discards the send queue (after
    // one last offer of it to the socket, so that what was sent before the call and the
    // socket can take still goes out, as when every send went out at once).
    void Abort();
    // When the queue is empty, as Abort; otherwise both directions are shut down after the
    // flush that empties it.
    void CloseWhenSent();
    bool IsClosing() const { return closeWhenSent_; }

    // Sends one datagram to an SNetAddress or SNameAddress record of `size` bytes (see
    // UNetAddress::Parse; an invalid record raises kErrHostNotFound). A dotted address is sent at
    // once; a host name is looked up in the background and the datagram sent to its first address
    // when the answer comes; a second datagram while a lookup is pending resolves its name at
    // once, waiting. A name that does not resolve sends nothing and raises nothing; a datagram
    // that the socket refuses is lost.
    void SendDatagram(const void* record, size_t size, const void* bytes, size_t length);
    bool IsLookupPending() const { return lookupId_ != 0; }

    // ---- filters (see CStreamFilter.h) ----
    // Puts a filter between the socket and the owner from now on; a second call puts a second
    // filter above the first (a WebSocket inside a secure session), whose output the first
    // encodes (at most two). What is queued already goes
    // to the socket as it is (the answer that switched protocols); `alreadyRead`, bytes that
    // the previous reader took from the socket past its own end, is decoded first. A second
    // filter, a listener or a datagram transport raises kErrMissing.
    void SetFilter(std::unique_ptr<CStreamFilter> filter,
                   std::span<const uint8_t> alreadyRead = {});
    CStreamFilter* Filter() const { return filter_.get(); }
    // A listener whose accepted connections each get a filter from `make` before Accept
    // returns them (a secure port); an empty function: none. A connection for which `make`
    // gives none is closed at once (Accept returns none).
    void SetAcceptFilter(std::function<std::unique_ptr<CStreamFilter>()> make) {
        acceptFilter_ =
            make
                ? std::make_unique<std::function<std::unique_ptr<CStreamFilter>()>>(std::move(make))
                : nullptr;
    }
    // For the filter: bytes for the socket, after those it queued before. They count in
    // GetUnsentSize. Ignored once the transport is shut down.
    void QueueWire(std::vector<uint8_t> bytes);
    // For the filter: the stream is over. The owner's unsent output is dropped, what the filter
    // queued still goes out, then both directions are shut down; the owner hears
    // msgConnectionClosed (IsConnected is no from now on).
    void EndStream();
    bool HasStreamEnded() const { return streamEnded_; }
    // A file range of a filtered transport is read and encoded in pieces of at most this.
    static constexpr size_t kFilterFilePiece = 256 * 1024;

    // The client address the owner is to see instead of the socket's peer (a proxy's
    // forwarded address, network order; 0: the peer's own). GetRemoteAddress reports it.
    void SetRemoteAddress(uint32_t networkOrderAddress) { remoteOverride_ = networkOrderAddress; }

private:
    struct SQueued {
        std::vector<uint8_t> bytes;  // a buffer handed over whole
        COutputBuffer appended;      // or small sends copied one after the other
        size_t sent = 0;
        // A file range instead of bytes: `length` bytes of `file` from `offset`.
        std::shared_ptr<CSendFileSource> file;
        uint64_t offset = 0;
        size_t length = 0;
        const uint8_t* Data() const { return appended.HasBlock() ? appended.Data() : bytes.data(); }
        size_t Size() const {
            return file ? length : appended.HasBlock() ? appended.Size() : bytes.size();
        }
    };
    using CQueue = CLazyDeque<SQueued, COutputAllocator<SQueued>>;

    UTransport(int kind, int fd);
    void HandleEvents(int fd, uint32_t events) override;
    void Watch();
    void UpdateInterest();
    void Post(uint32_t number);
    // Offers the queue to the socket until it is empty or the socket takes no more, or until
    // `fileBudget` bytes of file ranges went out.
    void Flush(size_t fileBudget = ~size_t{0});
    // Appends bytes to the queue and asks for the round's flush.
    void Append(std::span<const uint8_t> first, std::span<const uint8_t> second);
    // Queues the open block (see open_) behind the rest, if it holds anything.
    void CloseOpen();
    void MarkForFlush();
    // Within a CNoticeScope: waits for the notices' flush unless already marked for the round's.
    void MarkNotice();
    // Takes the transport off both lists.
    void UnmarkForFlush();
    // Takes it off the notices' list only.
    void DropNoticeMark();
    static void FlushRound();
    static void FlushNotices();
    // The same for a file range; sets sendFailed_ when the file gives no more bytes.
    size_t OfferFile(SQueued& range, size_t budget);
    void AfterFlush();
    void Shutdown();
    void ReportClosed();
    void SendDatagramTo(uint32_t address, uint16_t port, const void* bytes, size_t length);
    void CancelLookup();

    int kind_;
    int fd_;
    MessageHandler handler_ = nullptr;
    void* context_ = nullptr;
    CQueue queue_;
    // The end of the queue that small sends are copied to, behind everything in queue_ (an
    // unfiltered transport's; a filter's input is queued in vectors). The flush offers it
    // behind the rest, and it stays open while the socket has not taken all of it; it moves
    // into queue_ when full or when something else is queued behind it. Once sent its block
    // goes back to the pool: an idle connection holds none.
    COutputBuffer open_;
    uint32_t openSent_ = 0;    // of open_, the bytes the socket has taken
    uint32_t openGrowth_ = 0;  // the size of the last block that filled up within a round
    size_t OpenLeft() const { return open_.Size() - openSent_; }
    size_t unsent_ = 0;
    size_t sendLimit_ = 0;
    uint64_t queuedTotal_ = 0;    // bytes ever queued; minus unsent_, the bytes taken
    uint64_t wireQueued_ = 0;     // of queuedTotal_, the bytes a filter queued for the socket
    uint64_t outputDropped_ = 0;  // of the owner's, the bytes discarded unsent
    size_t fileQueued_ = 0;       // of unsent_, the bytes of file ranges
    // Answers still queued: where each ends (in queuedTotal_'s count) and its size.
    mutable CLazyDeque<std::pair<uint64_t, size_t>, COutputAllocator<std::pair<uint64_t, size_t>>>
        answers_;
    bool connected_ = false;
    bool listening_ = false;
    bool watched_ = false;
    bool bulk_ = false;
    bool urgent_ = false;     // an answer waits in the queue
    uint32_t lastBatch_ = 0;  // what the last flush offered (at most kCoalesceLimit)
    uint32_t interest_ = 0;
    bool notifyWhenSent_ = false;
    bool closeWhenSent_ = false;
    bool shutDown_ = false;
    bool closedReported_ = false;  // the end of the connection was seen
    bool closedPosted_ = false;    // ... and told to a handler
    bool acceptStalled_ = false;
    uint64_t refusedAtLimit_ = 0;
    static int& SpareFd();
    bool sendFailed_ = false;
    // The socket refused part of the queue: wait for the writable event instead of the round's
    // flush.
    bool awaitingWritable_ = false;
    // Index in the list of transports with output for the round's flush, or kNotMarked.
    static constexpr size_t kNotMarked = ~size_t{0};
    size_t flushIndex_ = kNotMarked;
    // Index in the list of transports holding only notices, or kNotMarked.
    size_t noticeIndex_ = kNotMarked;
    uint64_t lookupId_ = 0;

    // Filtered transports: queue_ holds the owner's output before encoding, fs_->wire the
    // encoded bytes (both count in unsent_); fs_->plainIn from plainHead on what Decode made
    // and the owner has not read.
    void FlushFiltered(size_t fileBudget);
    // Hands queue_'s buffers (and a piece of a file range, within the budget) to the filter.
    void EncodeQueued(size_t& fileBudget);
    void EncodeBatch(std::vector<std::vector<uint8_t>>& batch);
    // Reads the socket through the filter while bytes may wait (bounded by kFilterReadAhead).
    void PullFiltered();
    bool HasOutput() const {
        return !queue_.empty() || OpenLeft() != 0 || (fs_ && !fs_->wire.empty());
    }
    static constexpr size_t kFilterReadAhead = 256 * 1024;
    std::unique_ptr<CStreamFilter> filter_;
    // What only a filtered transport needs, made with its first filter (an unfiltered
    // connection, which most are, carries none of it).
    struct SFilterState {
        // A second filter above the first (SetFilter twice): its output is the first's input.
        std::unique_ptr<CStreamFilter> inner;
        std::vector<std::vector<uint8_t>> innerOut;
        std::vector<uint8_t> middle;  // the first filter's plaintext, the second's input
        int innerDepth = 0;
        CQueue wire;
        size_t wireBytes = 0;
        std::vector<uint8_t> plainIn;
        size_t plainHead = 0;
        // Buffers of file pieces already sent, for the next pieces.
        std::vector<std::vector<uint8_t>> spare;
    };
    std::unique_ptr<SFilterState> fs_;
    size_t WireBytes() const { return fs_ ? fs_->wireBytes : 0; }
    template <class F>
    void InnerCall(F&& call) {
        ++fs_->innerDepth;
        call();
        --fs_->innerDepth;
        if (fs_->innerDepth == 0) FlushInner();
    }
    void QueueFrom(const CStreamFilter* from, std::vector<uint8_t> bytes);
    void FlushInner();
    void CloseFilters();
    bool DecodeFiltered(std::span<const uint8_t> wire);
    friend class CStreamFilter;
    // File pieces kept for the next ones once sent: two, or four on a bulk connection (it
    // has up to kFilteredAhead, four pieces, in flight; an HTTPS answer keeps less).
    static constexpr size_t kSpareBuffers = 2;
    static constexpr size_t kBulkSpareBuffers = 4;
    bool mayRead_ = false;  // the socket may hold bytes not yet decoded
    bool streamEnded_ = false;
    bool filterClosed_ = false;  // the filter's Close was called
    uint32_t remoteOverride_ = 0;
    // A listener's (SetAcceptFilter).
    std::unique_ptr<std::function<std::unique_ptr<CStreamFilter>()>> acceptFilter_;
};
