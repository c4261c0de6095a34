/*
 * Makes a uniquely named folder and deletes it with the object; the file helpers take names
 * relative to it.
 */
#include "support/TempFolder.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

CTempFolder::CTempFolder() {
    const char* base = getenv("TMPDIR");
    // An empty TMPDIR counts as unset.
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/corvane-test-XXXXXX";
    // mkdtemp replaces the six X characters in place, so pattern holds the real path afterwards.
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

CTempFolder::~CTempFolder() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(path_, ec);
}

void CTempFolder::WriteFile(const std::string& name, const std::string& bytes) const {
    std::ofstream out(*this / name, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

void CTempFolder::WriteFile(const std::string& name,
                            const std::vector<unsigned char>& bytes) const {
    WriteFile(name, std::string(bytes.begin(), bytes.end()));
}

std::string CTempFolder::ReadFile(const std::string& name) const {
    std::ifstream in(*this / name, std::ios::binary);
    // A missing file reads as an empty string, just like an empty one.
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool CTempFolder::Exists(const std::string& name) const {
    struct stat st;
    // lstat does not follow links, so a dangling symbolic link exists too.
    return lstat((*this / name).c_str(), &st) == 0;
}
