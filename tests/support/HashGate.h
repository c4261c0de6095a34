// A hash held open on a pipe, for tests of work done off the loop: once installed (in the
// server's process, from CServerHarness::SOptions::started), every password hash or check of
// the password "slow" waits until the test writes a byte to the pipe's other end.
#pragma once

#include <unistd.h>

#include <string_view>

#include "accounts/UPassword.h"

namespace UHashGate {

inline int gGateFd = -1;

inline void WaitForTheGate(std::string_view password) {
    if (password != "slow") return;
    char byte = 0;
    (void)!::read(gGateFd, &byte, 1);
}

// `readFd` is the pipe's read end.
inline void Install(int readFd) {
    gGateFd = readFd;
    UPassword::SetHashHookForTests(&WaitForTheGate);
}

}  // namespace UHashGate
