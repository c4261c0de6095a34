// The tracker family: the server's announcements to its trackers as a module of the server.
//
// Once the listeners are bound (Started) it makes the tracker socket and the registration and
// starts the schedule when announcing is on; whenever the settings change as a whole (the
// options saved, Prefs read again on SIGHUP) it starts or stops the schedule again, which
// also sends a round at once while announcing is on. Rounds read the settings in force at the
// moment they run, and the port the server opened at start-up (a port configured since takes
// effect at the next start). It serves no transaction.
#pragma once

#include <memory>

#include "core/CServerModule.h"
#include "tracker/CTrackerRegistration.h"

class CTrackerModule final : public CServerModule, private CTrackerHost {
public:
    CTrackerModule();
    ~CTrackerModule() override;

    void Register(CDispatchTable& table) override;
    void Started(CServer& server) override;
    void Shutdown(CServer& server) override;
    void PreferencesChanged(CServer& server, const SPreferences& before) override;

    // The registration, once started (tests read its counters); nullptr before.
    const CTrackerRegistration* Registration() const { return registration_.get(); }

private:
    const SPreferences& Preferences() const override;
    uint16_t ListeningPort() const override { return port_; }
    uint32_t ConnectedCount() const override;

    CServer* server_ = nullptr;
    uint16_t port_ = 0;
    std::unique_ptr<CTrackerSender> sender_;
    CAresTrackerResolver resolver_;
    std::unique_ptr<CTrackerRegistration> registration_;
};
