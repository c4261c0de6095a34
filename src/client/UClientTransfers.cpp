/*
 * Moves files and folders between the local disk and a server, with the data on a second
 * connection beside the control connection. GetFile, PutFile and GetFolder request the transfer on
 * the control connection, take the reference number from the reply and open a CTransferLink, whose
 * handshake presents that number before any data. Downloads are written to a partial file and
 * renamed once the stream is complete, so a broken one can be resumed unless it is raw. PutFolder
 * opens no transfer connection itself: it makes the remote folder, then calls PutFile for files
 * and itself for subfolders.
 */
#include "client/UClientTransfers.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include "client/CClientError.h"
#include "files/UFileSys.h"
#include "files/UFlattenedFile.h"
#include "files/UFolderListing.h"
#include "protocol/UFieldIds.h"
#include "protocol/UTransactionTypes.h"
#include "support/UByteStream.h"
#include "support/UMacRoman.h"

namespace UClientTransfers {

namespace {

using UClientWire::FromWire;

std::string Quote(const std::string& utf8) { return "\"" + utf8 + "\""; }

// For messages only: the parts are Mac Roman on the wire and are shown in UTF-8. An empty path is
// shown as "/".
std::string RemoteText(const UClientWire::SRemotePath& remote) {
    std::string text;
    for (const std::string& part : remote.All()) text += "/" + MacRomanToUtf8(part);
    return text.empty() ? "/" : text;
}

// A local file descriptor closed on every way out.
class CLocalFile {
public:
    CLocalFile() = default;
    // Takes ownership of the descriptor. It may be -1 from a failed open, which the destructor
    // leaves alone, so callers can wrap first and check Fd() afterwards.
    explicit CLocalFile(int fd) : fd_(fd) {}
    ~CLocalFile() {
        if (fd_ >= 0) ::close(fd_);
    }
    CLocalFile(const CLocalFile&) = delete;
    CLocalFile& operator=(const CLocalFile&) = delete;
    int Fd() const { return fd_; }

private:
    int fd_ = -1;
};

// Reads errno, so nothing that may change it can come between the failed call and this one.
// Callers that refuse for a reason of their own set errno first.
[[noreturn]] void FailLocal(const std::string& what, const std::string& path) {
    FailRefused(what + " " + Quote(path) + ": " + std::strerror(errno));
}

// lstat does not follow links, so a symbolic link counts as existing even when its target is gone.
bool Exists(const std::string& path, struct stat* st = nullptr) {
    struct stat local;
    return ::lstat(path.c_str(), st ? st : &local) == 0;
}

// pwrite may take less than asked, so the loop goes on from where it stopped: 4096 of 65536 bytes
// written leaves 61440 to go, 4096 further on. A result of 0 is a failure, as retrying it could
// loop for good.
void WriteAt(int fd, uint64_t offset, const uint8_t* data, size_t count, const std::string& path) {
    while (count > 0) {
        ssize_t n = ::pwrite(fd, data, count, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) FailLocal("cannot write", path);
        data += n;
        count -= static_cast<size_t>(n);
        offset += static_cast<uint64_t>(n);
    }
}

// The 4-byte reference number of a transfer reply.
std::vector<uint8_t> ReferenceOf(const UFieldData& reply) {
    auto bytes = reply.FieldBytes(fldReferenceNumber);
    // Checked here so that TakeNotice can compare four bytes of the stored reference without
    // looking at its length.
    if (bytes.size() < 4) FailConnection("the server's transfer reply has no reference number");
    return std::vector<uint8_t>(bytes.begin(), bytes.begin() + 4);
}

// One transfer connection, read and written while the control connection is watched for
// queue positions of this transfer (everything else it brings is kept for the caller).
class CTransferLink {
public:
    // The session, the meter and the hooks are kept as references and must outlive the link.
    CTransferLink(CClientSession& session, std::vector<uint8_t> reference, uint32_t waiting,
                  CProgressMeter& progress, const SHooks& hooks)
        : session_(session),
          reference_(std::move(reference)),
          waiting_(waiting),
          progress_(progress),
          hooks_(hooks) {
        const SServerAddress& server = session.Connection().Address();
        // The transfer port is the one after the control port: a server reached on 5000 is opened
        // on 5001, with the same TLS setting, time-out and source as the control connection.
        link_.Open(server.host, static_cast<uint16_t>(server.port + 1), session.Connection().Tls(),
                   session.TimeoutMs(), server.source);
        if (waiting_ > 0) progress_.Queued(waiting_);
    }
    // Doing this in the destructor returns the notices, in the order they came, also when the
    // transfer ends in an exception.
    ~CTransferLink() {
        Close();
        // What the control connection brought meanwhile goes back for the caller.
        for (STransaction& t : others_) session_.Connection().Notices().push_back(std::move(t));
    }
    CTransferLink(const CTransferLink&) = delete;
    CTransferLink& operator=(const CTransferLink&) = delete;

