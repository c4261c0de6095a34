#include "tracker/CTrackerModule.h"

#include "core/CServer.h"
#include "persistence/UPreferences.h"
#include "support/SError.h"
#include "support/UMessageQueue.h"

CTrackerModule::CTrackerModule() = default;
CTrackerModule::~CTrackerModule() = default;

void CTrackerModule::Register(CDispatchTable&) {}

void CTrackerModule::Started(CServer& server) {
    server_ = &server;
    // The listener was just bound on this port; a port saved later waits for the next start.
    port_ = server.Preferences().serverPort;
    try {
        sender_ = std::make_unique<CTransportTrackerSender>();
    } catch (const SError& error) {
        // No tracker socket: rounds do nothing, and the server serves its clients all the
        // same. The error is the operator's to see in the error log.
        sender_.reset();
        UMessageQueue::PostError(error);
    }
    const CTrackerHost& host = *this;
    registration_ = std::make_unique<CTrackerRegistration>(host, sender_.get(), resolver_);
    registration_->ApplySchedule();
}

void CTrackerModule::Shutdown(CServer&) {
    // No round after the end: lookups in flight are dropped with the registration.
    registration_.reset();
}

void CTrackerModule::PreferencesChanged(CServer&, const SPreferences&) {
    if (registration_) registration_->ApplySchedule();
}

const SPreferences& CTrackerModule::Preferences() const { return server_->Preferences(); }

uint32_t CTrackerModule::ConnectedCount() const {
    return static_cast<uint32_t>(server_->Clients().size());
}
