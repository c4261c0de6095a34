// UHttpAnswer: the heads (and the short bodies) of the web door's HTTP answers.
//
// Every answer carries Date, Server and, unless it switches protocols, Content-Length; an
// answer to a connection that stays open says nothing more, one that ends it says
// "Connection: close" (and the door closes after sending it). Error answers have a short text
// body ("404 Not Found\n") so that a person who typed a wrong address sees why.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct SHttpAnswer {
    int status = 200;
    bool keepAlive = true;
    bool http10 = false;  // answer as HTTP/1.0 (to a 1.0 request), with Connection: keep-alive
    std::vector<std::pair<std::string_view, std::string>> fields;  // besides the usual ones
    bool hasLength = true;                                         // false for 101
    uint64_t contentLength = 0;

    // The head, ending with the blank line.
    std::string Text() const;
};

namespace UHttpAnswer {

// The reason phrase of the statuses the door uses ("Not Found"); "Error" for others.
std::string_view Reason(int status);

// A complete short answer: the head and, unless `headOnly` (a HEAD request), the body
// "<status> <reason>\n" in text/plain.
std::string Short(int status, bool keepAlive, bool http10, bool headOnly,
                  std::vector<std::pair<std::string_view, std::string>> fields = {});

// The Date field's value for now (IMF-fixdate), made once a second.
const std::string& DateNow();

// True when the If-None-Match value lists the entity tag (weak comparison) or is "*".
bool MatchesETag(std::string_view ifNoneMatch, std::string_view etag);

}  // namespace UHttpAnswer
