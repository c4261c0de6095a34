// Shared pieces of the end-to-end transfer tests: an independent reading and writing of the
// flattened form and the resume record, files on disk. Logins go through CTestClient, bytes
// and path items through support/WireBytes.h.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/ProtocolNumbers.h"
#include "support/ServerHarness.h"
#include "support/TestClient.h"
#include "support/WireBytes.h"

namespace transfer_test {

// The parts of a flattened stream as a client reads them.
struct SFlat {
    bool ok = false;
    std::string name;
    std::string type;
    std::string creator;
    std::string data;
};

inline SFlat Unflatten(const std::string& s) {
    SFlat flat;
    if (s.size() < 24 || s.compare(0, 4, "FILP") != 0 || Get16(s, 4) != 1) return flat;
    size_t at = 24;
    while (at + 16 <= s.size()) {
        std::string fork = s.substr(at, 4);
        uint32_t length = Get32(s, at + 12);
        at += 16;
        if (at + length > s.size()) return flat;
        if (fork == "INFO" && length >= 74) {
            flat.type = s.substr(at + 4, 4);
            flat.creator = s.substr(at + 8, 4);
            flat.name = s.substr(at + 72, Get16(s, at + 70));
        } else if (fork == "DATA") {
            flat.data = s.substr(at, length);
        }
        at += length;
    }
    flat.ok = at == s.size();
    return flat;
}

// A flattened stream a client sends: header, INFO fork, DATA fork.
inline std::string Flatten(const std::string& name, const std::string& data) {
    std::string s = "FILP";
    Put16(s, 1);
    s.append(16, '\0');
    Put16(s, 2);
    std::string info = "MWINTEXTttxt";
    info.append(8, '\0');
    info.append(32, '\0');
    info.append(16, '\0');
    Put16(info, 0);
    Put16(info, static_cast<uint32_t>(name.size()));
    info += name;
    Put16(info, 0);
    s += "INFO";
    Put32(s, 0);
    Put32(s, 0);
    Put32(s, static_cast<uint32_t>(info.size()));
    s += info;
    s += "DATA";
    Put32(s, 0);
    Put32(s, 0);
    Put32(s, static_cast<uint32_t>(data.size()));
    s += data;
    return s;
}

// Resume data saying that `held` bytes of the data fork are already here.
inline std::string ResumeData(uint32_t held) {
    std::string s = "RFLT";
    Put16(s, 1);
    s.append(34, '\0');
    Put16(s, 2);
    s += "DATA";
    Put32(s, held);
    s.append(8, '\0');
    return s;
}

// Bytes that show where a piece came from.
inline std::string Pattern(size_t n, unsigned seed = 1) {
    std::string s(n, '\0');
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < n; ++i) {
        x = x * 1103515245u + 12345u;
        s[i] = static_cast<char>(x >> 16);
    }
    return s;
}

inline void WriteFile(const std::filesystem::path& path, const std::string& bytes) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    out << bytes;
}

inline std::string ReadFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
}

// Moves the clock; the two round trips make every later pass read the new time.
inline void MoveClock(CServerHarness& server, CTestClient& first, uint32_t seconds) {
    server.Clock().AdvanceSeconds(seconds);
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(first.Call(kTxGetUserNameList));
}

// Everything the connection delivers until the server closes it.
inline std::string ReadToClose(CTestClient& transfer, size_t atMost = 64u << 20,
                               int timeoutMs = 10000) {
    transfer.WaitClosed(timeoutMs);
    return transfer.ReadBytes(atMost, 0);
}

inline size_t CountLog(CServerHarness& server, const std::string& text) {
    size_t n = 0;
    for (const std::string& line : server.LogLines()) n += line.find(text) != std::string::npos;
    return n;
}

// Waits (bounded) for a log line with the subject column and the message.
inline bool WaitForLine(CServerHarness& server, const std::string& subject,
                        const std::string& message) {
    if (!server.WaitForLog(message)) return false;
    for (int i = 0; i < 50; ++i) {
        for (const std::string& line : server.LogLines())
            if (line.find(message) != std::string::npos && line.find(subject) != std::string::npos)
                return true;
        if (!server.WaitForLog(message, 100)) break;
    }
    return false;
}

}  // namespace transfer_test