    void Close() { link_.Close(); }

    // Has to be the first thing written on the link. Downloads pass an upload size of 0; a folder
    // download passes kind 1, single files kind 0.
    void Handshake(uint32_t uploadSize, uint16_t kind) {
        auto bytes = UClientWire::EncodeTransferHandshake(reference_, uploadSize, kind);
        WriteAll(bytes.data(), bytes.size());
    }

    void WriteAll(const uint8_t* data, size_t count) {
        CheckCut();
        // While the socket cannot take more, WaitReady also serves the control connection, so
        // notices are picked up during long uploads too.
        link_.Encode(data, count);
        while (!link_.Flush()) WaitReady(POLLOUT);
        Moved(count, false);
    }

    // Reads at most `count` bytes (at least 1); 0 when the server closed the connection.
    size_t ReadSome(uint8_t* dest, size_t count) {
        CheckCut();
        for (;;) {
            // poll sees only the socket. Bytes the link has already taken in would not wake it, so
            // waiting without this test could stall with data at hand.
            if (!link_.HasBuffered()) WaitReady(POLLIN);
            const long n = link_.ReadSome(dest, count);
            if (n < 0) continue;  // TLS's own bytes, nothing of the stream yet
            if (n > 0) Moved(static_cast<uint64_t>(n), true);
            return static_cast<size_t>(n);
        }
    }

    // Reads exactly `count` bytes; false when the server closed before the first of them.
    bool ReadExact(uint8_t* dest, size_t count) {
        // A close is acceptable only between records. GetFolder relies on this difference: false
        // before an item's length means the end of the folder, while a close after part of a
        // record throws.
        size_t got = 0;
        while (got < count) {
            size_t n = ReadSome(dest + got, count - got);
            if (n == 0) {
                if (got == 0) return false;
                FailConnection("the transfer connection closed in the middle of a record");
            }
            got += n;
        }
        return true;
    }

    // Waits until the server closes its end (how it confirms a finished upload).
    bool WaitForClose() {
        // Whatever still arrives is read into the scratch buffer and dropped, without being
        // counted in Total(). The time-out applies to each wait, and running out of it gives
        // false.
        uint8_t scratch[512];
        for (;;) {
            if (!link_.HasBuffered()) {
                pollfd p{link_.Fd(), POLLIN, 0};
                int n = ::poll(&p, 1, session_.TimeoutMs());
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) return false;
            }
            try {
                if (link_.ReadSome(scratch, sizeof scratch) == 0) return true;
            } catch (const CClientError&) {
                return true;  // a reset ends it as well
            }
        }
    }

    uint64_t Total() const { return moved_; }

private:
    // Bytes moved on the connection. The first received byte means the download started,
    // whatever the queue said last (handshake bytes sent do not).
    void Moved(uint64_t n, bool received) {
        // Counts both directions, the handshake included, which is why PutFile subtracts the
        // handshake's size from Total().
        moved_ += n;
        if (received && !started_) {
            started_ = true;
            // Clears the queue position on the meter. Setting waiting_ to 0 afterwards also brings
            // back the time-out in WaitReady, which is off while the transfer is queued.
            if (waiting_ > 0) progress_.Queued(0);
            waiting_ = 0;
        }
    }

