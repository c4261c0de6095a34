// corvane-server --check: what would keep the server in a folder from starting as the operator
// means it to, found without starting it (like nginx -t). Nothing is changed and nothing but a
// test socket is made.
//
// Checked, in this order: the data file; Prefs; Settings.conf (every line it could not use);
// Banned; every account record under Users/; every news category file under News/ and the
// accounts' own News/; Agreement.txt (at most 65535 bytes, a plain file); the banner image
// the settings name; then the control port and the transfer port (the next one) are bound on
// the listen address ("bind") and closed again. A server already running in the folder holds
// the ports: that is said, and the ports are not tried.
#pragma once

#include <string>
#include <vector>

namespace UServerCheck {

struct SReport {
    std::vector<std::string> lines;  // "Prefs: ok", "Banned: DAMAGED: ...", in order
    int problems = 0;                // lines that would keep the server from running right
};

// `folder` is the server folder. The data file is the one already open, else it is looked for
// the way the server does (URez::Open).
SReport Check(const std::string& folder);

// Whether a port can be bound for listening on the address (host order; 0: every address):
// empty when it can, else the reason in words ("Address already in use"; errno's text).
std::string TryBind(uint32_t hostOrderAddress, uint16_t port);

}  // namespace UServerCheck
