// Whole-file reads and durable whole-file replacement for the server's own small files
// (Prefs, Banned): a crash never leaves a half-written file in place.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

namespace UFileIO {

// Reads the whole file, at most maxBytes of it. False when it does not exist; other failures
// raise the mapped system error.
bool ReadWholeFile(const std::string& path, std::vector<uint8_t>& out,
                   size_t maxBytes = 16 * 1024 * 1024);

// Writes every byte, retrying after interruptions; failures raise.
void WriteAll(int fd, std::span<const uint8_t> bytes);

// Replaces the file at `path` with `bytes`: written to a fresh temporary file beside it
// ("<path>.tmp.<random>", created exclusively with `mode`, never through a link), flushed to
// disk, then renamed over the file, and the folder flushed too. Every writer gets its own
// temporary name, so two programs replacing the same file at once (the server and
// corvane-admin) never write into or rename each other's temporary file: the last rename wins
// whole. `beforeRename` runs between the flush and the rename (the ban list makes its backup
// there). On failure the temporary file is removed and the old file stays.
void ReplaceFile(const std::string& path, std::span<const uint8_t> bytes, mode_t mode,
                 const std::function<void()>& beforeRename = {});

// Makes the file at `path` with `bytes`, whole or not at all: the bytes are written and
// flushed in an unnamed file of the same folder (O_TMPFILE; where the file system lacks it, a
// unique temporary name), which is then linked into place; the folder is flushed too. An
// existing item at `path` is never replaced: it raises 4/115 and leaves no trace. A crash at
// any moment leaves either no file at `path` or the complete one.
void CreateFileWhole(const std::string& path, std::span<const uint8_t> bytes, mode_t mode);

// Flushes the folder's entries (a rename or link into it) to disk; failures are ignored.
void SyncFolder(const std::string& folder);

}  // namespace UFileIO