    // Before each piece: a caller's hook may cut the connection here, after what moved so far
    // has been used (written to the file, or sent).
    void CheckCut() {
        // An unset hook never cuts. The count it is given is moved_, so it includes the handshake.
        if (hooks_.keepGoing && !hooks_.keepGoing(moved_)) {
            Close();
            FailConnection("the transfer connection was cut after " + std::to_string(moved_) +
                           " bytes");
        }
    }

    // Waits for the transfer socket, taking queue positions from the control connection
    // meanwhile. Without a queue position the wait is bounded by the session's time-out.
    void WaitReady(short events) {
        CControlConnection& control = session_.Connection();
        for (;;) {
            pollfd p[2] = {{link_.Fd(), events, 0}, {control.Fd(), POLLIN, 0}};
            // A queued transfer may rightly stay silent for long, so the wait has no limit until
            // the position drops to 0 or data comes. Otherwise each pass gets the full time-out
            // again, so traffic on the control connection also extends the wait.
            int n = ::poll(p, 2, waiting_ > 0 ? -1 : session_.TimeoutMs());
            if (n < 0 && errno == EINTR) continue;
            if (n == 0)
                FailConnection("the transfer stalled: nothing moved for " +
                               std::to_string(session_.TimeoutMs() / 1000) + " s");
            // The control connection is drained before the transfer socket is looked at, so a
            // queue update that is already there is applied before the caller goes on.
            if (p[1].revents) {
                while (auto t = control.Receive(0)) TakeNotice(std::move(*t));
            }
            // Errors and hang-ups set revents as well; the caller's next read or write then meets
            // the failure.
            if (p[0].revents) return;
        }
    }

    void TakeNotice(STransaction t) {
        if (t.type == txDownloadQueueUpdate && !t.isReply) {
            UFieldData f(t.data);
            auto ref = f.FieldBytes(fldReferenceNumber);
            // Only an update for this transfer's own reference is used here. One for another
            // transfer is kept with the rest and handed back by the destructor.
            if (ref.size() >= 4 && std::equal(ref.begin(), ref.begin() + 4, reference_.begin())) {
                // A position that comes after the data started (the two connections race) is
                // stale.
                if (!started_) {
                    waiting_ = f.GetInteger(fldWaitingCount);
                    progress_.Queued(waiting_);
                }
                return;
            }
        }
        others_.push_back(std::move(t));
    }

    CClientSession& session_;
    std::vector<uint8_t> reference_;
    uint32_t waiting_;
    CProgressMeter& progress_;
    const SHooks& hooks_;
    CClientLink link_;
    uint64_t moved_ = 0;
    bool started_ = false;
    std::vector<STransaction> others_;
};

// Opens (creating) a partial download and tells how much it holds.
int OpenPartial(const std::string& partPath, bool startOver, uint64_t& held) {
    // Without startOver the old content stays, and its length becomes the point to resume from.
    // The caller owns the returned descriptor.
    int fd =
        ::open(partPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | (startOver ? O_TRUNC : 0), 0644);
    if (fd < 0) FailLocal("cannot open", partPath);
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        // Set after close, which could change errno, because FailLocal builds its message from it.
        errno = EISDIR;
        FailLocal("cannot use", partPath);
    }
    held = static_cast<uint64_t>(st.st_size);
    return fd;
}

// Receives exactly `size` bytes of the transfer connection, handing each piece on in order.
void ReceiveStream(CTransferLink& link, uint64_t size, CProgressMeter& progress,
                   const std::function<void(const uint8_t* data, size_t count)>& piece) {
    std::vector<uint8_t> buffer(65536);
    uint64_t got = 0;
    while (got < size) {
        // Never asks for more than is left of this stream: of 70000 bytes, once 65536 are in, at
        // most 4464 are requested. In GetFolder the same connection carries the next item right
        // after, and reading past the end would swallow its header.
        size_t want = static_cast<size_t>(std::min<uint64_t>(buffer.size(), size - got));
        size_t n = link.ReadSome(buffer.data(), want);
        if (n == 0)
            FailConnection("the transfer connection closed after " + std::to_string(got) + " of " +
                           std::to_string(size) + " bytes; run the command again to resume");
        // Each piece is used before the next read, so when the connection is cut or fails, the
        // partial file already holds everything received up to then.
        piece(buffer.data(), n);
        got += n;
        progress.Advance(got);
    }
}

