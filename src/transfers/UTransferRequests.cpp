/*
 * Helpers for names, byte fields and file locations in transfer requests, with no state kept
 * between calls. LiesInDropBox does the most work: it resolves both paths through RealPathOf, cuts
 * the root off the item's path and searches what is left through Contains.
 */
#include "transfers/UTransferRequests.h"

#include <algorithm>
#include <climits>
#include <cstdlib>

#include "accounts/UFileRoots.h"
#include "core/CServer.h"
#include "core/SMyClient.h"

namespace UTransferRequests {

std::string Lower(std::string_view text) {
    std::string lower(text);
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return lower;
}

// Only `text` is lowered, so `what` must come in lower case; a capital in it never matches. The
// suffix of EndsWithNoCase has the same rule.
bool Contains(std::string_view text, std::string_view what) {
    return Lower(text).find(what) != std::string::npos;
}

bool EndsWithNoCase(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() &&
           Lower(text.substr(text.size() - suffix.size())) == suffix;
}

// The result points into the caller's bytes, which must outlive it.
std::span<const uint8_t> Capped(std::span<const uint8_t> bytes, size_t max) {
    return bytes.first(std::min(bytes.size(), max));
}

std::string_view AsText(std::span<const uint8_t> bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

std::string RealPathOf(const std::string& path) {
    char buffer[PATH_MAX];
    return ::realpath(path.c_str(), buffer) ? std::string(buffer) : path;
}

bool LiesInDropBox(const SFileRef& root, const SFileRef& item, bool itemItself) {
    std::string path = RealPathOf(item.path);
    // Cuts the last component, so "/a/b/c" is judged by "/a/b"; a path without "/" becomes empty.
    if (!itemItself)
        path = path.substr(0, path.rfind('/') == std::string::npos ? 0 : path.rfind('/'));
    const std::string base = RealPathOf(root.path);
    std::string_view below = path;
    // The test for "/" after the base keeps a root "/srv/files" from claiming "/srv/files2".
    if (below == base)
        below = {};
    else if (below.size() > base.size() && below.substr(0, base.size()) == base &&
             below[base.size()] == '/')
        below.remove_prefix(base.size() + 1);
    // "drop box" holds no "/": the text below the root holds it when one of its folders does.
    return Contains(below, "drop box");
}

SFileRef RootOf(CServer& server, const SMyClient& client) {
    return UFileRoots::FilesRoot(server.Folder(), client.accountLogin);
}

std::string RecordName(std::string_view name) {
    return std::string(name.substr(0, std::min(name.size(), kRecordNameMax)));
}

}  // namespace UTransferRequests
