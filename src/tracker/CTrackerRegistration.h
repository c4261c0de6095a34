// CTrackerRegistration: the server announcing itself to its trackers.
//
// While announcing is on (option bit 0), a round runs once at once and then every 300 s from
// the tracker timer's tick. A round sends each of the five tracker entries that has an address,
// in order, one datagram (tracker/UTrackerDatagram.h): the server's name, description,
// listening port, connected count and identity, and that tracker's password. A dotted address
// is sent to at once; a host name is looked up without blocking the loop, and the datagram of
// the round that started the lookup goes out when the answer comes. A name that does not
// resolve means no datagram for that entry in that round. An error while sending (an address
// whose port cannot be read, a refused socket operation) ends the round: it escapes Round(),
// and from the timer's tick the message queue hands it to the server's error hook. Nothing is
// ever received from a tracker and nothing is logged per round; the counters say what was done.
//
// Everything runs on the event loop's thread. Ownership: the registration owns its timer and
// its pending lookups (cancelled when it is destroyed); the host, the sender and the resolver
// are not owned and must outlive it.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "net/UNameLookup.h"

struct SPreferences;
class UTimer;
class UTransport;

// Where a round's datagrams go: one datagram to an IPv4 address and port.
class CTrackerSender {
public:
    virtual ~CTrackerSender() = default;
    // address: network byte order. May raise SError, which ends the round.
    virtual void Send(uint32_t address, uint16_t port, std::span<const uint8_t> datagram) = 0;
};

// Host-name lookups that never block the loop.
class CTrackerResolver {
public:
    virtual ~CTrackerResolver() = default;
    // Starts a lookup; the callback runs later from the loop, or inside Start when the answer
    // is at hand at once (Start then returns 0).
    virtual uint64_t Start(const std::string& host, UNameLookup::Callback callback) = 0;
    // Forgets a lookup: its callback will not run.
    virtual void Cancel(uint64_t id) = 0;
};

// What a round reads from the server, at the moment it runs.
class CTrackerHost {
public:
    virtual ~CTrackerHost() = default;
    virtual const SPreferences& Preferences() const = 0;
    // The port the listener was opened on at start-up, not one configured since.
    virtual uint16_t ListeningPort() const = 0;
    virtual uint32_t ConnectedCount() const = 0;
};

// The tracker socket: a datagram UTransport sending to numeric addresses.
class CTransportTrackerSender final : public CTrackerSender {
public:
    // Makes the datagram socket; a socket failure raises the system error.
    CTransportTrackerSender();
    ~CTransportTrackerSender() override;
    void Send(uint32_t address, uint16_t port, std::span<const uint8_t> datagram) override;

private:
    std::unique_ptr<UTransport> socket_;
};

// Lookups through the transport's resolver (c-ares, driven by the event loop).
class CAresTrackerResolver final : public CTrackerResolver {
public:
    uint64_t Start(const std::string& host, UNameLookup::Callback callback) override;
    void Cancel(uint64_t id) override;
};

class CTrackerRegistration {
public:
    static constexpr uint32_t kIntervalMs = 300000;  // five minutes between rounds

    struct SCounters {
        uint64_t rounds = 0;         // rounds that got past the skip rules
        uint64_t datagrams = 0;      // datagrams handed to the sender
        uint64_t failedLookups = 0;  // names that did not resolve
    };

    // sender: the tracker socket, or nullptr when it could not be made (rounds then do
    // nothing). REQUIRES: host, sender and resolver outlive the registration.
    CTrackerRegistration(const CTrackerHost& host, CTrackerSender* sender,
                         CTrackerResolver& resolver);
    ~CTrackerRegistration();
    CTrackerRegistration(const CTrackerRegistration&) = delete;
    CTrackerRegistration& operator=(const CTrackerRegistration&) = delete;

    // Starts or stops the schedule by the announcing switch: on, the timer is (re)started as a
    // periodic 300 s timer and ticks once at once; off, it is stopped. Called at start-up and
    // whenever the settings were saved or reloaded.
    void ApplySchedule();
    bool IsScheduled() const;

    // One announce round (what the timer's tick runs). Raises SError when a send fails; the
    // entries after that one wait for the next round.
    void Round();

    const SCounters& Counters() const { return counters_; }
    size_t PendingLookups() const { return pending_.size(); }

private:
    void HandleTimer(void* object, uint32_t number, const uint8_t* data, size_t length);
    void Lookup(const std::string& host, uint16_t port, std::vector<uint8_t> datagram);
    void Send(uint32_t address, uint16_t port, const std::vector<uint8_t>& datagram);

    const CTrackerHost& host_;
    CTrackerSender* sender_;
    CTrackerResolver& resolver_;
    std::unique_ptr<UTimer> timer_;
    SCounters counters_;
    // Our key of each lookup in flight -> the resolver's id (0 while Start runs).
    std::unordered_map<uint64_t, uint64_t> pending_;
    uint64_t nextKey_ = 1;
};