// Receives one flattened stream of `size` bytes into the open partial file, its DATA fork
// continuing at `base`. The meter shows the file's own bytes, not the stream's: once the DATA
// fork's header has come, the transfer starts again on the meter with the fork's length (the
// stream also carries the headers and the information fork).
void ReceiveFlattened(CTransferLink& link, int fd, const std::string& partPath, uint64_t base,
                      uint64_t size, const std::string& label, CProgressMeter& progress) {
    SUnflattenState state;
    // The consumer is told how much the partial file already holds, and the offsets it later gives
    // to the write callback are used as they are.
    UFlattenedFile::PrepareUnflatten(state, base);
    uint64_t dataDone = 0;
    bool dataBegun = false;
    auto write = [&](uint64_t offset, const uint8_t* data, size_t count) {
        WriteAt(fd, offset, data, count, partPath);
        // Counts only what this run writes; the part held before is given to the meter separately
        // as base.
        dataDone += count;
    };
    CProgressMeter streamOnly;  // the stream's own byte count is not shown
    ReceiveStream(link, size, streamOnly, [&](const uint8_t* data, size_t count) {
        try {
            UFlattenedFile::Consume(state, data, count, write);
        } catch (const SError& e) {
            FailConnection("the server's file stream is broken (error " + std::to_string(e.type) +
                           "/" + std::to_string(e.id) + ")");
        }
        // The fork's length is known once its header has been consumed. A small fork can start and
        // end within one piece, so the state between forks is accepted too, as long as the last
        // fork was the DATA fork.
        if (!dataBegun && state.forkType == UFlattenedFormat::kForkData &&
            (state.section == kUnflattenForkData || state.section == kUnflattenBetweenForks)) {
            dataBegun = true;
            progress.Begin(label, state.forkLength, base);
        }
        if (dataBegun) progress.Advance(dataDone);
    });
    // Receiving every byte is not enough: the stream must also stop at a fork boundary, or the
    // partial file would be renamed as if it were whole. An empty stream has no fork to end and
    // passes.
    if (size > 0 && state.section != kUnflattenBetweenForks)
        FailConnection("the server's file stream ended inside a fork");
    if (!dataBegun) {
        // The DATA fork went by inside one piece (or there was none): its bytes are all here.
        progress.Begin(label, dataDone, base);
        progress.Advance(dataDone);
    }
}

// The partial name is the final name plus a suffix, so both lie in the same folder and the rename
// copies nothing. Callers get here only after the receive step returned without throwing, so the
// final name appears with the complete content.
void Finish(const std::string& partPath, const std::string& localPath) {
    if (::rename(partPath.c_str(), localPath.c_str()) != 0) FailLocal("cannot rename", partPath);
}

}  // namespace

