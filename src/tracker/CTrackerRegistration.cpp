#include "tracker/CTrackerRegistration.h"

#include "net/SNetAddress.h"
#include "net/UTransport.h"
#include "persistence/UPreferences.h"
#include "support/SError.h"
#include "support/UMessageQueue.h"
#include "support/UTimer.h"
#include "tracker/UTrackerDatagram.h"

CTransportTrackerSender::CTransportTrackerSender()
    : socket_(UTransport::New(UTransport::kDatagram)) {}

CTransportTrackerSender::~CTransportTrackerSender() = default;

void CTransportTrackerSender::Send(uint32_t address, uint16_t port,
                                   std::span<const uint8_t> datagram) {
    SNetAddress to;
    to.port = port;
    to.address = address;
    socket_->SendDatagram(&to, sizeof to, datagram.data(), datagram.size());
}

uint64_t CAresTrackerResolver::Start(const std::string& host, UNameLookup::Callback callback) {
    return UNameLookup::Start(host, std::move(callback));
}

void CAresTrackerResolver::Cancel(uint64_t id) { UNameLookup::Cancel(id); }

CTrackerRegistration::CTrackerRegistration(const CTrackerHost& host, CTrackerSender* sender,
                                           CTrackerResolver& resolver)
    : host_(host),
      sender_(sender),
      resolver_(resolver),
      timer_(
          UTimer::New(UMessageQueue::MemberHandler<&CTrackerRegistration::HandleTimer>(), this)) {}

CTrackerRegistration::~CTrackerRegistration() {
    for (const auto& [key, id] : pending_)
        if (id != 0) resolver_.Cancel(id);
}

void CTrackerRegistration::ApplySchedule() {
    if (host_.Preferences().options & kOptionAnnounce) {
        timer_->Start(kIntervalMs, true);
        timer_->FireNow();
    } else {
        timer_->Stop();
    }
}

bool CTrackerRegistration::IsScheduled() const { return timer_->IsRunning(); }

void CTrackerRegistration::HandleTimer(void*, uint32_t number, const uint8_t*, size_t) {
    if (number == msgTimer) Round();
}

void CTrackerRegistration::Round() {
    const SPreferences& prefs = host_.Preferences();
    if (sender_ == nullptr || prefs.serverName.empty() || !(prefs.options & kOptionAnnounce))
        return;
    ++counters_.rounds;
    std::vector<uint8_t> common =
        UTrackerDatagram::BuildCommon(host_.ListeningPort(), host_.ConnectedCount(), prefs.serverId,
                                      prefs.serverName, prefs.serverDescription);
    for (const STrackerEntry& entry : prefs.trackers) {
        if (entry.address.empty()) continue;
        // The port rule: with no colon the entry's port (5499) is used; with one, the decimal
        // number after it. An address whose port cannot be read raises 8/101 here.
        SNameAddress record = SNameAddress::Make(entry.address, entry.port);
        SResolvedTarget target = UNetAddress::Parse(&record, record.Size());
        std::vector<uint8_t> datagram = UTrackerDatagram::WithPassword(common, entry.password);
        if (target.isName)
            Lookup(target.host, target.port, std::move(datagram));
        else
            Send(target.address, target.port, datagram);
    }
}

void CTrackerRegistration::Send(uint32_t address, uint16_t port,
                                const std::vector<uint8_t>& datagram) {
    sender_->Send(address, port, datagram);
    ++counters_.datagrams;
}

void CTrackerRegistration::Lookup(const std::string& host, uint16_t port,
                                  std::vector<uint8_t> datagram) {
    // Each entry has its own lookup, so five names in a round never wait on each other (the
    // transport's own name form would resolve a second name while the first is pending by
    // blocking the loop).
    uint64_t key = nextKey_++;
    pending_.emplace(key, 0);
    uint64_t id = resolver_.Start(
        host, [this, key, port, datagram = std::move(datagram)](bool found, uint32_t address) {
            pending_.erase(key);
            if (!found) {
                ++counters_.failedLookups;
                return;
            }
            // The answer comes from the loop, not from the round: an error here goes to the
            // error hook the way an escaped error of a message handler does.
            try {
                if (sender_ != nullptr) Send(address, port, datagram);
            } catch (const SError& error) {
                UMessageQueue::PostError(error);
            }
        });
    auto it = pending_.find(key);
    if (it != pending_.end()) it->second = id;
}
