/*
 * Finds the folder of client files by testing two places relative to the running program, unless a
 * setting names another.
 */
#include "web/UWebFolder.h"

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::string ProgramFolder() {
    char buf[PATH_MAX];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    // readlink cuts a long path silently, so a result that fills the buffer is treated as a
    // failure. It writes no terminating NUL either, hence the explicit length below.
    if (n <= 0 || static_cast<size_t>(n) >= sizeof buf - 1) return {};
    std::string path(buf, static_cast<size_t>(n));
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return {};
    // Keeps the slash, so FindInstalled can append a relative place directly.
    return path.substr(0, slash + 1);
}

bool IsFolder(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

namespace UWebFolder {

std::string FindInstalled() {
    const std::string folder = ProgramFolder();
    if (folder.empty()) return {};
    for (const char* place : {"web", "../share/corvane-server/web"}) {
        std::string candidate = folder + place;
        if (IsFolder(candidate)) return candidate;
    }
    return {};
}

// "web" with the server folder "/srv" gives "/srv/web". The result of a setting is not checked for
// existence, and without a server folder a relative setting is returned unchanged.
std::string Choose(const std::string& setting, const std::string& serverFolder) {
    if (setting.empty()) return FindInstalled();
    if (setting.front() == '/' || serverFolder.empty()) return setting;
    return serverFolder + (serverFolder.back() == '/' ? "" : "/") + setting;
}

}  // namespace UWebFolder