SGetResult GetFile(CClientSession& session, const UClientWire::SRemotePath& remote,
                   const std::string& localPath, bool raw, CProgressMeter& progress,
                   const SHooks& hooks) {
    if (remote.name.empty()) FailUsage("get needs the path of a file");
    // Checked before the server is asked and before a partial file is created, so a refusal leaves
    // nothing behind.
    if (Exists(localPath)) {
        errno = EEXIST;
        FailLocal("will not overwrite", localPath);
    }
    std::string partPath = localPath + kPartialSuffix;
    SGetResult result;
    // A raw download empties the partial file here, so resumedFrom is 0 for it; otherwise it is
    // the length left by an earlier run.
    CLocalFile part(OpenPartial(partPath, raw, result.resumedFrom));

    UFieldData request;
    request.AddText(fldFileName, remote.name);
    request.AddBytes(fldFilePath, UClientWire::EncodePath(remote.folder));
    if (raw) request.AddInteger(fldFileTransferOptions, 2);
    if (!raw && result.resumedFrom > 0) {
        // Resume data holds the position in 32 bits, so this test has to come before the cast
        // below.
        if (result.resumedFrom >= UFlattenedFormat::kTransferLimit)
            FailRefused("the partial file " + Quote(partPath) + " is too large to resume");
        auto resume = UFlattenedFile::MakeResumeData(static_cast<uint32_t>(result.resumedFrom));
        request.AddBytes(fldFileResumeData, resume);
    }
    UFieldData reply =
        session.Request(txDownloadFile, request, "cannot download " + RemoteText(remote));
    uint64_t size = reply.GetInteger(fldTransferSize);
    // Begins with the size of the whole stream; ReceiveFlattened begins the meter again with the
    // file's own length once it is known.
    progress.Begin(MacRomanToUtf8(remote.name), size, result.resumedFrom);
    try {
        CTransferLink link(session, ReferenceOf(reply), reply.GetInteger(fldWaitingCount), progress,
                           hooks);
        link.Handshake(0, 0);
        if (raw) {
            // The file's bytes as they are, from the start (a raw download does not resume).
            uint64_t offset = 0;
            ReceiveStream(link, size, progress, [&](const uint8_t* data, size_t count) {
                WriteAt(part.Fd(), offset, data, count, partPath);
                offset += count;
            });
        } else {
            ReceiveFlattened(link, part.Fd(), partPath, result.resumedFrom, size,
                             MacRomanToUtf8(remote.name), progress);
        }
        result.received = link.Total();
    } catch (...) {
        // The link is already destroyed when this runs, so its connection is closed and its
        // notices are back with the session before the meter ends.
        progress.End();
        throw;
    }
    progress.End();
    Finish(partPath, localPath);
    return result;
}

