/*
 * Turns elapsed platform timers into queued messages. Start gets a handle from the platform and
 * records it in a table, Tick uses the table to find the timer and post its message, and Stop
 * cancels the handle and drops the entry. A handle is therefore in the table just while its timer
 * runs, and a late Tick for a stopped timer finds nothing. The table and the installed platform
 * are shared by the whole process.
 */
#include "support/UTimer.h"

#include <unordered_map>

#include "support/CTimerSchedule.h"

namespace {

struct STimers {
    std::unordered_map<uint64_t, UTimer*> byHandle;  // running timers by platform handle
    CPlatformTimers* installed = nullptr;
};

STimers& Timers() {
    static STimers timers;
    return timers;
}

}  // namespace

CPlatformTimers& UTimer::Platform() {
    static CSystemClock systemClock;
    static CTimerSchedule defaultSchedule(systemClock);
    CPlatformTimers* installed = Timers().installed;
    return installed != nullptr ? *installed : defaultSchedule;
}

void UTimer::SetPlatform(CPlatformTimers* platform) { Timers().installed = platform; }

std::unique_ptr<UTimer> UTimer::New(MessageHandler callback, void* context) {
    return std::unique_ptr<UTimer>(new UTimer(callback, context));
}

std::unique_ptr<UTimer> UTimer::NewStarted(MessageHandler callback, void* context,
                                           uint32_t intervalMs, bool periodic) {
    std::unique_ptr<UTimer> timer = New(callback, context);
    timer->Start(intervalMs, periodic);  // on failure the unique_ptr frees the timer
    return timer;
}

// Stop comes first so that no Tick can find this object again; a queued tick still carries this
// pointer, so it is removed too.
UTimer::~UTimer() {
    Stop();
    UMessageQueue::RemoveMessages(callback_, context_, this);
}

void UTimer::Start(uint32_t intervalMs, bool periodic) {
    // The old handle must be cancelled before it is overwritten. When Create then fails, the timer
    // is left stopped.
    Stop();
    uint64_t handle = Platform().Create(intervalMs, periodic);
    if (handle == 0) Raise(kErrMemory, kErrNoMemory);
    systemTimer_ = handle;
    oneShot_ = !periodic;
    Timers().byHandle[handle] = this;
}

void UTimer::Stop() {
    if (systemTimer_ == 0) return;
    Platform().Cancel(systemTimer_);
    Timers().byHandle.erase(systemTimer_);
    systemTimer_ = 0;
}

void UTimer::FireNow() { PostTick(); }

void UTimer::PostTick() {
    UMessageQueue::PostOrReplace(msgTimer, nullptr, 0, kPriorityTimer, callback_, context_, this);
}

void UTimer::Tick(uint64_t handle) {
    auto& byHandle = Timers().byHandle;
    auto it = byHandle.find(handle);
    if (it == byHandle.end()) return;
    // The pointer is copied out because Stop erases the entry that the iterator refers to.
    UTimer* timer = it->second;
    timer->PostTick();
    if (timer->oneShot_) timer->Stop();
}
