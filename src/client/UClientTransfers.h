// UClientTransfers: files and folders moved over transfer connections.
//
// A transfer is asked for on the control connection (txDownloadFile, txUploadFile,
// txDownloadFolder); the reply names a 4-byte reference number, which the client repeats in
// the 16-byte "CVXF" handshake on a second connection to the server's port + 1. Downloads
// then read the flattened stream (or, raw, the file's bytes); uploads write a flattened
// stream; a folder download is a dialogue of item headers and action codes. While a download
// waits in the server's queue the control connection brings its position (txDownloadQueueUpdate).
//
// Resuming. A download is written to "DEST.part" and renamed to DEST once whole; when a
// ".part" file is found, its size goes to the server as resume data and only the rest comes.
// An upload that stopped leaves the server's partial file ("NAME.cpf" in the destination
// folder); a later put finds it in the folder listing and asks to resume. Raw downloads start
// over (the server takes no resume data for them).
//
// SHooks::keepGoing lets a caller (a test) cut the transfer connection part way: when it
// returns false the connection is closed at once and the transfer fails like a lost
// connection, leaving what arrived in the partial file.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "client/CClientSession.h"
#include "client/CProgressMeter.h"
#include "client/UClientWire.h"

namespace UClientTransfers {

struct SHooks {
    // Called before every piece, with the bytes moved on the connection so far (all of them
    // already written to the file or sent).
    std::function<bool(uint64_t moved)> keepGoing;
};

// The suffix of a local partial download.
inline constexpr const char* kPartialSuffix = ".part";

struct SGetResult {
    uint64_t received = 0;     // bytes on the transfer connection
    uint64_t resumedFrom = 0;  // bytes the partial file already held
};

// Downloads the file at `remote` into `localPath`. Refuses (exit 1) when localPath exists;
// resumes from localPath + ".part".
SGetResult GetFile(CClientSession& session, const UClientWire::SRemotePath& remote,
                   const std::string& localPath, bool raw, CProgressMeter& progress,
                   const SHooks& hooks = {});

struct SPutResult {
    uint64_t sent = 0;
    uint64_t resumedFrom = 0;  // bytes the server's partial file already held
};

// Uploads the local file into the folder `destFolder` (wire names) under `wireName`.
SPutResult PutFile(CClientSession& session, const std::string& localPath,
                   const std::vector<std::string>& destFolder, const std::string& wireName,
                   CProgressMeter& progress, const SHooks& hooks = {});

struct SFolderResult {
    uint32_t files = 0;    // files received
    uint32_t skipped = 0;  // files already here whole
    uint32_t resumed = 0;  // files of those received that continued a partial one
    uint32_t folders = 0;
};

// Downloads the folder at `remote` into `localDir` (made when missing): the server offers
// each item; folders are made, files already present whole are skipped, partial ones resumed.
SFolderResult GetFolder(CClientSession& session, const UClientWire::SRemotePath& remote,
                        const std::string& localDir, CProgressMeter& progress,
                        const SHooks& hooks = {});

// Uploads a local folder as a new folder `wireName` in `destFolder`, item by item (the
// protocol has no folder upload): folders are made with txNewFolder (an existing one is used
// as it is), files go with PutFile, resuming partial ones.
SFolderResult PutFolder(CClientSession& session, const std::string& localDir,
                        const std::vector<std::string>& destFolder, const std::string& wireName,
                        CProgressMeter& progress);

}  // namespace UClientTransfers
