// UFilePath: the disk-path texts and stat calls that the units of the file layer share
// (resolution, aliases, I/O, listings). Not for use above src/files: everything there goes
// through UFileSys.h.
//
// Paths are POSIX texts in the disk's encoding, kept without a trailing "/" except for "/".
#pragma once

#include <string>
#include <string_view>

#include "files/UFileSys.h"
#include "platform/UFileStat.h"
#include "support/SError.h"

// Raises the pair with the raising file and line, as identification texts show them.
#define RAISE(type, id) RaiseAt(type, id, __FILE__, __LINE__)
#define RAISE_CODE(code) RaiseSystemCode(code, __FILE__, __LINE__)

namespace UFilePath {

// The path without trailing "/" (except the root itself).
std::string Trimmed(std::string path);
// The path made absolute against the working directory and normalised lexically.
std::string Absolute(const std::string& path);
// The last component ("" for the root) and the path before it ("." for a bare name).
std::string_view LastComponent(std::string_view path);
std::string ParentOf(std::string_view path);
// Appends "/" and a component, without doubling the separator after the root.
void AppendComponent(std::string& text, std::string_view component);

// statx of the path, the last link not followed (LStat) or followed (Stat); false when nothing
// is there.
bool LStat(const std::string& path, UFileStat::SStat& st);
bool Stat(const std::string& path, UFileStat::SStat& st);
// An existing folder, links followed.
bool IsFolderPath(const std::string& path);

// kErrBadState unless the reference is closed, or open.
void RequireClosed(const SFileRef& ref);
void RequireOpen(const SFileRef& ref);

}  // namespace UFilePath
