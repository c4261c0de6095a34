/*
 * Builds answer heads as text and compares entity tags. Short makes the body first, so that
 * SHttpAnswer::Text can state its length, and Text takes the status phrase from Reason and the
 * date from DateNow. DateNow keeps its text in static storage shared by its callers.
 */
#include "web/UHttpAnswer.h"

#include <ctime>

namespace {

std::string_view Trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

// Drops the weak mark so that W/"a" and "a" compare equal; the quotes stay part of the tag.
std::string_view Opaque(std::string_view tag) {
    tag = Trim(tag);
    if (tag.starts_with("W/")) tag.remove_prefix(2);
    return tag;
}

}  // namespace

namespace UHttpAnswer {

std::string_view Reason(int status) {
    switch (status) {
        case 101:
            return "Switching Protocols";
        case 200:
            return "OK";
        case 304:
            return "Not Modified";
        case 400:
            return "Bad Request";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 408:
            return "Request Timeout";
        case 426:
            return "Upgrade Required";
        case 431:
            return "Request Header Fields Too Large";
        case 503:
            return "Service Unavailable";
        case 505:
            return "HTTP Version Not Supported";
        default:
            return "Error";
    }
}

// The text is rebuilt when the second differs from madeAt, which starts at -1 so that the first
// call fills it. The reference is to the shared string, whose content changes on a later call:
// copy it to keep a value.
const std::string& DateNow() {
    static std::string text;
    static time_t madeAt = -1;
    time_t now = time(nullptr);
    if (now != madeAt) {
        madeAt = now;
        tm utc{};
        gmtime_r(&now, &utc);
        char buffer[64];
        size_t n = strftime(buffer, sizeof buffer, "%a, %d %b %Y %H:%M:%S GMT", &utc);
        text.assign(buffer, n);
    }
    return text;
}

std::string Short(int status, bool keepAlive, bool http10, bool headOnly,
                  std::vector<std::pair<std::string_view, std::string>> fields) {
    std::string body = std::to_string(status);
    body += ' ';
    body += Reason(status);
    body += '\n';
    SHttpAnswer answer;
    answer.status = status;
    answer.keepAlive = keepAlive;
    answer.http10 = http10;
    answer.fields = std::move(fields);
    answer.fields.emplace_back("Content-Type", "text/plain; charset=utf-8");
    // Set for a HEAD request too, where the length is that of the body a GET would get.
    answer.contentLength = body.size();
    std::string text = answer.Text();
    if (!headOnly) text += body;
    return text;
}

bool MatchesETag(std::string_view ifNoneMatch, std::string_view etag) {
    if (Trim(ifNoneMatch) == "*") return true;
    std::string_view rest = ifNoneMatch;
    // Walks the list entry by entry: for the tag "b", the value "a", W/"b" fails on its first
    // entry and matches on the second. An empty value matches nothing.
    while (!rest.empty()) {
        size_t comma = rest.find(',');
        if (Opaque(rest.substr(0, comma)) == Opaque(etag)) return true;
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    return false;
}

}  // namespace UHttpAnswer

std::string SHttpAnswer::Text() const {
    std::string text;
    text.reserve(256);
    text += http10 ? "HTTP/1.0 " : "HTTP/1.1 ";
    text += std::to_string(status);
    text += ' ';
    text += UHttpAnswer::Reason(status);
    text += "\r\nServer: corvane-server\r\nDate: ";
    text += UHttpAnswer::DateNow();
    text += "\r\n";
    for (const auto& [name, value] : fields) {
        text += name;
        text += ": ";
        text += value;
        text += "\r\n";
    }
    if (hasLength) {
        text += "Content-Length: ";
        text += std::to_string(contentLength);
        text += "\r\n";
    }
    // Staying open is the default in HTTP/1.1 and needs no field, whereas a 1.0 client must be
    // told.
    if (!keepAlive)
        text += "Connection: close\r\n";
    else if (http10)
        text += "Connection: keep-alive\r\n";
    text += "\r\n";
    return text;
}