SPutResult PutFile(CClientSession& session, const std::string& localPath,
                   const std::vector<std::string>& destFolder, const std::string& wireName,
                   CProgressMeter& progress, const SHooks& hooks) {
    CLocalFile file(::open(localPath.c_str(), O_RDONLY | O_CLOEXEC));
    if (file.Fd() < 0) FailLocal("cannot open", localPath);
    struct stat st;
    if (::fstat(file.Fd(), &st) != 0 || !S_ISREG(st.st_mode)) {
        errno = EINVAL;
        FailLocal("not a regular file:", localPath);
    }
    auto fileSize = static_cast<uint64_t>(st.st_size);
    if (wireName.empty()) FailUsage("no name to upload " + Quote(localPath) + " under");

    // The server stores the upload under its naming rule (a "?" or a leading full stop becomes
    // "-"); the partial name is NAME.cpf, or NAME itself when it already ends in ".cpf".
    const std::string storedName = UFileSys::SanitizeName(wireName);
    // "a.txt" gives the partial name "a.txt.cpf" and the final name "a.txt"; "a.cpf" gives "a.cpf"
    // and "a". At least five characters are required because stripping a bare ".cpf" would leave
    // no final name.
    bool endsInCpf =
        storedName.size() >= 5 && storedName.compare(storedName.size() - 4, 4, ".cpf") == 0;
    std::string partialName = endsInCpf ? storedName : storedName + ".cpf";
    std::string finalName = endsInCpf ? storedName.substr(0, storedName.size() - 4) : storedName;
    std::vector<uint8_t> folderPath = UClientWire::EncodePath(destFolder);

    // A partial file of ours left by an upload that stopped shows in the folder's listing.
    bool resume = false;
    {
        UFieldData list;
        list.AddBytes(fldFilePath, folderPath);
        CClientSession::SReply r = session.Await(session.Start(txGetFileList, list));
        // Field positions count from 1. A refused listing only leaves resume false, and the upload
        // then starts from the beginning.
        for (uint32_t i = 1; r.ok && i <= r.fields.GetFieldCount(); ++i) {
            if (r.fields.GetFieldIdAt(i) != fldFileNameWithInfo) continue;
            auto e = UClientWire::DecodeFileEntry(r.fields.FieldBytesAt(i));
            if (e && e->name == partialName) resume = true;
        }
    }

    UFileSys::STypeAndCreator codes = UFileSys::TypeAndCreatorOfName(wireName);
    // Only the name inside the stream is shortened to the format's limit; the request still
    // carries the full name.
    std::string infoName = wireName.substr(0, UFlattenedFormat::kInfoNameMax);
    SFlattenState state;
    SResumeRequest held;
    std::string what = "cannot upload " + Quote(localPath);
    UFieldData request;
    request.AddText(fldFileName, wireName);
    request.AddBytes(fldFilePath, folderPath);
    try {
        // This first preparation knows nothing of a partial file. It supplies the full stream size
        // for the request and refuses a file that is too large before anything is sent.
        UFlattenedFile::Prepare(state, infoName, codes.type, codes.creator, fileSize);
    } catch (const SError&) {
        FailRefused(what + ": files of 4 GiB or more cannot be sent");
    }
    if (resume) request.AddInteger(fldFileTransferOptions, 1);
    request.AddInteger(fldTransferSize, UFlattenedFile::StreamSize(state));
    UFieldData reply = session.Request(txUploadFile, request, what);
    if (resume) {
        try {
            held = UFlattenedFile::ParseResumeData(reply.FieldBytes(fldFileResumeData));
        } catch (const SError&) {
            FailConnection("the server's resume data for " + Quote(localPath) + " is broken");
        }
        // What the server holds is known only from its reply, so the stream is prepared a second
        // time, from a fresh state, to leave out that part.
        state = SFlattenState{};
        UFlattenedFile::Prepare(state, infoName, codes.type, codes.creator, fileSize, &held);
    }
    // Taken after the second preparation, since the handshake and the send loop need the size of
    // what is really sent, not the one named in the request.
    uint32_t streamSize = UFlattenedFile::StreamSize(state);

    SPutResult result;
    // Limited to the local file's size: if the server holds 900 bytes of a file that is now 500
    // long, the meter starts at 500.
    result.resumedFrom = held.hasDataEntry ? std::min<uint64_t>(held.dataHeld, fileSize) : 0;
    progress.Begin(MacRomanToUtf8(wireName), streamSize, result.resumedFrom);
    auto read = [&](uint64_t offset, void* dest, size_t count) -> size_t {
        for (;;) {
            // Reads at the offset asked for, so no file position is shared between calls. At the
            // end of the file it gives 0, and it is left to Produce to judge a short read.
            ssize_t n = ::pread(file.Fd(), dest, count, static_cast<off_t>(offset));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) FailLocal("cannot read", localPath);
            return static_cast<size_t>(n);
        }
    };
    try {
        // Starts without a queue position, so the waits are bounded by the session's time-out.
        CTransferLink link(session, ReferenceOf(reply), 0, progress, hooks);
        link.Handshake(streamSize, 0);
        std::vector<uint8_t> buffer(65536);
        uint64_t sent = 0;
        while (sent < streamSize) {
            size_t n;
            try {
                n = UFlattenedFile::Produce(state, buffer.data(), buffer.size(), read);
            } catch (const SError&) {
                FailRefused(Quote(localPath) + " changed while it was sent");
            }
            if (n == 0) break;
            link.WriteAll(buffer.data(), n);
            sent += n;
            progress.Advance(sent);
        }
        // The server closes the connection once the file is whole.
        if (!link.WaitForClose())
            FailConnection("the server did not confirm the upload of " + Quote(localPath));
        result.sent = link.Total() - UClientWire::kTransferHandshakeSize;
    } catch (...) {
        progress.End();
        throw;
    }
    progress.End();

    // The finished file carries its final name; otherwise the server kept a partial file.
    UFieldData info;
    info.AddText(fldFileName, finalName);
    info.AddBytes(fldFilePath, folderPath);
    // The closed connection does not prove success, as WaitForClose also accepts a reset. What
    // decides is whether the server has a file of the full size under the final name.
    CClientSession::SReply check = session.Await(session.Start(txGetFileInfo, info));
    if (!check.ok || check.fields.GetInteger(fldFileSize) != fileSize)
        FailRefused("the server did not complete the upload of " + Quote(localPath) +
                    "; run the command again to resume");
    return result;
}

