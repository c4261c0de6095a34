#include "client/CRequestPacer.h"

CRequestPacer::Clock::duration CRequestPacer::Delay(Clock::time_point now) {
    while (!sent_.empty() && now - sent_.front() >= kSpan) sent_.pop_front();
    if (sent_.size() < limit_) return Clock::duration::zero();
    // The oldest of the last `limit_` requests has to leave the span first.
    return sent_[sent_.size() - limit_] + kSpan - now;
}

void CRequestPacer::Sent(Clock::time_point now) {
    sent_.push_back(now);
    // Only the last `limit_` times can matter.
    while (sent_.size() > limit_) sent_.pop_front();
}
