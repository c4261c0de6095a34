/*
 * Collects what many client threads measure and hands it to a reporting thread, with one mutex
 * held for the whole of each recording or reading call. Events go into a span, which Take empties,
 * and some also into tables that grow for the whole run: latencies by type, error texts,
 * connection ends and unanswered requests. An unanswered request is recorded in two steps:
 * Unanswered returns an index, and a Late call with that index fills in the outcome. The
 * long-lived tables are returned as copies, so a caller can read them without the lock.
 */
#include "soak/CSoakStats.h"

#include "protocol/UTransactionTypes.h"

namespace soak {

const char* RoleName(ERole role) {
    switch (role) {
        case ERole::kChat:
            return "chat";
        case ERole::kTransfer:
            return "transfer";
        case ERole::kPost:
            return "post";
        case ERole::kAdmin:
            return "admin";
        case ERole::kListen:
            return "listen";
    }
    return "?";
}

std::string TypeName(uint16_t type) {
    // Each name carries its own leading space, so a type not listed below gives the bare number
    // with no trailing blank.
    const char* name = "";
    switch (type) {
        case txChatSend:
            name = " txChatSend";
            break;
        case txLogin:
            name = " txLogin";
            break;
        case txAgreed:
            name = " txAgreed";
            break;
        case txGetFileList:
            name = " txGetFileList";
            break;
        case txDownloadFile:
            name = " txDownloadFile";
            break;
        case txGetUserNameList:
            name = " txGetUserNameList";
            break;
        case txGetClientInfoText:
            name = " txGetClientInfoText";
            break;
        case txNewUser:
            name = " txNewUser";
            break;
        case txDeleteUser:
            name = " txDeleteUser";
            break;
        case txGetUser:
            name = " txGetUser";
            break;
        case txSetUser:
            name = " txSetUser";
            break;
        case txNewsArticleList:
            name = " txNewsArticleList";
            break;
        case txNewsArticleData:
            name = " txNewsArticleData";
            break;
        case txPostNewsArticle:
            name = " txPostNewsArticle";
            break;
        default:
            break;
    }
    return std::to_string(type) + name;
}

void CSoakStats::Answered(uint16_t type, int64_t sentUs, int64_t nowUs, bool error,
                          const std::string& errorText) {
    std::lock_guard lock(mutex_);
    ++span_.answers;
    ++span_.answersByType[type];
    // The sample is kept twice: this one leaves with the next Take, the one in byType_ stays for
    // the summary of the run.
    span_.latencyUs.push_back(static_cast<double>(nowUs - sentUs));
    byType_[type].push_back(static_cast<double>(nowUs - sentUs));
    if (error) {
        ++span_.errorReplies;
        // Cutting the text to 120 bytes bounds the key; replies whose type and first 120 bytes
        // agree share one count.
        ++errors_[TypeName(type) + ": " + errorText.substr(0, 120)];
    }
}

void CSoakStats::ChatEcho(int64_t sentUs, int64_t nowUs) {
    std::lock_guard lock(mutex_);
    ++span_.chatLines;
    span_.chatUs.push_back(static_cast<double>(nowUs - sentUs));
}

void CSoakStats::TransferDone(uint64_t bytes) {
    std::lock_guard lock(mutex_);
    ++span_.transfers;
    span_.transferBytes += bytes;
}

void CSoakStats::Disconnected(ERole role, int client, const std::string& why) {
    std::lock_guard lock(mutex_);
    (void)client;
    ++span_.disconnects;
    ++ends_[std::string(RoleName(role)) + ": " + why.substr(0, 120)];
}

void CSoakStats::Rejoined() {
    std::lock_guard lock(mutex_);
    ++span_.rejoins;
}

size_t CSoakStats::Unanswered(ERole role, int client, uint16_t type, uint32_t id, int64_t sentUs) {
    std::lock_guard lock(mutex_);
    ++span_.unanswered;
    unanswered_.push_back({role, client, type, id, Seconds(sentUs), -1});
    // The index stays valid because entries are only appended, never removed or reordered.
    return unanswered_.size() - 1;
}

void CSoakStats::Late(size_t slot, int64_t answeredUs) {
    std::lock_guard lock(mutex_);
    // A negative time means the client gave up: the entry keeps its -1 and still reads as never
    // answered.
    if (slot >= unanswered_.size() || answeredUs < 0) return;
    // Both values count from the start of the run: sent at 10.0 s and answered at 27.5 s gives
    // 17.5.
    unanswered_[slot].answeredAfter = Seconds(answeredUs) - unanswered_[slot].sentAt;
}

SSpan CSoakStats::Take() {
    std::lock_guard lock(mutex_);
    SSpan out = std::move(span_);
    // Moving copies the plain counters and promises nothing about what is left in the containers,
    // so without this reset old counts would run on into the next span.
    span_ = SSpan{};
    return out;
}

std::vector<SUnanswered> CSoakStats::UnansweredList() const {
    std::lock_guard lock(mutex_);
    return unanswered_;
}

std::map<std::string, uint64_t> CSoakStats::Errors() const {
    std::lock_guard lock(mutex_);
    return errors_;
}

std::map<uint16_t, std::vector<double>> CSoakStats::LatencyByType() const {
    std::lock_guard lock(mutex_);
    return byType_;
}

std::map<std::string, uint64_t> CSoakStats::Ends() const {
    std::lock_guard lock(mutex_);
    return ends_;
}

}  // namespace soak
