/*
 * Keeps client numbers in collections ordered by time, so finding who is due means looking only at
 * the front. Accepting a client enters it in all three; requests then move only its activity
 * entry, while the two deadline queues are emptied by time alone.
 */
#include "core/CSessionDeadlines.h"

#include <algorithm>

void CSessionDeadlines::Accepted(uint64_t sequence, uint32_t now) {
    active_.insert({now, sequence});
    AddDue(handshakeDue_, now, sequence);
    AddDue(loginDue_, now, sequence);
}

void CSessionDeadlines::AddDue(CDueQueue& due, uint32_t now, uint64_t sequence) {
    const std::pair<uint32_t, uint64_t> entry{now, sequence};
    if (due.empty() || due.back() < entry) {
        due.push_back(entry);
        return;
    }
    // A clock set back (only a test's does that): still in order.
    due.insert(std::upper_bound(due.begin(), due.end(), entry), entry);
}

void CSessionDeadlines::Active(uint64_t sequence, uint32_t before, uint32_t now) {
    // The time is half of the key: unless `before` is the exact value stored last, nothing is
    // erased and the client stays listed under its old time too.
    active_.erase({before, sequence});
    active_.insert({now, sequence});
}

void CSessionDeadlines::Clear() {
    handshakeDue_.clear();
    loginDue_.clear();
    active_.clear();
}

std::vector<uint64_t> CSessionDeadlines::TakeDue(CDueQueue& due, uint32_t now, uint32_t seconds) {
    std::vector<uint64_t> out;
    // The limit itself is due: accepted at 100 with 10 seconds allowed, a client stays at 109 and
    // is taken at 110.
    while (!due.empty() && now - due.front().first >= seconds) {
        out.push_back(due.front().second);
        due.pop_front();
    }
    return out;
}

size_t CSessionDeadlines::AwayShare(size_t clientCount) {
    // 100 clients give 2000 marks; 20,000 would give 10, raised to 16. A count of 0 is taken as 1,
    // which avoids dividing by zero.
    return std::max<size_t>(kMinAwayPerPass,
                            kAwayDeliveriesPerPass / std::max<size_t>(1, clientCount));
}

std::vector<uint64_t> CSessionDeadlines::AwayDue(uint32_t now, size_t clientCount, bool& more) {
    // (Clients that logged in together go away together.)
    const size_t share = AwayShare(clientCount);
    std::vector<uint64_t> out;
    more = false;
    while (!active_.empty() && now - active_.begin()->first > kAwaySeconds) {
        // Tested only once another due client is at the front, so a pass that takes exactly its
        // share and leaves nobody due keeps `more` false.
        if (out.size() == share) {
            more = true;
            break;
        }
        out.push_back(active_.begin()->second);
        active_.erase(active_.begin());
    }
    return out;
}
