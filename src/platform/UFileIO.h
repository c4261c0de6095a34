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
// ("<path>.tmp", created exclusively with `mode`; a stale one or a link of that name is
// removed first, never followed), flushed to disk, then renamed over the file, and the folder
// flushed too. `beforeRename` runs between the flush and the rename (the ban list makes its
// backup there). On failure the temporary file is removed and the old file stays.
void ReplaceFile(const std::string& path, std::span<const uint8_t> bytes, mode_t mode,
                 const std::function<void()>& beforeRename = {});

}  // namespace UFileIO
