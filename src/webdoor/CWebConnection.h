// CWebConnection: one HTTP connection of the web door, from accept to its end or upgrade.
//
// It reads request heads (web/UHttpHead.h) and answers them in order: the web client's files,
// /metrics, the short error answers, and the upgrade of /session and /transfer, after which
// its transport leaves it for the core (see CWebDoor.h). Time rules (whole seconds of the
// server's clock): a head must be complete within kHeadSeconds of its first byte; a connection
// waiting for its next request closes after kIdleSeconds; one whose queued answer does not
// move for kStalledSeconds (a client that does not read) closes. At most one answer of more
// than kAnswerBacklog bytes waits in the queue: the next request is read only once it left.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "web/UHttpHead.h"
#include "web/UWebPath.h"

class CWebDoor;
class UTransport;

class CWebConnection {
public:
    static constexpr uint32_t kHeadSeconds = 10;
    static constexpr uint32_t kIdleSeconds = 15;
    static constexpr uint32_t kStalledSeconds = 30;
    static constexpr size_t kAnswerBacklog = 256 * 1024;

    // `address` in host order; `now` the server clock's seconds.
    CWebConnection(CWebDoor& door, std::unique_ptr<UTransport> transport, uint32_t address,
                   uint16_t port, uint32_t now);
    ~CWebConnection();
    CWebConnection(const CWebConnection&) = delete;
    CWebConnection& operator=(const CWebConnection&) = delete;

    // The transport it was accepted with (the door's key for it, also after an upgrade).
    UTransport* Key() const { return key_; }
    uint32_t Address() const { return address_; }

    // Reads and answers what it can (on data arrived, and when a large answer has left).
    void Serve(uint32_t now);
    // The peer closed, or the close after the last answer is done.
    void Closed() { done_ = true; }
    // Whether a time rule ends it now (see above).
    bool Expired(uint32_t now);
    // Over (closed, refused, or upgraded away): the door drops it.
    bool Done() const { return done_; }

private:
    using SFields = std::vector<std::pair<std::string_view, std::string>>;

    // Answers one head; false when no further request is read (closing, or upgraded).
    bool Answer(const SHttpHead& head, uint32_t now);
    bool AnswerFile(const SHttpHead& head, const SWebPath& path, bool keepAlive);
    bool AnswerMetrics(const SHttpHead& head, bool keepAlive);
    bool Upgrade(const SHttpHead& head, bool session);
    // GET /transfer with the Corvane-Transfer field: a file download over plain HTTP (the
    // answer's body is the transfer connection's stream; see docs/web.md).
    bool Download(const SHttpHead& head);
    // The checks every upgrade and download passes (origin, the client's address, bans);
    // the client's address, or none after the refusal was answered (`foreign` is the log's
    // word for a page of another site).
    std::optional<uint32_t> Admit(const SHttpHead& head, const char* foreign);
    // A short answer; closes after it unless keepAlive. Returns keepAlive.
    bool Short(const SHttpHead& head, int status, bool keepAlive, SFields fields = {});
    // The client's address for the request: the peer's, or the first X-Forwarded-For entry
    // when the peer is a trusted proxy; nothing when a trusted proxy forwarded junk.
    std::optional<uint32_t> ClientAddress(const SHttpHead& head) const;

    CWebDoor& door_;
    std::unique_ptr<UTransport> transport_;
    UTransport* key_;
    uint32_t address_;
    uint16_t port_;
    CHttpHeadReader reader_;
    std::vector<uint8_t> pending_;  // read, not yet fed to the reader
    uint32_t waitingSince_;         // since the accept or the last answer
    uint32_t headStarted_ = 0;      // first byte of the head being read, when headOpen_
    bool headOpen_ = false;
    uint32_t lastProgress_;  // the queued answer last moved
    size_t lastUnsent_ = 0;
    bool closing_ = false;
    bool done_ = false;
};