SFolderResult GetFolder(CClientSession& session, const UClientWire::SRemotePath& remote,
                        const std::string& localDir, CProgressMeter& progress,
                        const SHooks& hooks) {
    if (remote.name.empty()) FailUsage("getdir needs the path of a folder");
    // A folder that already exists is accepted, so that running the command again can go on with
    // an earlier download.
    if (::mkdir(localDir.c_str(), 0755) != 0 && errno != EEXIST)
        FailLocal("cannot make the folder", localDir);
    UFieldData request;
    request.AddText(fldFileName, remote.name);
    request.AddBytes(fldFilePath, UClientWire::EncodePath(remote.folder));
    UFieldData reply =
        session.Request(txDownloadFolder, request, "cannot download " + RemoteText(remote));
    SFolderResult result;
    // With no items there is nothing to fetch, and no transfer connection is opened.
    if (reply.GetInteger(fldFolderItemCount) == 0) return result;

    CTransferLink link(session, ReferenceOf(reply), reply.GetInteger(fldWaitingCount), progress,
                       hooks);
    link.Handshake(0, 1);
    // The client steers the transfer with two-byte codes: 3 moves on to the next item, 1 takes the
    // current file from its start, and 2, sent below with resume data, continues a partial file.
    // The server waits for one after each item header.
    auto action = [&](uint16_t code) {
        uint8_t bytes[2];
        StoreU16(bytes, code);
        link.WriteAll(bytes, 2);
    };
    action(3);
    for (;;) {
        uint8_t lengthBytes[2];
        if (!link.ReadExact(lengthBytes, 2)) break;  // the server closes after the last item
        std::vector<uint8_t> header(LoadU16(lengthBytes));
        if (!header.empty() && !link.ReadExact(header.data(), header.size()))
            FailConnection("the folder transfer closed inside an item header");
        auto item = UClientWire::DecodeFolderItem(header);
        if (!item) FailConnection("the server sent a broken folder item header");
        std::string local = localDir;
        std::string shown;
        bool safe = true;
        // Every part is checked, not just the last, because a folder name in the middle could lead
        // out of localDir as well. One bad part rejects the whole item.
        for (const std::string& part : item->path) {
            safe = safe && UClientWire::IsSafeLocalName(part);
            local += "/" + MacRomanToUtf8(part);
            shown += (shown.empty() ? "" : "/") + MacRomanToUtf8(part);
        }
        if (!safe) {
            // A name that would leave the folder (or is no name at all) is not taken.
            action(3);
            continue;
        }
        // Nothing else here makes subfolders, so a folder's item has to come before the files in
        // it, unless the folder is already on the disk.
        if (item->isFolder) {
            if (::mkdir(local.c_str(), 0755) != 0 && errno != EEXIST)
                FailLocal("cannot make the folder", local);
            ++result.folders;
            action(3);
            continue;
        }
        // Any entry of that name counts as done, without comparing sizes. An unfinished file does
        // not match, since it carries the partial suffix, and is resumed below.
        if (Exists(local)) {
            ++result.skipped;
            action(3);
            continue;
        }
        std::string partPath = local + kPartialSuffix;
        uint64_t held = 0;
        CLocalFile part(OpenPartial(partPath, false, held));
        if (held > 0 && held < UFlattenedFormat::kTransferLimit) {
            auto resume = UFlattenedFile::MakeResumeData(static_cast<uint32_t>(held));
            uint8_t head[4];
            // The code 2 is followed by a two-byte length and then that many bytes of resume data.
            StoreU16(head, 2);
            StoreU16(head + 2, static_cast<uint16_t>(resume.size()));
            link.WriteAll(head, 4);
            link.WriteAll(resume.data(), resume.size());
            ++result.resumed;
        } else {
            held = 0;
            action(1);
        }
        uint8_t sizeBytes[4];
        // The size comes only after the client has chosen how to take the file, so it cannot be
        // read before the action is sent.
        if (!link.ReadExact(sizeBytes, 4))
            FailConnection("the folder transfer closed before the size of " + Quote(shown));
        uint32_t size = LoadU32(sizeBytes);
        progress.Begin(shown, size, held);
        try {
            ReceiveFlattened(link, part.Fd(), partPath, held, size, shown, progress);
        } catch (...) {
            progress.End();
            throw;
        }
        progress.End();
        Finish(partPath, local);
        ++result.files;
        // The next item is requested only after the file has its final name, so a broken transfer
        // leaves at most one new partial file.
        action(3);
    }
    return result;
}

