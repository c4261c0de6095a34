/*
 * Splits, joins and normalises disk paths, and wraps the stat calls and open-state checks that go
 * with them. The splitting and joining work on the text alone, so a path need not exist for them.
 */
#include "files/UFilePath.h"

#include <fcntl.h>

#include <filesystem>

namespace UFilePath {

std::string Trimmed(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

std::string Absolute(const std::string& path) {
    if (!path.empty() && path.front() == '/') return Trimmed(path);
    std::error_code ec;
    // An empty path means the working directory: in /srv, "/srv/." normalises to "/srv/", and
    // trimming leaves "/srv".
    auto abs = std::filesystem::absolute(path.empty() ? "." : path, ec);
    if (ec) return Trimmed(path);
    return Trimmed(abs.lexically_normal().string());
}

// The result points into the caller's text, which must outlive it.
std::string_view LastComponent(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    if (path == "/") return {};
    size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// "/a/b/" gives "/a", "/a" gives "/", and "a" gives ".".
std::string ParentOf(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    size_t slash = path.rfind('/');
    if (slash == std::string_view::npos) return ".";
    if (slash == 0) return "/";
    return std::string(path.substr(0, slash));
}

// An empty component adds nothing, and empty text gets no leading "/", so a relative path stays
// relative.
void AppendComponent(std::string& text, std::string_view component) {
    if (component.empty()) return;
    if (!text.empty() && text.back() != '/') text += '/';
    text += component;
}

bool LStat(const std::string& path, UFileStat::SStat& st) {
    return UFileStat::StatAt(AT_FDCWD, path.c_str(), false, st) == 0;
}

bool Stat(const std::string& path, UFileStat::SStat& st) {
    return UFileStat::StatAt(AT_FDCWD, path.c_str(), true, st) == 0;
}

bool IsFolderPath(const std::string& path) {
    UFileStat::SStat st;
    return Stat(path, st) && st.isFolder;
}

void RequireClosed(const SFileRef& ref) {
    if (ref.IsOpen()) RAISE(kErrGeneral, kErrBadState);
}

void RequireOpen(const SFileRef& ref) {
    if (!ref.IsOpen()) RAISE(kErrGeneral, kErrBadState);
}

}  // namespace UFilePath
