// Whole-file reads, appends and durable whole-file replacement for the server's own small
// files (Prefs, Banned, the agreement, the .hidden lists, the log files): a crash never leaves
// a half-written file in place, and a FIFO or device under one of these names never makes
// the server wait (the operator's folder is not trusted to hold only plain files).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace UFileIO {

// Reads at most maxBytes of the plain file at `path` into `bytes`, never blocking: the file
// is opened O_NONBLOCK and read only when it is a regular file. False (bytes cleared) when
// nothing is there or what is there is not a regular file (a FIFO, a device, a folder).
// `*larger` (when given) tells whether the file holds more than maxBytes. A file that shrinks
// while read gives what was there. Other failures (no permission, an I/O error) raise the
// mapped system error.
bool ReadRegularFile(const std::string& path, std::string& bytes, size_t maxBytes,
                     bool* larger = nullptr);

// ReadRegularFile into a byte vector, at most maxBytes (16 MiB by default).
bool ReadWholeFile(const std::string& path, std::vector<uint8_t>& out,
                   size_t maxBytes = 16 * 1024 * 1024);

// Appends `bytes` to the plain file at `path` (created with mode 0644 when missing), writing
// `headerIfEmpty` first when the file is empty. Opened O_NONBLOCK, so a FIFO under the name
// never waits for a reader: anything but a regular file raises kErrNotAFile and gets
// nothing. Failures to open or write raise the mapped system error.
void AppendToRegularFile(const std::string& path, std::string_view bytes,
                         std::string_view headerIfEmpty = {});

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
// existing item at `path` is never replaced: it raises kErrItemExists and leaves no trace. A crash
// at any moment leaves either no file at `path` or the complete one.
void CreateFileWhole(const std::string& path, std::span<const uint8_t> bytes, mode_t mode);

// Flushes the folder's entries (a rename or link into it) to disk; failures are ignored.
void SyncFolder(const std::string& folder);

}  // namespace UFileIO
