// UNameLookup: host-name lookups for the transport.
//
// Start runs an asynchronous lookup (c-ares) whose sockets and retry timeouts are driven by the
// event loop; the callback runs from the loop's dispatch, or inside Start when the answer is at
// hand at once (the hosts file), and Start then returns 0. ResolveNow is the blocking form
// (getaddrinfo), for the rare case that cannot wait.
// Only IPv4: the protocol carries 4-byte addresses.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace UNameLookup {

// found: the name resolved; address: its first IPv4 address, network byte order.
using Callback = std::function<void(bool found, uint32_t address)>;

// Starts a lookup of host. Returns its id, or 0 when the lookup finished at once (the name was
// in the hosts file, or could not even start): the callback has then already run.
uint64_t Start(const std::string& host, Callback callback);

// Forgets a lookup: its callback will not run. Unknown ids are ignored.
void Cancel(uint64_t id);

// Lookups waiting for an answer (tests).
size_t PendingCount();

// Resolves host now, waiting for the answer; false when it does not resolve.
bool ResolveNow(const std::string& host, uint32_t& address);

}  // namespace UNameLookup
