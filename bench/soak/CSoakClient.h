// CSoakClient: one client of the soak's mix, run on a thread of its own until the run stops.
//
// It connects from its own source address, logs in to the account "load" with a password (as
// every user of a real server does) and then keeps one request in flight at most, on its
// role's schedule, while it reads everything the server sends:
//   chat      a chat line (txChatSend), and every third turn a request with an answer: the
//             user list, a user's information text or the root's file list;
//   transfer  a raw download (txDownloadFile, then the transfer connection read to its end)
//             of one of the soak's files, and every fourth turn the files' folder listing;
//   post      posts to the soak's news category (a new thread, then replies to it), lists the
//             category and reads one of its articles;
//   admin     makes an account, reads it, gives it a new password and deletes it (each of
//             those hashes a password or touches the account store);
//   listen    sends nothing after its login, as most users of a chat do: it goes away after
//             the server's idle time, and its away notice goes to everybody; with a rejoin
//             time it leaves and logs in again that often (the notices of users who come and
//             go).
// Every request stays within the server's request flood rule (CRequestPacer). A request not
// answered within the limit is reported once (CSoakStats::Unanswered); one not answered
// within the give-up time ends the connection, and the client connects again.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "client/CControlConnection.h"
#include "client/CRequestPacer.h"
#include "client/UClientWire.h"
#include "soak/CSoakStats.h"

namespace soak {

struct SSoakPlan {
    std::string host = "127.0.0.1";
    uint16_t port = 0;
    std::string login = "load";
    std::string password = "load";
    int chatIntervalMs = 4000;
    int transferIntervalMs = 3000;
    int postIntervalMs = 2000;
    int adminIntervalMs = 13000;
    int unansweredMs = 15000;
    int giveUpMs = 120000;
    int rejoinSeconds = 0;              // listeners leave and log in again this often (0: never)
    std::string folder = "soak";        // the downloads' folder below the root
    std::vector<std::string> files;     // its files, wire names
    std::string category = "Soak.cnz";  // the posters' news category in the root
};

class CSoakClient {
public:
    CSoakClient(ERole role, int index, uint32_t source, const SSoakPlan& plan, CSoakStats& stats,
                const std::atomic<bool>& stop);

    // Connects, works and connects again until the run stops.
    void Run();

private:
    struct SPending {
        uint16_t type = 0;
        uint32_t id = 0;
        int64_t sentUs = 0;
        bool reported = false;
        size_t slot = 0;
    };

    // Thrown by a listener's Work when its time to leave has come.
    struct SRejoin {};

    void Connect();
    void Work();
    // The role's next turn: a request (then in flight) or a chat line.
    void Act();
    void Send(uint16_t type, UFieldData& fields);
    void Handle(const STransaction& t, int64_t nowUs);
    void OnAnswer(uint16_t type, const STransaction& t);
    void CheckPending(int64_t nowUs);
    void Download(const UFieldData& reply);

    void ActChat();
    void ActTransfer();
    void ActPost();
    void ActAdmin();

    ERole role_;
    int index_;
    uint32_t source_;
    const SSoakPlan& plan_;
    CSoakStats& stats_;
    const std::atomic<bool>& stop_;
    int intervalMs_;

    std::unique_ptr<CControlConnection> conn_;
    CRequestPacer pacer_;
    bool hasPending_ = false;
    SPending pending_;
    uint64_t turn_ = 0;
    uint64_t chatNumber_ = 0;
    std::map<uint64_t, int64_t> chatsInFlight_;  // by number: when sent
    std::vector<uint32_t> userIds_;              // from the last user list
    std::vector<uint32_t> articleIds_;           // from the last article list
    uint32_t threadId_ = 0;                      // the thread this poster replies to
    uint64_t accountNumber_ = 0;
};

}  // namespace soak
