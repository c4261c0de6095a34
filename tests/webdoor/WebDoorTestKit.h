// Shared pieces of the web door's end-to-end tests: a server with the door on a free port and
// a small web folder, and a plain HTTP client over a blocking socket with time-outs.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <string>

#include "net/CTlsContext.h"
#include "support/ProtocolNumbers.h"
#include "support/ServerHarness.h"
#include "support/TestClient.h"
#include "support/WebSocketBridge.h"
#include "support/WebSocketFrames.h"

namespace web_test {

inline const std::string kIndexPage = "<!doctype html><title>Corvane</title>";
inline const std::string kIndexGzip = "\x1f\x8b pretend gzip";

// An answer as read off the socket.
struct SHttp {
    int status = 0;
    std::string line;
    std::string head;  // the fields, lower-cased names
    std::string body;
    std::string Field(const std::string& name) const {
        const std::string key = "\n" + name + ": ";
        size_t at = head.find(key);
        if (at == std::string::npos) return {};
        at += key.size();
        return head.substr(at, head.find('\r', at) - at);
    }
};

inline int Connect(uint16_t port, const char* source = "127.0.0.1") {
    return ConnectLoopback(port, source);
}

inline void SendAll(int fd, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return;
        done += static_cast<size_t>(n);
    }
}

// Reads more into the buffer; false on time-out or close.
inline bool ReadMore(int fd, std::string& buffer, int timeoutMs = 10000) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) <= 0) return false;
    char chunk[65536];
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<size_t>(n));
    return true;
}

// One answer from the buffer and the socket (the body by its Content-Length; none for 304 and
// for a HEAD).
inline SHttp ReadAnswer(int fd, std::string& buffer, bool headRequest) {
    SHttp a;
    while (buffer.find("\r\n\r\n") == std::string::npos)
        if (!ReadMore(fd, buffer)) return a;
    const size_t end = buffer.find("\r\n\r\n");
    std::string head = buffer.substr(0, end + 2);
    buffer.erase(0, end + 4);
    a.line = head.substr(0, head.find("\r\n"));
    if (a.line.size() >= 12) a.status = std::stoi(a.line.substr(9, 3));
    a.head = "\n";
    for (size_t i = a.line.size() + 2; i < head.size(); ++i) {
        // Lower-case each name (up to its colon).
        size_t eol = head.find("\r\n", i);
        std::string fieldLine = head.substr(i, eol - i);
        size_t colon = fieldLine.find(':');
        for (size_t k = 0; k < colon && k < fieldLine.size(); ++k)
            fieldLine[k] =
                static_cast<char>(std::tolower(static_cast<unsigned char>(fieldLine[k])));
        a.head += fieldLine + "\r\n";
        i = eol + 1;
    }
    const std::string length = a.Field("content-length");
    if (!headRequest && a.status != 304 && !length.empty()) {
        const size_t n = std::stoul(length);
        while (buffer.size() < n)
            if (!ReadMore(fd, buffer)) break;
        a.body = buffer.substr(0, n);
        buffer.erase(0, std::min(n, buffer.size()));
    }
    return a;
}

// True when the peer closed within the time-out.
inline bool PeerClosed(int fd, int timeoutMs) {
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, timeoutMs) <= 0) return false;
        char chunk[4096];
        ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) return true;
    }
}

// Polls until `holds()` is true; false when it still is not after the bound (a bound on a
// hang: it runs out only when the test fails anyway).
template <class FHolds>
bool Eventually(FHolds&& holds, int timeoutMs = 30000) {
    for (int waited = 0; !holds(); waited += 10) {
        if (waited >= timeoutMs) return false;
        ::usleep(10000);
    }
    return true;
}

// Runs a shell command to its end (waited for by a marker file: the harness's signal set-up
// may keep system() from waiting for its child).
inline void RunShell(CTempFolder& folder, const std::string& command) {
    const std::string marker = folder / "shell-done";
    ::unlink(marker.c_str());
    (void)!std::system(("(" + command + "); touch " + marker).c_str());
    for (int i = 0; i < 300 && ::access(marker.c_str(), F_OK) != 0; ++i) ::usleep(50000);
}

// A server with the web door on and a small web folder beside a secret it must never serve.
struct SWebServed {
    uint16_t web;
    CServerHarness server;

    explicit SWebServed(const std::string& settings = "", const std::string& agreement = "")
        : web(0), server(Options(&web, settings, agreement)) {
        EXPECT_TRUE(server.WaitForLog("Web door listening on"));
    }

    // The web port is picked afresh for each start the harness makes (it is only read while
    // the server starts).
    static CServerHarness::SOptions Options(uint16_t* web, const std::string& settings,
                                            const std::string& agreement) {
        CServerHarness::SOptions o;
        o.pickPorts = [web] { *web = CServerHarness::FreePortPair(); };
        o.setup = [web, settings, agreement](CTempFolder& folder) {
            if (!agreement.empty()) folder.WriteFile("Agreement.txt", agreement);
            if (settings.find("tls on") != std::string::npos) {
                std::string reason;
                EXPECT_TRUE(UTlsFiles::MakeSelfSigned(folder / "web.crt", folder / "web.key",
                                                      "127.0.0.1", true, 30, reason))
                    << reason;
            }
            folder.WriteFile("Settings.conf", "web on\nweb.port " + std::to_string(*web) +
                                                  "\nweb.folder site\n" + settings);
            folder.WriteFile("secret.txt", "server secret");
            ::mkdir((folder / "site").c_str(), 0755);
            ::mkdir((folder / "site/img").c_str(), 0755);
            folder.WriteFile("site/index.html", kIndexPage);
            folder.WriteFile("site/index.html.gz", kIndexGzip);
            folder.WriteFile("site/app.js", "let x;");
            folder.WriteFile("site/.hidden", "hidden");
            (void)!::symlink((folder / "secret.txt").c_str(), (folder / "site/leak.txt").c_str());
        };
        return o;
    }

    // One request on a new connection, its answer.
    SHttp Get(const std::string& request, const char* source = "127.0.0.1") {
        int fd = Connect(web, source);
        if (fd < 0) return {};
        SendAll(fd, request);
        std::string buffer;
        SHttp a = ReadAnswer(fd, buffer, request.rfind("HEAD", 0) == 0);
        ::close(fd);
        return a;
    }
};

}  // namespace web_test
