/*
 * Composes the texts about listening ports from an address, a port and an errno value, without
 * touching a socket. The failure line is the base of the headless message, while the console alert
 * has wording of its own.
 */
#include "core/UListenTexts.h"

#include <cerrno>
#include <cstring>

#include "net/SNetAddress.h"

namespace UListenTexts {

namespace {

std::string AddressAndPort(uint32_t address, uint16_t port) {
    return UNetAddress::AddressText(address) + ":" + std::to_string(port);
}

}  // namespace

// The transfer port is computed here, not passed in: 5500 is shown with transfers 5501.
std::string ListeningLine(uint32_t address, uint16_t port) {
    return "Listening on " + AddressAndPort(address, port) + " (transfers " +
           std::to_string(static_cast<uint32_t>(port) + 1) + ")";
}

std::string BindFailureLine(const SBindFailure& failure) {
    // `port` is the one that failed, so for a transfer port the control port is one below: 5501 is
    // reported as the transfer port of 5500.
    const std::string which = failure.transfer
                                  ? "the transfer port of " + std::to_string(failure.port - 1)
                                  : std::string("the control port");
    return "Cannot listen on " + AddressAndPort(failure.address, failure.port) + " (" + which +
           "): " + std::strerror(failure.error);
}

std::string HeadlessBindFailure(const SBindFailure& failure) {
    std::string text = BindFailureLine(failure) + ". ";
    // The hint needs both conditions: a refused permission on port 1024 or above, or another error
    // on a low port, gets only the general advice.
    if (failure.error == EACCES && failure.port < 1024)
        text += "Ports below 1024 need privileges the server should not have. ";
    return text +
           "Choose another port with: corvane-admin prefs set port N (its transfer port is the "
           "next one)";
}

std::string ConsoleBindAlert(const SBindFailure& failure) {
    // Only this error gets the fixed text; any other puts the system's reason in the same advice.
    // Neither names the address or port.
    if (failure.error == EADDRINUSE)
        return "Cannot bind to the specified address because it is already in use. Please "
               "change the \"Server port number\" from \"Options/General\" and restart the "
               "server.";
    return "Cannot bind to the specified address: " + std::string(std::strerror(failure.error)) +
           ". Please change the \"Server port number\" from \"Options/General\" and restart the "
           "server.";
}

}  // namespace UListenTexts
