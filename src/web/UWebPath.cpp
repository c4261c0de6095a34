/*
 * Turns a request target into a decoded path and a file name relative to the web folder. Resolve
 * cuts the path out of the URL, decodes it with PercentDecode and then checks the decoded text, so
 * an escaped character meets the same rules as a plain one.
 */
#include "web/UWebPath.h"

#include <http_parser.h>

namespace {

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::optional<std::string> PercentDecode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '%') {
            // Two digits must follow: "%4" at the end is refused, "%41" gives "A".
            if (i + 2 >= text.size()) return std::nullopt;
            int high = HexValue(text[i + 1]), low = HexValue(text[i + 2]);
            if (high < 0 || low < 0) return std::nullopt;
            c = static_cast<char>(high * 16 + low);
            i += 2;
        }
        out.push_back(c);
    }
    return out;
}

}  // namespace

namespace UWebPath {

std::optional<SWebPath> Resolve(std::string_view target) {
    // The limit counts the target as sent, query and escapes included.
    if (target.empty() || target.size() > kMaxPath) return std::nullopt;
    http_parser_url url;
    http_parser_url_init(&url);
    if (http_parser_parse_url(target.data(), target.size(), 0, &url) != 0) return std::nullopt;
    std::string_view raw = "/";
    if (url.field_set & (1 << UF_PATH))
        raw = target.substr(url.field_data[UF_PATH].off, url.field_data[UF_PATH].len);
    if (raw.empty() || raw.front() != '/') return std::nullopt;
    std::optional<std::string> decoded = PercentDecode(raw);
    if (!decoded) return std::nullopt;

    SWebPath result;
    result.path = *decoded;
    for (char c : result.path)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F || c == '\\') return std::nullopt;
    // Each segment between slashes, after the leading one.
    std::string_view rest = std::string_view(result.path).substr(1);
    // "%2e%2e" is ".." by now and an escaped slash separates segments like a plain one. A single
    // slash at the end leaves `rest` empty and ends the loop, so "/docs/" passes while "/docs//x"
    // is refused.
    while (!rest.empty()) {
        size_t slash = rest.find('/');
        std::string_view segment = rest.substr(0, slash);
        if (segment.empty() || segment.front() == '.')
            return std::nullopt;  // "//", ".", "..", ".x"
        if (slash == std::string_view::npos) break;
        rest.remove_prefix(slash + 1);
    }
    result.file = result.path.substr(1);
    // "/" gives "index.html" and "/docs/" gives "docs/index.html".
    if (result.file.empty() || result.file.back() == '/') result.file += "index.html";
    return result;
}

}  // namespace UWebPath
