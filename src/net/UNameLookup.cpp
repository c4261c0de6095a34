/*
 * Turns host names into IPv4 addresses, either through one shared c-ares channel run by the event
 * loop or by a blocking getaddrinfo. An asynchronous lookup files its callback under a number and
 * hands c-ares that number; c-ares names the sockets it wants watched, and the loop's events and
 * timeouts lead back into it until Done finds the callback and runs it. The shared state has no
 * lock, so Start, Cancel and the loop must stay on one thread. ResolveNow touches none of it.
 */
#include "net/UNameLookup.h"

#include <ares.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/time.h>

#include <cstring>
#include <unordered_map>

#include "platform/UEventLoop.h"
#include "support/SError.h"

namespace {

class CResolver final : public CEventWatcher, public CTimeoutSource {
public:
    CResolver();
    uint64_t Start(const std::string& host, UNameLookup::Callback callback);
    // Only the entry goes: the query runs on inside c-ares and stays in running_ until Done, so
    // its timeouts are still served.
    void Cancel(uint64_t id) { pending_.erase(id); }
    size_t PendingCount() const { return pending_.size(); }

    void HandleEvents(int fd, uint32_t events) override;
    int64_t MillisecondsUntilDue() const override;
    void ProcessDue() override;

private:
    static void SocketState(void* data, ares_socket_t fd, int readable, int writable);
    static void Done(void* arg, int status, int timeouts, ares_addrinfo* result);

    ares_channel channel_ = nullptr;
    // Starts at 1 because 0 is Start's answer for a lookup already finished.
    uint64_t nextId_ = 1;
    std::unordered_map<uint64_t, UNameLookup::Callback> pending_;
    size_t running_ = 0;  // c-ares queries not yet completed, cancelled ones included
};

CResolver& Resolver() {
    static CResolver resolver;
    return resolver;
}

CResolver::CResolver() {
    int status = ares_library_init(ARES_LIB_INIT_ALL);
    if (status != ARES_SUCCESS) RaiseSystemCode(status, __FILE__, __LINE__);
    ares_options options{};
    options.sock_state_cb = &CResolver::SocketState;
    options.sock_state_cb_data = this;
    // c-ares reads only the option fields whose bit is in the mask.
    status = ares_init_options(&channel_, &options, ARES_OPT_SOCK_STATE_CB);
    if (status != ARES_SUCCESS) RaiseSystemCode(status, __FILE__, __LINE__);
    UEventLoop::AddTimeoutSource(this);
}

void CResolver::SocketState(void* data, ares_socket_t fd, int readable, int writable) {
    auto* self = static_cast<CResolver*>(data);
    uint32_t interest = (readable ? kEventRead : 0) | (writable ? kEventWrite : 0);
    // No interest in either direction means c-ares is finished with the socket and about to close
    // it, so it must leave the loop now.
    if (interest == 0) {
        UEventLoop::Unwatch(fd);
    } else if (UEventLoop::IsWatched(fd)) {
        UEventLoop::Modify(fd, interest);
    } else {
        UEventLoop::Watch(fd, interest, self);
    }
}

void CResolver::HandleEvents(int fd, uint32_t events) {
    // An error or hangup is passed on as both readable and writable, so that c-ares touches the
    // socket and finds the failure itself.
    bool failed = (events & (kEventError | kEventHangup)) != 0;
    ares_socket_t r = (events & kEventRead) || failed ? fd : ARES_SOCKET_BAD;
    ares_socket_t w = (events & kEventWrite) || failed ? fd : ARES_SOCKET_BAD;
    ares_process_fd(channel_, r, w);
}

int64_t CResolver::MillisecondsUntilDue() const {
    if (running_ == 0) return -1;
    timeval tv{};
    timeval* left = ares_timeout(channel_, nullptr, &tv);
    if (left == nullptr) return -1;
    // Rounded up, so the loop does not wake before the timeout is due: 1 s and 200 us give 1000 +
    // 1199 / 1000 = 1001 ms.
    return int64_t{left->tv_sec} * 1000 + (left->tv_usec + 999) / 1000;
}

void CResolver::ProcessDue() {
    // With no socket named, c-ares only handles the queries whose time is up.
    if (running_ != 0) ares_process_fd(channel_, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
}

uint64_t CResolver::Start(const std::string& host, UNameLookup::Callback callback) {
    uint64_t id = nextId_++;
    // Entry and count come before the query, as Done may run inside ares_getaddrinfo.
    pending_.emplace(id, std::move(callback));
    ++running_;
    ares_addrinfo_hints hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    // The id, not a pointer, travels through c-ares: a cancelled lookup simply has no entry.
    ares_getaddrinfo(channel_, host.c_str(), nullptr, &hints, &CResolver::Done,
                     // NOLINTNEXTLINE(performance-no-int-to-ptr): an id, never dereferenced
                     reinterpret_cast<void*>(static_cast<uintptr_t>(id)));
    // A missing entry means Done has already run the callback.
    return pending_.count(id) ? id : 0;
}

void CResolver::Done(void* arg, int status, int, ares_addrinfo* result) {
    CResolver& self = Resolver();
    --self.running_;
    bool found = false;
    uint32_t address = 0;
    if (status == ARES_SUCCESS && result != nullptr) {
        for (ares_addrinfo_node* n = result->nodes; n != nullptr; n = n->ai_next) {
            if (n->ai_family == AF_INET && n->ai_addr != nullptr) {
                sockaddr_in sin;
                std::memcpy(&sin, n->ai_addr, sizeof sin);
                address = sin.sin_addr.s_addr;
                found = true;
                break;
            }
        }
    }
    // Freed before the check for a cancelled lookup, which returns early; the address is already
    // copied out.
    if (result != nullptr) ares_freeaddrinfo(result);
    auto it = self.pending_.find(static_cast<uint64_t>(reinterpret_cast<uintptr_t>(arg)));
    if (it == self.pending_.end()) return;  // cancelled
    // Moved out and erased first, so the callback may itself start or cancel lookups, which
    // changes the map.
    UNameLookup::Callback callback = std::move(it->second);
    self.pending_.erase(it);
    callback(found, address);
}

}  // namespace

namespace UNameLookup {

uint64_t Start(const std::string& host, Callback callback) {
    return Resolver().Start(host, std::move(callback));
}

void Cancel(uint64_t id) { Resolver().Cancel(id); }

size_t PendingCount() { return Resolver().PendingCount(); }

// `address` is written only on success.
bool ResolveNow(const std::string& host, uint32_t& address) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    // Naming one socket type keeps getaddrinfo from listing each address once per type.
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* result = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &result) != 0 || result == nullptr) return false;
    bool found = false;
    for (addrinfo* n = result; n != nullptr; n = n->ai_next) {
        if (n->ai_family == AF_INET && n->ai_addr != nullptr) {
            sockaddr_in sin;
            std::memcpy(&sin, n->ai_addr, sizeof sin);
            address = sin.sin_addr.s_addr;
            found = true;
            break;
        }
    }
    freeaddrinfo(result);
    return found;
}

}  // namespace UNameLookup
