// URequestAssembler: splits the byte stream of a control connection (after the handshake) into
// transaction parts and joins the parts of each request by id, in arrival order.
//
// It knows nothing of sockets: the connection either asks for Space(), receives into it and
// calls Commit(), or hands it bytes with Feed(). A header is decoded only once its 20 bytes are
// in; the data of a part is collected as it comes.
//
// Joining. A request part whose id matches a request still incomplete (fewer bytes received
// than its totalSize) is appended to it; otherwise it starts a new pending request. A part with
// dataSize 0 carries nothing and is dropped. The server sends no requests that await replies,
// so every reply part a client sends is read and dropped without a trace.
//
// Limits (SReceiveLimits). What one client can make the server hold is bounded:
//   - a part's dataSize or totalSize above maxRequestBytes,
//   - a part that would take its request past its totalSize,
//   - more than maxIncompleteRequests requests waiting for parts, or more than
//     maxIncompleteBytes held by them (the part being received included)
// fail the stream for good (Failed()): nothing more is read. The connection then aborts.
// Complete requests that the server has not taken yet apply back-pressure instead: while
// readyBacklog of them (or readyBacklogBytes of their data) wait, Space() is empty and Feed()
// consumes nothing, so the rest stays in the socket until the server takes requests.
//
// Pending requests live until Dispose(); their addresses are stable.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <list>
#include <span>
#include <unordered_map>
#include <vector>

#include "protocol/STransaction.h"

struct SReceiveLimits {
    uint32_t maxRequestBytes = 1u << 20;   // field data of one request (1 MiB)
    size_t maxIncompleteBytes = 4u << 20;  // data held by requests still waiting for parts
    size_t maxIncompleteRequests = 256;    // requests still waiting for parts
    size_t readyBacklog = 32;              // complete requests waiting to be taken
    size_t readyBacklogBytes = 1u << 20;   // their data
};

// One received request: an incoming entry of the connection's pending list.
struct SPendingRequest {
    std::vector<uint8_t> data;  // the joined data; empty once taken by the server
    bool hasData = false;       // false once the data was moved out
    uint32_t totalSize = 0;
    uint32_t count = 0;  // bytes received
    uint32_t id = 0;
    uint32_t errorCode = 0;
    uint16_t type = 0;
    bool taken = false;  // handed to the server

    bool Complete() const { return count >= totalSize; }

private:
    friend class URequestAssembler;
    std::list<SPendingRequest>::iterator self_;
    size_t accounted_ = 0;  // bytes counted against the incomplete limit
    bool ready_ = false;    // counted in the ready backlog
};

class URequestAssembler {
public:
    explicit URequestAssembler(SReceiveLimits limits = {});
    URequestAssembler(const URequestAssembler&) = delete;
    URequestAssembler& operator=(const URequestAssembler&) = delete;

    void SetLimits(const SReceiveLimits& limits) { limits_ = limits; }
    const SReceiveLimits& Limits() const { return limits_; }

    // Where the next bytes of the stream go: the rest of the header, or the next stretch of a
    // part's data (at most 64 KiB at a time). Empty when failed or while the backlog is full.
    std::span<uint8_t> Space();
    // The first n bytes of Space() were filled. Returns false when the stream failed (now or
    // before). REQUIRES: n <= Space().size().
    bool Commit(size_t n);
    // Consumes bytes from the front of `bytes` as far as it can; returns how many. Less than
    // all only when failed or while the backlog is full.
    size_t Feed(std::span<const uint8_t> bytes);

    bool Failed() const { return failed_; }
    // True while complete, untaken requests fill the backlog (reading should wait).
    bool BacklogFull() const;
    // True between parts (no header or data partly received).
    bool AtPartBoundary() const { return !inPart_ && headerHave_ == 0; }

    // The oldest request not yet taken whose type matches (0: any) and, with completeOnly,
    // that is complete; marks it taken. Null when there is none.
    SPendingRequest* Take(uint16_t type, bool completeOnly);
    // Moves the data out of a request (empty when it has none left).
    std::vector<uint8_t> TakeData(SPendingRequest& request);
    // Removes a request from the pending list and frees it. Null does nothing.
    void Dispose(SPendingRequest* request);

    size_t PendingCount() const { return pending_.size(); }
    size_t IncompleteBytes() const { return incompleteBytes_; }
    // Buffer bytes this connection holds for requests (pending data and the part in progress).
    size_t HeldBytes() const;

private:
    bool StartPart();
    bool FinishPart();
    bool Fail();
    void MarkReady(SPendingRequest& request);
    void Unready(SPendingRequest& request);
    void Unaccount(SPendingRequest& request);

    SReceiveLimits limits_;
    std::list<SPendingRequest> pending_;
    // Incomplete requests by id; at most one per id.
    std::unordered_map<uint32_t, SPendingRequest*> incomplete_;
    size_t incompleteBytes_ = 0;
    size_t readyCount_ = 0;
    size_t readyBytes_ = 0;

    // The part being received.
    std::array<uint8_t, kTransactionHeaderSize> headerBytes_{};
    size_t headerHave_ = 0;
    bool inPart_ = false;
    STransactionHeader header_;
    std::vector<uint8_t> partData_;
    size_t partRead_ = 0;

    bool failed_ = false;
};
