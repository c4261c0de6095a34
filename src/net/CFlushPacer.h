// CFlushPacer: when the round-end flush of control output may go.
//
// A send costs the sender the way through the network stack (on loopback the receiving side's
// too, and the wake-up of the reader), a cost per system call that hardly depends on the bytes:
// when lines keep coming for many receivers, flushing every round spends one call per receiver
// per line and leaves little time for reading. So while rounds that send to many connections
// come in quick succession (kBusyRounds of them within kBusyWindowNs of the time the loop spent
// outside these flushes: a stream of chat lines to everybody, a burst of logins, or logins that
// come one at a time but each flush to thousands of receivers takes longer than the gap between
// them), the flushes may use about kShare of the time, with a reserve
// of kReserveNs of flushing for bursts: once the reserve is spent, control output is held back
// for a few milliseconds (never more than kMaxHoldNs) and the lines of several rounds go to each
// receiver in one call. Otherwise (a line now and then, a login's notice and a leave's after
// it, however many receivers) every round flushes at once. Answers and transfers are never held
// back (HoldsBack).
//
// The pacer only decides; the caller flushes and wakes the loop when DueInMilliseconds says.
// It reads time from the clock it was made with (a steady clock of nanoseconds), so that tests
// drive it without waiting.
#pragma once

#include <cstdint>
#include <functional>

class CFlushPacer {
public:
    // Nanoseconds of a steady clock; only differences matter, but 0 must lie before any round.
    using Clock = std::function<int64_t()>;
    // The steady clock (CLOCK_MONOTONIC, which counts from the boot).
    static int64_t SteadyNanoseconds();

    static constexpr double kShare = 0.3;
    static constexpr int64_t kReserveNs = 500'000'000;  // of flushing, for bursts
    static constexpr int64_t kMaxHoldNs = 25'000'000;   // output never waits longer than this
    // A round that queues this many transactions or more reaches many connections.
    static constexpr uint64_t kBusySends = 64;
    // Output is held only while this many busy rounds ended within kBusyWindowNs, counted
    // without the time the full flushes took (a flush that fills the gap to the next round
    // makes the rounds no less frequent for the loop).
    static constexpr size_t kBusyRounds = 8;
    static constexpr int64_t kBusyWindowNs = 100'000'000;

    explicit CFlushPacer(Clock clock = &SteadyNanoseconds);

    // At the end of a round that has output waiting, `sends` the transactions it queued.
    // Returns whether all of its output may go now. When not, only what HoldsBack lets through
    // goes, the rest stays queued for a later round, and DueInMilliseconds says when that may
    // flush.
    bool RoundEnded(uint64_t sends);
    // After the full flush that RoundEnded allowed: charges its time to the budget.
    void Flushed();
    // Milliseconds (rounded up) until held output may go: 0 now, -1 when nothing is held.
    int64_t DueInMilliseconds() const;
    // What a held round kept back has gone another way (its connections closed, or flushed
    // themselves): nothing waits for the pacer. Without this the hold stays due, and the loop
    // that asks when to wake would poll without waiting until some later hold ends.
    void NothingHeld();
    bool Holding() const { return dueAt_ >= 0; }

    // Notices about other users (a login's, a leave's) to connections that get nothing else:
    // when `receivers` connections hold such notices, `waiting` of them (logins, leaves,
    // changes: one each, however many receivers), whether they go now. A notice reaching
    // fewer than kBusySends connections goes at once, and so does the first after a quiet
    // while; one that follows another notices' flush within the hold waits until the hold has
    // passed since it, so that the notices of logins one after the other go to each receiver
    // together. The hold is kNoticeHoldNs (at most 1 s / kNoticeHoldNs flushes a second) while
    // the notices come one by one (a login, then its leave). When several wait, or the last
    // flush carried several, they keep coming (a burst of logins): the hold is then long
    // enough that the notices' flushes take at most 1 / kNoticeShareInverse of the time, as
    // long as the last flush took (kNoticeShareInverse - 1 times that), but never more than
    // kMaxNoticeHoldNs. With thousands of receivers a flush is dear, and each one saved
    // carries the notices of more logins in the next. Once kFullBatchNotices wait, a send to
    // each receiver carries them all and a longer hold saves little more per notice, while a
    // storm of them (thousands of clients coming back from away at once, each a notice to
    // everybody) would only pile up behind it: the short hold applies again.
    static constexpr int64_t kNoticeHoldNs = 50'000'000;
    static constexpr int64_t kNoticeShareInverse = 40;
    static constexpr int64_t kMaxNoticeHoldNs = 250'000'000;
    static constexpr uint64_t kFullBatchNotices = 64;
    bool NoticesDue(size_t receivers, uint64_t waiting = 1);
    // After the flush that NoticesDue allowed, which carried `notices` notices.
    void NoticesFlushed(uint64_t notices = 1);
    // Milliseconds (rounded up) until held notices may go: 0 now, -1 when none are held.
    int64_t NoticesDueInMilliseconds() const;
    // The held notices have gone another way (with other output to their connections, or as
    // those closed): none wait any more (the time of the last notices' flush stays).
    void NoNoticesHeld() { noticesDueAt_ = -1; }
    bool HoldingNotices() const { return noticesDueAt_ >= 0; }

    // Whether a held round keeps a connection's output back: only plain control output (a
    // notice) waits; bulk output (a transfer's) and an answer its peer waits for never do.
    static bool HoldsBack(bool bulk, bool answer) { return !bulk && !answer; }

private:
    void Refill(int64_t now);

    Clock clock_;
    // The clock less the time of every full flush so far.
    int64_t FreeTime(int64_t now) const { return now - flushingNs_; }

    // When the last few busy rounds ended (in FreeTime), the latest first; 0: none yet.
    int64_t busyRounds_[kBusyRounds] = {};
    int64_t flushingNs_ = 0;
    int64_t budget_ = kReserveNs;
    int64_t refilledAt_ = 0;
    int64_t roundStart_ = 0;
    int64_t heldSince_ = -1;
    int64_t dueAt_ = -1;
    int64_t noticesStartedAt_ = -1;
    int64_t noticesFlushedAt_ = -1;
    int64_t noticesDueAt_ = -1;
    // The notices the last flush carried, and the hold while they keep coming.
    uint64_t noticesCarried_ = 0;
    int64_t streamHoldNs_ = kNoticeHoldNs;
};
