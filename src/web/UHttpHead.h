// The head of an HTTP/1.0 or 1.1 request (request line and header fields), read with
// Debian's http-parser as bytes arrive.
//
// Only heads are read: the web door answers GET and HEAD, and upgrades two paths to
// WebSocket, so no request of ours has a body. A request that announces one (Content-Length
// above 0, a Transfer-Encoding) is refused as bad: its bytes would otherwise be read as the
// next request's head. Everything is hostile: the head is capped at kMaxHead bytes, header
// values holding control characters (CR or LF inside a value, NUL) are refused, and nothing
// read is ever used as a path without UWebPath's checks.
#pragma once

#include <http_parser.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct SHttpHead {
    std::string method;  // as http-parser names it: "GET", "HEAD", "POST", ...
    std::string target;  // the request target as sent ("/index.html?x", "http://h/p")
    uint16_t major = 1;
    uint16_t minor = 1;
    // In arrival order; names lower-cased, values without the blanks around them.
    std::vector<std::pair<std::string, std::string>> headers;
    bool keepAlive = false;  // the connection stays open after the answer (1.1, or 1.0 asking)
    bool upgrade = false;    // Connection: upgrade with an Upgrade field

    // The first value of the field, or nullptr. `name` is lower-case.
    const std::string* Find(std::string_view name) const;
    // How many fields have the name.
    size_t Count(std::string_view name) const;
    // True when the comma-separated list of the field names `token` (case-insensitive), as
    // in "Connection: keep-alive, Upgrade".
    bool HasToken(std::string_view name, std::string_view token) const;
};

class CHttpHeadReader {
public:
    static constexpr size_t kMaxHead = 8 * 1024;

    enum class EStatus {
        kMore,      // the head is not complete yet: feed what comes next
        kDone,      // Head() is the request; `used` bytes of the last feed were its end
        kBad,       // not a request we read (answer 400 and close)
        kTooLarge,  // the head passed kMaxHead bytes (answer 431 and close)
    };

    CHttpHeadReader();
    CHttpHeadReader(const CHttpHeadReader&) = delete;
    CHttpHeadReader& operator=(const CHttpHeadReader&) = delete;

    // Feeds bytes as they arrived. On kDone, `used` is how many of them belong to the head;
    // the rest are the next request's (or, after an upgrade, the new protocol's). After kDone,
    // kBad or kTooLarge, Reset before feeding again.
    EStatus Feed(std::span<const uint8_t> bytes, size_t& used);
    const SHttpHead& Head() const { return head_; }
    // Ready for the next request on the connection.
    void Reset();
    // Bytes of the current head fed so far.
    size_t Fed() const { return fed_; }

private:
    static int OnUrl(http_parser* p, const char* at, size_t length);
    static int OnField(http_parser* p, const char* at, size_t length);
    static int OnValue(http_parser* p, const char* at, size_t length);
    static int OnHeadersComplete(http_parser* p);
    bool Finish();

    http_parser parser_{};
    http_parser_settings settings_{};
    SHttpHead head_;
    size_t fed_ = 0;
    bool inValue_ = false;
    bool complete_ = false;
    bool hasBody_ = false;
};
