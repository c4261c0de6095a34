// The listen address (Settings.conf "bind"): the control and transfer ports listen on it alone,
// and the start line says where.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "support/ServerHarness.h"
#include "support/TestClient.h"

namespace {

// True when a TCP connection to the address and port is accepted.
bool Reaches(const char* address, uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    ::inet_pton(AF_INET, address, &to.sin_addr);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
    ::close(fd);
    return ok;
}

TEST(ListenAddress, ThePortsListenOnTheAddressTheSettingsName) {
    CServerHarness::SOptions options;
    options.setup = [](CTempFolder& folder) {
        folder.WriteFile("Settings.conf", "bind 127.0.0.1\n");
    };
    CServerHarness server(options);
    ASSERT_TRUE(server.WaitForLog("Corvane Server started"));
    const uint16_t port = server.Port();
    EXPECT_TRUE(server.WaitForLog("Listening on 127.0.0.1:" + std::to_string(port) +
                                  " (transfers " + std::to_string(port + 1) + ")"));
    EXPECT_TRUE(Reaches("127.0.0.1", port));
    EXPECT_TRUE(Reaches("127.0.0.1", static_cast<uint16_t>(port + 1)));
    // Another of the host's addresses (all of 127/8 is the loopback) is not listened on.
    EXPECT_FALSE(Reaches("127.0.0.2", port));
    EXPECT_FALSE(Reaches("127.0.0.2", static_cast<uint16_t>(port + 1)));
    CTestClient client(port);
    EXPECT_EQ(client.Handshake(), 0);
}

TEST(ListenAddress, WithoutTheSettingEveryAddressIsListenedOn) {
    CServerHarness server;
    ASSERT_TRUE(server.WaitForLog("Corvane Server started"));
    EXPECT_TRUE(server.WaitForLog("Listening on 0.0.0.0:" + std::to_string(server.Port())));
    EXPECT_TRUE(Reaches("127.0.0.2", server.Port()));
    // A new address, like a new port, is for the next start; the reload says so.
    server.Folder().WriteFile("Settings.conf", "bind 127.0.0.1\n");
    server.Signal(SIGHUP);
    EXPECT_TRUE(server.WaitForLog("The listen address 127.0.0.1 takes effect at the next start"));
    EXPECT_TRUE(Reaches("127.0.0.2", server.Port()));
}

}  // namespace
