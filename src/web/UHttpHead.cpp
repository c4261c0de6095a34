/*
 * Collects a request head from http-parser's callbacks and then checks it as a whole. Feed runs
 * the parser, the callbacks append to head_ through the reader stored in parser_.data, and
 * OnHeadersComplete pauses the parser where the head ends. Finish then fills in the remaining
 * fields of head_ and decides between kDone and kBad. Once complete_ is set, Feed refuses more
 * bytes until Reset.
 */
#include "web/UHttpHead.h"

#include <algorithm>

namespace {

bool EqualNoCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return (x | 0x20) == (y | 0x20) || x == y;
           });
}

std::string_view Trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

CHttpHeadReader* ReaderOf(http_parser* p) { return static_cast<CHttpHeadReader*>(p->data); }

}  // namespace

// Names are compared exactly; this works because OnField lower-cases them as they arrive, so a
// name with a capital passed here finds nothing.
const std::string* SHttpHead::Find(std::string_view name) const {
    for (const auto& [n, v] : headers)
        if (n == name) return &v;
    return nullptr;
}

size_t SHttpHead::Count(std::string_view name) const {
    return static_cast<size_t>(std::count_if(headers.begin(), headers.end(),
                                             [&](const auto& h) { return h.first == name; }));
}

// Looks through every field of that name, so a list split over two Connection fields is read like
// one. An entry must equal the token whole: "upgrade" is not found in "upgrade-x".
bool SHttpHead::HasToken(std::string_view name, std::string_view token) const {
    for (const auto& [n, v] : headers) {
        if (n != name) continue;
        std::string_view rest = v;
        while (!rest.empty()) {
            size_t comma = rest.find(',');
            if (EqualNoCase(Trim(rest.substr(0, comma)), token)) return true;
            if (comma == std::string_view::npos) break;
            rest.remove_prefix(comma + 1);
        }
    }
    return false;
}

CHttpHeadReader::CHttpHeadReader() {
    http_parser_settings_init(&settings_);
    settings_.on_url = &CHttpHeadReader::OnUrl;
    settings_.on_header_field = &CHttpHeadReader::OnField;
    settings_.on_header_value = &CHttpHeadReader::OnValue;
    settings_.on_headers_complete = &CHttpHeadReader::OnHeadersComplete;
    Reset();
}

// Also drops the collected head, so references got from Head() see an empty request afterwards.
// Setting parser_.data is needed before feeding, as the callbacks find their reader through it.
void CHttpHeadReader::Reset() {
    http_parser_init(&parser_, HTTP_REQUEST);
    parser_.data = this;
    head_ = SHttpHead{};
    fed_ = 0;
    inValue_ = false;
    complete_ = false;
    hasBody_ = false;
}

// The callbacks only collect; the cap on the whole head bounds what they can gather.
int CHttpHeadReader::OnUrl(http_parser* p, const char* at, size_t length) {
    ReaderOf(p)->head_.target.append(at, length);
    return 0;
}

// http-parser may give a name in pieces when it is split between feeds. inValue_ tells a new field
// from a continued one: "Ho" then "st" extend one pair to "host", while a name after a value opens
// the next pair.
int CHttpHeadReader::OnField(http_parser* p, const char* at, size_t length) {
    CHttpHeadReader* r = ReaderOf(p);
    if (r->inValue_ || r->head_.headers.empty()) r->head_.headers.emplace_back();
    r->inValue_ = false;
    std::string& name = r->head_.headers.back().first;
    for (size_t i = 0; i < length; ++i)
        name.push_back(at[i] >= 'A' && at[i] <= 'Z' ? static_cast<char>(at[i] | 0x20) : at[i]);
    return 0;
}

int CHttpHeadReader::OnValue(http_parser* p, const char* at, size_t length) {
    CHttpHeadReader* r = ReaderOf(p);
    if (r->head_.headers.empty()) r->head_.headers.emplace_back();
    // Set even for an empty piece, so that a field without a value is still closed and the next
    // name does not run on from this one.
    r->inValue_ = true;
    r->head_.headers.back().second.append(at, length);
    return 0;
}

int CHttpHeadReader::OnHeadersComplete(http_parser* p) {
    CHttpHeadReader* r = ReaderOf(p);
    r->complete_ = true;
    // "Content-Length: 0" announces no body and passes.
    r->hasBody_ = (p->flags & F_CHUNKED) != 0 || p->uses_transfer_encoding ||
                  ((p->flags & F_CONTENTLENGTH) != 0 && p->content_length > 0);
    // The head is all we read: stop here, before any body or the next request.
    http_parser_pause(p, 1);
    return 0;
}

// Runs once the parser has seen the whole head. It must come before Reset, which clears the
// method, version and flags it reads from parser_.
bool CHttpHeadReader::Finish() {
    if (hasBody_) return false;
    head_.method = http_method_str(static_cast<http_method>(parser_.method));
    head_.major = parser_.http_major;
    head_.minor = parser_.http_minor;
    head_.keepAlive = http_should_keep_alive(&parser_) != 0;
    // Both are required: the Upgrade field and "upgrade" listed in Connection.
    head_.upgrade = head_.Find("upgrade") != nullptr && head_.HasToken("connection", "upgrade");
    for (auto& [name, value] : head_.headers) {
        if (name.empty()) return false;
        // CR, LF, NUL or another control character inside a value is an attempt to smuggle a
        // field (or a second request) past whoever reads the head after us.
        for (char c : value)
            if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7F) return false;
        value = std::string(Trim(value));
    }
    // A blank is refused here too, unlike in values; bytes from 0x80 up pass.
    for (char c : head_.target)
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F) return false;
    return !head_.target.empty();
}

// Call it with at least one byte, since http-parser takes a zero length as the end of the input.
// `used` stays 0 on kTooLarge and on a parse error.
CHttpHeadReader::EStatus CHttpHeadReader::Feed(std::span<const uint8_t> bytes, size_t& used) {
    used = 0;
    if (complete_) return EStatus::kBad;
    // The parser never sees more than kMaxHead bytes of one head. After 8000 bytes, a feed of 500
    // passes on 192; if the head still has no end, fed_ is 8192 and the result is kTooLarge. A
    // head ending exactly on byte 8192 is still accepted.
    const size_t room = kMaxHead - fed_;
    const size_t take = std::min(room, bytes.size());
    const size_t n = http_parser_execute(&parser_, &settings_,
                                         reinterpret_cast<const char*>(bytes.data()), take);
    const http_errno error = HTTP_PARSER_ERRNO(&parser_);
    if (complete_) {
        // Paused at the end of the head: http-parser stops on the blank line's LF without
        // counting it.
        used = n < take && bytes[n] == '\n' ? n + 1 : n;
        fed_ += used;
        if (error != HPE_PAUSED && error != HPE_OK) return EStatus::kBad;
        return Finish() ? EStatus::kDone : EStatus::kBad;
    }
    if (error != HPE_OK || n != take) return EStatus::kBad;
    fed_ += n;
    if (fed_ >= kMaxHead) return EStatus::kTooLarge;
    used = n;
    return EStatus::kMore;
}
