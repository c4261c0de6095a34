// UTimer: timers that deliver their ticks as posted messages.
//
// A tick is msgTimer (2) posted with PostOrReplace at priority -20 to the timer's callback and
// context, with the timer as the message's object and no data. Because ticks replace each
// other, a timer never has more than one waiting tick however slow the server is.
//
// Ownership: New and NewStarted return the timer; destroying it (or Dispose) stops it and
// removes its waiting ticks from the queue. The callback's context is not owned.
//
// The platform side is CPlatformTimers: it starts and cancels platform timers by handle and
// calls UTimer::Tick(handle) when one elapses. The event loop drives the installed one
// (UTimer::Platform()); tests install a CTimerSchedule over a CFakeClock and fire it by hand.
#pragma once

#include <cstdint>
#include <memory>

#include "support/UMessageQueue.h"

class CPlatformTimers {
public:
    virtual ~CPlatformTimers() = default;
    // Starts a platform timer due in intervalMs, then every intervalMs when periodic; when it
    // elapses the platform calls UTimer::Tick(handle). Returns a non-zero handle, or 0 when no
    // timer can be had.
    virtual uint64_t Create(uint32_t intervalMs, bool periodic) = 0;
    // Cancels a timer; unknown handles are ignored.
    virtual void Cancel(uint64_t handle) = 0;
    // For the event loop's wait: milliseconds until the earliest timer is due (0 when one is
    // due now), or -1 when no timer runs.
    virtual int64_t MillisecondsUntilNext() const = 0;
    // Calls UTimer::Tick for every timer that is due, rescheduling periodic ones.
    virtual void FireDue() = 0;
};

class UTimer {
public:
    // A stopped timer.
    static std::unique_ptr<UTimer> New(MessageHandler callback, void* context);
    // A timer started at once; raises SError kErrNoMemory when no platform timer can be had.
    static std::unique_ptr<UTimer> NewStarted(MessageHandler callback, void* context,
                                              uint32_t intervalMs, bool periodic);
    // Dispose: stops the timer and removes its waiting ticks.
    ~UTimer();
    static void Dispose(std::unique_ptr<UTimer>& timer) { timer.reset(); }

    UTimer(const UTimer&) = delete;
    UTimer& operator=(const UTimer&) = delete;

    // Stops the timer when running, then starts it with the new interval (an interval of 0
    // counts as 1 ms). A one-shot timer stops after its next tick. A refused platform timer
    // raises SError kErrNoMemory.
    void Start(uint32_t intervalMs, bool periodic);
    // Stops the platform timer; a tick already waiting stays queued.
    void Stop();
    // Queues one tick now, as if the interval had passed (running or not).
    void FireNow();
    bool IsRunning() const { return systemTimer_ != 0; }

    // The platform's entry: the timer with this handle has elapsed. Unknown handles are
    // ignored.
    static void Tick(uint64_t handle);

    // The platform timers in use: the installed one, else a process-wide CTimerSchedule over
    // the system clock. Install only while no timer is running; nullptr restores the default.
    static CPlatformTimers& Platform();
    static void SetPlatform(CPlatformTimers* platform);

private:
    UTimer(MessageHandler callback, void* context) : callback_(callback), context_(context) {}
    void PostTick();

    uint64_t systemTimer_ = 0;  // the platform handle, 0 while stopped
    MessageHandler callback_;
    void* context_;
    bool oneShot_ = false;
};
