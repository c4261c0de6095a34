// CSoakStats: what the soak's clients saw, gathered by minute of the run.
//
// Every client thread records into it: each answered request with its latency (the time from
// its send to its reply), each chat line's echo at its sender, each error reply with its text,
// each request that waited past the unanswered limit (once, when the limit passes, and again
// when its answer finally comes or its client gives up), and each connection that ended. The
// reporting thread takes one minute's figures at a time. All calls are thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace soak {

// The role of a client in the mix.
enum class ERole { kChat, kTransfer, kPost, kAdmin, kListen };
const char* RoleName(ERole role);

// A request that got no answer within the limit.
struct SUnanswered {
    ERole role;
    int client = 0;
    uint16_t type = 0;
    uint32_t id = 0;
    double sentAt = 0;     // seconds since the start of the run
    double answeredAfter;  // seconds from its send; < 0: never answered
};

// One minute's figures (or any span's).
struct SSpan {
    uint64_t answers = 0;
    uint64_t errorReplies = 0;
    uint64_t chatLines = 0;  // echoes received by their senders
    uint64_t transfers = 0;  // downloads completed
    uint64_t transferBytes = 0;
    uint64_t disconnects = 0;
    uint64_t rejoins = 0;           // listeners that left and came back on schedule
    uint64_t unanswered = 0;        // requests that passed the limit in this span
    std::vector<double> latencyUs;  // answers
    std::vector<double> chatUs;     // chat echoes
    std::map<uint16_t, uint64_t> answersByType;
};

class CSoakStats {
public:
    explicit CSoakStats(int64_t startUs) : startUs_(startUs) {}

    void Answered(uint16_t type, int64_t sentUs, int64_t nowUs, bool error,
                  const std::string& errorText);
    void ChatEcho(int64_t sentUs, int64_t nowUs);
    void TransferDone(uint64_t bytes);
    void Disconnected(ERole role, int client, const std::string& why);
    void Rejoined();
    // A request passed the limit unanswered: returns its slot for Late.
    size_t Unanswered(ERole role, int client, uint16_t type, uint32_t id, int64_t sentUs);
    // The request of that slot was answered after all (or, with answeredUs < 0, given up).
    void Late(size_t slot, int64_t answeredUs);

    // The figures since the last Take, and starts a new span.
    SSpan Take();
    std::vector<SUnanswered> UnansweredList() const;
    // Error reply texts and connection ends with their counts, over the whole run.
    std::map<std::string, uint64_t> Errors() const;
    std::map<std::string, uint64_t> Ends() const;
    // Every answer's latency over the whole run, by request type.
    std::map<uint16_t, std::vector<double>> LatencyByType() const;
    double Seconds(int64_t us) const { return static_cast<double>(us - startUs_) / 1e6; }

private:
    int64_t startUs_;
    mutable std::mutex mutex_;
    SSpan span_;
    std::vector<SUnanswered> unanswered_;
    std::map<std::string, uint64_t> errors_;
    std::map<std::string, uint64_t> ends_;
    std::map<uint16_t, std::vector<double>> byType_;
};

// The name of a transaction type the soak sends ("300 txGetUserNameList").
std::string TypeName(uint16_t type);

}  // namespace soak
