// What the server says about its ports: the start line, and a failure with the system's own
// reason ("already in use" only when it is), the port and how to change it.
#include "core/UListenTexts.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace {

// The transfer port is the control port plus one, so 5500 is shown with 5501. Address 0 is printed
// as 0.0.0.0.
TEST(ListenTexts, TheStartLineNamesTheAddressAndBothPorts) {
    EXPECT_EQ(UListenTexts::ListeningLine(0, 5500), "Listening on 0.0.0.0:5500 (transfers 5501)");
    // The address is read from its high byte down: C0, 00, 02, 07 give 192.0.2.7.
    EXPECT_EQ(UListenTexts::ListeningLine(0xC0000207, 80),
              "Listening on 192.0.2.7:80 (transfers 81)");
}

TEST(ListenTexts, ABindFailureGivesTheSystemsReasonAndTheWayOut) {
    // The fields are address, port, whether it is the transfer port, and the errno of the failed
    // bind.
    const SBindFailure inUse{0, 5500, false, EADDRINUSE};
    EXPECT_EQ(UListenTexts::BindFailureLine(inUse),
              "Cannot listen on 0.0.0.0:5500 (the control port): Address already in use");
    EXPECT_NE(UListenTexts::HeadlessBindFailure(inUse).find("corvane-admin prefs set port N"),
              std::string::npos);
    EXPECT_EQ(UListenTexts::ConsoleBindAlert(inUse).rfind(
                  "Cannot bind to the specified address because it is already in use.", 0),
              0u);

    // The failing port is 81, and the text works back by one to name the control port 80 that the
    // operator can change.
    const SBindFailure privileged{0, 81, true, EACCES};
    EXPECT_EQ(UListenTexts::BindFailureLine(privileged),
              "Cannot listen on 0.0.0.0:81 (the transfer port of 80): Permission denied");
    const std::string headless = UListenTexts::HeadlessBindFailure(privileged);
    // EACCES brings the hint about low ports and must not bring the "already in use" wording,
    // which belongs to EADDRINUSE.
    EXPECT_NE(headless.find("below 1024"), std::string::npos) << headless;
    EXPECT_EQ(headless.find("already in use"), std::string::npos) << headless;
    const std::string alert = UListenTexts::ConsoleBindAlert(privileged);
    EXPECT_EQ(alert.find("already in use"), std::string::npos) << alert;
    EXPECT_NE(alert.find("Permission denied"), std::string::npos) << alert;
    EXPECT_NE(alert.find("Options/General"), std::string::npos) << alert;

    const SBindFailure notHere{0xC0000207, 5500, false, EADDRNOTAVAIL};
    EXPECT_NE(UListenTexts::BindFailureLine(notHere).find("192.0.2.7:5500"), std::string::npos);
}

}  // namespace
