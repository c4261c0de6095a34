// CSessionDeadlines: the time rules of client sessions that the pass enforces by itself,
// with no request to trigger them.
//
//   - A connection must shake hands within kHandshakeSeconds and log in within kLoginSeconds
//     of its accept, or it is closed: idle connections cannot hold every descriptor and lock
//     newcomers out.
//   - A client that sent no request for more than kAwaySeconds is marked away (its notice
//     goes to everybody). Each notice goes to every client, so one pass marks at most its
//     share of kAwayDeliveriesPerPass notices-times-receivers (never fewer than
//     kMinAwayPerPass); the others follow in the next passes, with the other clients'
//     requests served in between.
//
// Clients are named by their arrival numbers (SMyClient::sequence); times are whole seconds
// of the pass's clock. This keeps only the times: whether a client has shaken hands, logged in
// or is away already is the caller's to check when a deadline names it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <set>
#include <utility>
#include <vector>

class CSessionDeadlines {
public:
    static constexpr uint32_t kHandshakeSeconds = 10;
    static constexpr uint32_t kLoginSeconds = 60;
    static constexpr uint32_t kAwaySeconds = 600;
    static constexpr size_t kAwayDeliveriesPerPass = 200'000;
    static constexpr size_t kMinAwayPerPass = 16;

    // A connection accepted at `now`: its handshake and login deadlines start, and it counts
    // as active since then.
    void Accepted(uint64_t sequence, uint32_t now);
    // The client sent a request at `now`; its last one before was at `before` (its away
    // clock starts again).
    void Active(uint64_t sequence, uint32_t before, uint32_t now);
    // The client that was away sent a request at `now`.
    void Returned(uint64_t sequence, uint32_t now) { active_.insert({now, sequence}); }
    // The client is away since its last request at `last`: no away mark is due for it.
    void WentAway(uint64_t sequence, uint32_t last) { active_.erase({last, sequence}); }
    // The client ended (last request at `last`). Its handshake and login deadlines are left
    // to fall due: the caller passes over numbers no client has any more.
    void Ended(uint64_t sequence, uint32_t last) { active_.erase({last, sequence}); }
    void Clear();

    // The clients whose handshake (or login) deadline fell due at `now`, in arrival order of
    // their deadlines; each is handed out once.
    std::vector<uint64_t> HandshakesDue(uint32_t now) {
        return TakeDue(handshakeDue_, now, kHandshakeSeconds);
    }
    std::vector<uint64_t> LoginsDue(uint32_t now) { return TakeDue(loginDue_, now, kLoginSeconds); }

    // The clients idle for more than kAwaySeconds at `now`, the longest idle first, at most
    // AwayShare(clientCount) of them; each is handed out once. `more` tells whether others
    // are due already (the caller asks for another pass).
    std::vector<uint64_t> AwayDue(uint32_t now, size_t clientCount, bool& more);
    // How many away marks one pass makes with `clientCount` clients connected.
    static size_t AwayShare(size_t clientCount);

    // Nothing is due any more, ever, without a new accept or request: the one-second timer
    // that drives these rules may stop.
    bool Idle() const { return handshakeDue_.empty() && loginDue_.empty() && active_.empty(); }

private:
    using CTimes = std::set<std::pair<uint32_t, uint64_t>>;
    // Deadlines in order: accepts come in order of time and arrival number, so each is
    // appended (16 bytes a client, where a tree node takes 48 and more).
    using CDueQueue = std::deque<std::pair<uint32_t, uint64_t>>;
    static void AddDue(CDueQueue& due, uint32_t now, uint64_t sequence);
    static std::vector<uint64_t> TakeDue(CDueQueue& due, uint32_t now, uint32_t seconds);

    CDueQueue handshakeDue_;
    CDueQueue loginDue_;
    // Clients that are not away, by the time of their last request: the first ones are the
    // next to be marked away.
    CTimes active_;
};
