/*
 * Decides from clock readings when queued output may go, using a time budget for round-end output
 * and a minimum gap between flushes for notices. The caller asks first, flushes on true, then
 * reports the flush, because its cost is measured from the asking call to the report. A refusal
 * sets a due time that the millisecond queries turn into a wait.
 */
#include "net/CFlushPacer.h"

#include <algorithm>
#include <chrono>
#include <utility>

int64_t CFlushPacer::SteadyNanoseconds() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

CFlushPacer::CFlushPacer(Clock clock) : clock_(std::move(clock)) {}

bool CFlushPacer::RoundEnded(uint64_t sends) {
    const int64_t now = clock_();
    roundStart_ = now;
    if (sends >= kBusySends) {
        // Latest first, so the last slot stays 0 until eight busy rounds have ended.
        for (size_t i = kBusyRounds - 1; i > 0; --i) busyRounds_[i] = busyRounds_[i - 1];
        busyRounds_[0] = FreeTime(now);
    }
    Refill(now);
    if (budget_ > 0 || busyRounds_[kBusyRounds - 1] == 0 ||
        FreeTime(now) - busyRounds_[kBusyRounds - 1] > kBusyWindowNs)
        return true;
    // Later held rounds keep the first start, so the bound covers the whole hold. A budget of -3
    // ms asks for 10 ms (3 / 0.3), but 20 ms into the hold 5 ms remain.
    if (heldSince_ < 0) heldSince_ = now;
    // Wait until the budget is back above nothing, but never past the bound since the hold
    // began.
    const int64_t wait =
        std::min<int64_t>(static_cast<int64_t>(static_cast<double>(-budget_) / kShare),
                          kMaxHoldNs - std::min(kMaxHoldNs, now - heldSince_));
    if (wait <= 0) return true;
    dueAt_ = now + wait;
    return false;
}

void CFlushPacer::Flushed() {
    const int64_t end = clock_();
    Refill(end);
    // Refill has just credited this interval too: below the cap, a 10 ms flush costs 7 ms net.
    budget_ -= end - roundStart_;
    flushingNs_ += end - roundStart_;
    // However long one flush took, the debt is bounded: the hold after it is too.
    budget_ = std::max<int64_t>(budget_, -kMaxHoldNs);
    heldSince_ = -1;
    dueAt_ = -1;
}

void CFlushPacer::NothingHeld() {
    heldSince_ = -1;
    dueAt_ = -1;
}

int64_t CFlushPacer::DueInMilliseconds() const {
    if (dueAt_ < 0) return -1;
    const int64_t left = dueAt_ - clock_();
    // Rounded down, a last fraction of a millisecond would read as due now.
    return left <= 0 ? 0 : (left + 999'999) / 1'000'000;
}

bool CFlushPacer::NoticesDue(size_t receivers, uint64_t waiting) {
    const int64_t now = clock_();
    const bool stream = (waiting > 1 || noticesCarried_ > 1) && waiting < kFullBatchNotices;
    const int64_t hold = stream ? streamHoldNs_ : kNoticeHoldNs;
    if (receivers < kBusySends || noticesFlushedAt_ < 0 || now - noticesFlushedAt_ >= hold) {
        noticesStartedAt_ = now;
        return true;
    }
    noticesDueAt_ = noticesFlushedAt_ + hold;
    return false;
}

void CFlushPacer::NoticesFlushed(uint64_t notices) {
    const int64_t end = clock_();
    // Flushing for `took`, then holding for (kNoticeShareInverse - 1) x `took`.
    const int64_t took =
        noticesStartedAt_ < 0 ? 0 : std::min(end - noticesStartedAt_, kMaxNoticeHoldNs);
    // A 2 ms flush gives 78 ms; 1 ms is raised to 50, 10 ms cut to 250.
    streamHoldNs_ = std::clamp(took * (kNoticeShareInverse - 1), kNoticeHoldNs, kMaxNoticeHoldNs);
    noticesCarried_ = notices;
    noticesStartedAt_ = -1;
    noticesFlushedAt_ = end;
    noticesDueAt_ = -1;
}

int64_t CFlushPacer::NoticesDueInMilliseconds() const {
    if (noticesDueAt_ < 0) return -1;
    const int64_t left = noticesDueAt_ - clock_();
    return left <= 0 ? 0 : (left + 999'999) / 1'000'000;
}

void CFlushPacer::Refill(int64_t now) {
    // The first call has no earlier reading, so it credits nothing.
    if (refilledAt_ != 0)
        budget_ = std::min<int64_t>(
            kReserveNs,
            budget_ + static_cast<int64_t>(static_cast<double>(now - refilledAt_) * kShare));
    refilledAt_ = now;
}