SFolderResult PutFolder(CClientSession& session, const std::string& localDir,
                        const std::vector<std::string>& destFolder, const std::string& wireName,
                        CProgressMeter& progress) {
    SFolderResult result;
    // Folders take the name files would: a local "a:b" becomes "a-b" rather than a refusal.
    const std::string folderName = UFileSys::SanitizeName(wireName);
    UFieldData mk;
    mk.AddText(fldFileName, folderName);
    mk.AddBytes(fldFilePath, UClientWire::EncodePath(destFolder));
    CClientSession::SReply made = session.Await(session.Start(txNewFolder, mk));
    // The path of the new folder itself, used for everything inside it; destFolder remains the
    // place where its own name is looked up.
    std::vector<std::string> here = destFolder;
    here.push_back(folderName);
    if (made.ok) {
        ++result.folders;
    } else {
        // An existing folder of that name is used; any other refusal stops here.
        UFieldData info;
        info.AddText(fldFileName, folderName);
        info.AddBytes(fldFilePath, UClientWire::EncodePath(destFolder));
        CClientSession::SReply r = session.Await(session.Start(txGetFileInfo, info));
        // The length test comes first because LoadU32 needs four bytes, and a reply without the
        // field may have fewer. The message below uses the text of the first refusal, which says
        // why the folder could not be made.
        if (!r.ok || r.fields.FieldBytes(fldFileType).size() < 4 ||
            LoadU32(r.fields.FieldBytes(fldFileType).data()) != UFileSys::kTypeFolder)
            FailRefused("cannot make the folder " + Quote(MacRomanToUtf8(wireName)) + ": " +
                        made.errorText);
    }
    DIR* dir = ::opendir(localDir.c_str());
    if (!dir) FailLocal("cannot read the folder", localDir);
    std::vector<std::string> names;
    // All names are collected before anything is sent, so no directory handle stays open during
    // the uploads and the recursion.
    while (dirent* entry = ::readdir(dir)) {
        std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(dir);
    // readdir gives no fixed order; sorting makes each run go through the folder in the same one.
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        std::string local = localDir + "/" + name;
        struct stat st;
        // stat follows links, so a link to a file is uploaded with its target's content. An entry
        // that cannot be examined is passed over and not counted.
        if (::stat(local.c_str(), &st) != 0) continue;
        std::string wire = UClientWire::NameToWire(name);
        if (S_ISDIR(st.st_mode)) {
            // The call makes the subfolder on the server and counts it, so only its totals are
            // added here.
            SFolderResult sub = PutFolder(session, local, here, wire, progress);
            result.files += sub.files;
            result.folders += sub.folders;
            result.skipped += sub.skipped;
        } else if (S_ISREG(st.st_mode)) {
            // A file the server already holds whole is left alone.
            UFieldData info;
            info.AddText(fldFileName, UFileSys::SanitizeName(wire));
            info.AddBytes(fldFilePath, UClientWire::EncodePath(here));
            CClientSession::SReply r = session.Await(session.Start(txGetFileInfo, info));
            // Size and type are all that is compared, not the content: a local file changed
            // without a change in length counts as already held.
            if (r.ok && r.fields.GetInteger(fldFileSize) == static_cast<uint64_t>(st.st_size) &&
                r.fields.FieldBytes(fldFileType).size() >= 4 &&
                LoadU32(r.fields.FieldBytes(fldFileType).data()) != UFileSys::kTypeFolder) {
                ++result.skipped;
                continue;
            }
            // A failure here throws and ends the whole upload. Running it again skips the files
            // that are complete, and PutFile looks for the partial one to resume.
            PutFile(session, local, here, wire, progress);
            ++result.files;
        }
    }
    return result;
}

}  // namespace UClientTransfers
