/*
 * Runs one HTTP connection until it ends or its transport is handed to the server. Serve feeds
 * received bytes to reader_ and gives each finished head to Answer, which replies (Short,
 * AnswerFile, AnswerMetrics) or passes the transport on (Download, Upgrade); the result says
 * whether Serve may go on to another request. closing_ means the last answer is queued, done_ that
 * transport_ was handed over or aborted. After either, Serve does nothing more, and Expired tells
 * when the connection is finished.
 */
#include "webdoor/CWebConnection.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>

#include "core/CServer.h"
#include "net/SNetAddress.h"
#include "net/UTransport.h"
#include "protocol/UTransactConn.h"
#include "support/SError.h"
#include "web/CMetricsText.h"
#include "web/CWebSocketFilter.h"
#include "web/UHttpAnswer.h"
#include "web/UWebSocketKey.h"
#include "webdoor/CWebDoor.h"

namespace {

constexpr std::string_view kSubprotocol = "corvane.v1";

std::string_view Trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

std::string Lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c | 0x20);
    return out;
}

// Whether the Accept-Encoding value takes gzip (named, or "*", with a weight above 0).
bool AcceptsGzip(const std::string* value) {
    if (value == nullptr) return false;
    std::string_view rest = *value;
    while (!rest.empty()) {
        size_t comma = rest.find(',');
        std::string_view entry = Trim(rest.substr(0, comma));
        size_t semi = entry.find(';');
        std::string name = Lower(Trim(entry.substr(0, semi)));
        if (name == "gzip" || name == "*") {
            if (semi == std::string_view::npos) return true;
            std::string param = Lower(Trim(entry.substr(semi + 1)));
            param.erase(std::remove(param.begin(), param.end(), ' '), param.end());
            // "q=0" and "q=0.000" refuse gzip: after "q=0" nothing but zeros and dots remains.
            // "q=0.5" has a 5 there and accepts it, as does "q=1".
            const bool zero =
                param.starts_with("q=0") && param.find_first_not_of("0.", 3) == std::string::npos;
            return !zero;
        }
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    return false;
}

}  // namespace

// key_ is read from transport_ because the parameter has been moved from by then, so the class
// must declare key_ after transport_. The pointer keeps its value after the transport is handed
// over.
CWebConnection::CWebConnection(CWebDoor& door, std::unique_ptr<UTransport> transport,
                               uint32_t address, uint16_t port, uint32_t now)
    : door_(door),
      transport_(std::move(transport)),
      key_(transport_.get()),
      address_(address),
      port_(port),
      waitingSince_(now),
      lastProgress_(now) {}

CWebConnection::~CWebConnection() = default;

// Loops because one read can hold several requests. It returns when nothing is left to read, when
// too much output is waiting, or when an answer ended the connection's HTTP part.
void CWebConnection::Serve(uint32_t now) {
    while (!done_ && !closing_ && transport_) {
        // One large answer at a time: the next request waits until it left.
        if (transport_->GetUnsentSize() > kAnswerBacklog) {
            transport_->NotifyWhenSent();
            return;
        }
        // Bytes left over from the previous request are used before the socket is read again.
        if (pending_.empty()) {
            uint8_t buffer[16 * 1024];
            const size_t n = transport_->Receive(buffer, sizeof buffer);
            if (n == 0) return;
            pending_.assign(buffer, buffer + n);
        }
        // The head's clock starts with its first byte and is not restarted by later ones, so
        // sending a head slowly does not extend its time.
        if (!headOpen_) {
            headOpen_ = true;
            headStarted_ = now;
        }
        size_t used = 0;
        switch (reader_.Feed(pending_, used)) {
            case CHttpHeadReader::EStatus::kMore:
                // The parser has taken in these bytes, and head_ holds its own copies of what
                // matters.
                pending_.clear();
                continue;
            case CHttpHeadReader::EStatus::kBad:
                door_.LogRefusal(address_, "bad request head");
                // A head that failed to parse still has SHttpHead's default version, so this
                // answer goes out as HTTP/1.1. closing_ is then set, which keeps Serve from
                // feeding the reader again without a Reset.
                Short(reader_.Head(), 400, false);
                return;
            case CHttpHeadReader::EStatus::kTooLarge:
                door_.LogRefusal(address_, "request head over 8 KiB");
                Short(reader_.Head(), 431, false);
                return;
            case CHttpHeadReader::EStatus::kDone:
                break;
        }
        // Must come before Answer: what stays in pending_ follows the head, and Upgrade passes it
        // to the filter as the first WebSocket bytes.
        pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(used));
        headOpen_ = false;
        waitingSince_ = now;
        ++door_.requests_;
        const bool more = Answer(reader_.Head(), now);
        // Must come after Answer, which works on a reference to the reader's head.
        reader_.Reset();
        if (!more) return;
    }
}

// True when the connection has nothing more to do or has run out of time. Unsent output is judged
// first, by progress alone; the head and idle limits count once everything has left.
bool CWebConnection::Expired(uint32_t now) {
    if (done_) return true;
    if (!transport_) return true;
    const size_t unsent = transport_->GetUnsentSize();
    // A changed amount counts as progress, so a slow client is kept as long as bytes leave. With
    // nothing unsent the stall clock keeps restarting, so a new answer begins with its full time.
    if (unsent != lastUnsent_ || unsent == 0) {
        lastUnsent_ = unsent;
        lastProgress_ = now;
    }
    if (unsent > 0) return now - lastProgress_ >= kStalledSeconds;
    // The last answer has left entirely, as unsent is 0 here.
    if (closing_) return true;
    if (headOpen_ && now - headStarted_ >= kHeadSeconds) {
        door_.LogRefusal(address_, "request head not complete within 10 seconds");
        return true;
    }
    if (headOpen_) return false;
    return now - waitingSince_ >= kIdleSeconds;
}

// Sends a short answer and returns keepAlive, so callers can return its result directly. With
// keepAlive false it also starts the close, and nothing may be sent after it.
bool CWebConnection::Short(const SHttpHead& head, int status, bool keepAlive, SFields fields) {
    const bool http10 = head.major == 1 && head.minor == 0;
    std::string text =
        UHttpAnswer::Short(status, keepAlive, http10, head.method == "HEAD", std::move(fields));
    transport_->Send(text.data(), text.size());
    transport_->MarkAnswer();
    if (!keepAlive) {
        closing_ = true;
        transport_->CloseWhenSent();
    }
    return keepAlive;
}

// Picks the handler by version, method and path, in that order. The reserved paths come before the
// files, so a file named "session", "transfer" or "metrics" at the top of the web folder is not
// reachable. False means that Serve must stop reading.
bool CWebConnection::Answer(const SHttpHead& head, uint32_t) {
    // Past this line the minor version is 0 or 1, which the handlers rely on when they test for
    // 1.0.
    if (head.major != 1 || head.minor > 1) return Short(head, 505, false);
    const bool keepAlive = head.keepAlive;
    const bool isHead = head.method == "HEAD";
    if (head.method != "GET" && !isHead)
        return Short(head, 405, keepAlive, {{"Allow", "GET, HEAD"}});
    std::optional<SWebPath> path = UWebPath::Resolve(head.target);
    if (!path) return Short(head, 404, keepAlive);
    if (path->path == "/session" || path->path == "/transfer") {
        // These two paths hand the connection over, so there is no head to give without the
        // stream.
        if (isHead) return Short(head, 405, keepAlive, {{"Allow", "GET"}});
        if (!head.upgrade && path->path == "/transfer" && head.Find("corvane-transfer"))
            return Download(head);
        if (!head.upgrade) return Short(head, 426, keepAlive, {{"Upgrade", "websocket"}});
        return Upgrade(head, path->path == "/session");
    }
    if (path->path == "/metrics") return AnswerMetrics(head, keepAlive);
    return AnswerFile(head, *path, keepAlive);
}

// Answers with the file, with 304 when the client's copy is current, or with 404 when it is not
// found or no folder is served (files_ is empty).
bool CWebConnection::AnswerFile(const SHttpHead& head, const SWebPath& path, bool keepAlive) {
    SStaticFile file;
    if (door_.files_)
        file = door_.files_->Open(path.file, AcceptsGzip(head.Find("accept-encoding")),
                                  door_.NowSeconds());
    if (!file.found) return Short(head, 404, keepAlive);
    SHttpAnswer answer;
    answer.keepAlive = keepAlive;
    answer.http10 = head.minor == 0;
    answer.fields.emplace_back("ETag", file.etag);
    answer.fields.emplace_back("Cache-Control", std::string(CStaticFiles::CacheControl(path.file)));
    // Sent with the plain form too: a cache must not give the gzip form to a client that did not
    // ask for it, nor mix up the two.
    answer.fields.emplace_back("Vary", "Accept-Encoding");
    const std::string* tags = head.Find("if-none-match");
    if (tags != nullptr && UHttpAnswer::MatchesETag(*tags, file.etag)) {
        // ETag, Cache-Control and Vary are already in the fields and go with the 304; the fields
        // that describe a body are left out, the length among them.
        answer.status = 304;
        answer.hasLength = false;
    } else {
        answer.fields.emplace_back("Content-Type", std::string(file.contentType));
        if (file.gzip) answer.fields.emplace_back("Content-Encoding", "gzip");
        answer.contentLength = file.size;
    }
    const std::string text = answer.Text();
    transport_->Send(text.data(), text.size());
    // The head is queued first, then the body from memory when the file's bytes are held there,
    // else from the open file. HEAD gets the same head, Content-Length included.
    if (answer.status == 200 && head.method != "HEAD" && file.size > 0) {
        if (file.bytes)
            transport_->Send(file.bytes->data(), file.bytes->size());
        else
            transport_->SendFile(file.file, 0, static_cast<size_t>(file.size));
    }
    transport_->MarkAnswer();
    if (!keepAlive) {
        closing_ = true;
        transport_->CloseWhenSent();
    }
    return keepAlive;
}

bool CWebConnection::AnswerMetrics(const SHttpHead& head, bool keepAlive) {
    std::optional<uint32_t> client = ClientAddress(head);
    // A client outside the allowed networks gets the same 404 as for a missing file, and so does
    // one whose forwarded address cannot be read.
    if (!client || !InNetworks(door_.settings_.metricsFrom, *client))
        return Short(head, 404, keepAlive);
    const std::string body = door_.MetricsText();
    SHttpAnswer answer;
    answer.keepAlive = keepAlive;
    answer.http10 = head.minor == 0;
    answer.fields.emplace_back("Content-Type", std::string(CMetricsText::kContentType));
    answer.fields.emplace_back("Cache-Control", "no-store");
    answer.contentLength = body.size();
    std::string text = answer.Text();
    if (head.method != "HEAD") text += body;
    transport_->Send(text.data(), text.size());
    transport_->MarkAnswer();
    if (!keepAlive) {
        closing_ = true;
        transport_->CloseWhenSent();
    }
    return keepAlive;
}

// Returns the address in host byte order, like address_. X-Forwarded-For is read when the peer is
// one of the trusted proxies; from others it is ignored. A value that does not parse gives nothing
// instead of the proxy's own address, so the callers refuse the request.
std::optional<uint32_t> CWebConnection::ClientAddress(const SHttpHead& head) const {
    if (!InNetworks(door_.settings_.trustedProxies, address_)) return address_;
    const std::string* forwarded = head.Find("x-forwarded-for");
    if (forwarded == nullptr) return address_;
    std::string_view first = Trim(std::string_view(*forwarded).substr(0, forwarded->find(',')));
    uint32_t networkOrder = 0;
    if (!UNetAddress::ParseDotted(first, networkOrder)) return std::nullopt;
    return ntohl(networkOrder);
}

// The checks shared by Download and Upgrade: origin, client address, ban. On refusal it has
// already sent the answer and begun the close, so the caller just returns false. A request without
// an Origin field passes the first check.
std::optional<uint32_t> CWebConnection::Admit(const SHttpHead& head, const char* foreign) {
    const std::string* origin = head.Find("origin");
    if (origin != nullptr && !door_.OriginAllowed(*origin, head.Find("host"))) {
        door_.LogRefusal(address_, foreign);
        Short(head, 403, false);
        return std::nullopt;
    }
    std::optional<uint32_t> client = ClientAddress(head);
    if (!client) {
        Short(head, 400, false);
        return std::nullopt;
    }
    // The ban is looked up for the client's address, which behind a trusted proxy is not the
    // socket's.
    if (door_.server_->IsBanned(*client)) {
        Short(head, 403, false);
        return std::nullopt;
    }
    return client;
}

bool CWebConnection::Download(const SHttpHead& head) {
    // The field names the reference number as 8 hex digits; it stands for the handshake a
    // transfer connection opens with (a file download: no size, type 0).
    const std::string* field = head.Find("corvane-transfer");
    std::array<uint8_t, 16> handshake{'C', 'V', 'X', 'F'};
    // Answer has made sure the field exists. A repeated field is refused, since Find would return
    // the first one and hide the other.
    bool wellFormed = field->size() == 8 && head.Count("corvane-transfer") == 1;
    for (size_t i = 0; wellFormed && i < 8; ++i) {
        const char c = (*field)[i];
        const int digit = c >= '0' && c <= '9'   ? c - '0'
                          : c >= 'a' && c <= 'f' ? c - 'a' + 10
                          : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                 : -1;
        wellFormed = digit >= 0;
        // Two digits fill one byte, high half first: "1a2b3c4d" puts 0x1A, 0x2B, 0x3C and 0x4D in
        // bytes 4 to 7. The eight bytes after them stay zero.
        handshake[4 + i / 2] = static_cast<uint8_t>(handshake[4 + i / 2] << 4 | (digit & 0xF));
    }
    // Downloads only (the lowest bit of the reference's first byte): an upload's bytes and
    // a folder's dialogue go the other way, over a WebSocket.
    if (!wellFormed || (handshake[4] & 1) == 0) return Short(head, 400, false);
    std::optional<uint32_t> client = Admit(head, "download from another site's page");
    if (!client) return false;

    // The body is the stream, to its end; the client closes once it has every byte, as on
    // the transfer port.
    static constexpr std::string_view kHead =
        "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
        "Cache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\n"
        "Connection: close\r\n\r\n";
    // The head has to be queued while the transport is still ours, so that it goes ahead of the
    // stream the server sends.
    transport_->Send(kHead.data(), kHead.size());
    transport_->MarkAnswer();
    transport_->Unread(handshake);
    pending_.clear();  // nothing is read after this request
    // address_ and the client's address are in host order, hence the conversion.
    if (*client != address_) transport_->SetRemoteAddress(htonl(*client));
    // With done_ set and transport_ moved away, Serve stops and Expired returns true.
    done_ = true;
    door_.server_->AdmitTransferConnection(std::move(transport_),
                                           SNetAddress::Make(port_, *client));
    return false;
}

// Checks the WebSocket handshake, answers 101 and gives the transport to the server, as a session
// or as a transfer. Each refusal closes the connection, because the client may already have sent
// frames that would be misread as a request.
bool CWebConnection::Upgrade(const SHttpHead& head, bool session) {
    if (head.minor != 1 || !head.HasToken("upgrade", "websocket")) return Short(head, 400, false);
    const std::string* version = head.Find("sec-websocket-version");
    // The answer names the one version spoken here, so that the client can tell why it was
    // refused.
    if (version == nullptr || *version != "13")
        return Short(head, 426, false, {{"Sec-WebSocket-Version", "13"}});
    const std::string* key = head.Find("sec-websocket-key");
    std::optional<std::string> accept = key ? UWebSocketKey::Accept(*key) : std::nullopt;
    // The client must offer the subprotocol, because the 101 names it as the one chosen.
    if (!accept || !head.HasToken("sec-websocket-protocol", kSubprotocol))
        return Short(head, 400, false);
    std::optional<uint32_t> client = Admit(head, "WebSocket from another site's page");
    if (!client) return false;

    std::string text =
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
        "Connection: Upgrade\r\nSec-WebSocket-Accept: ";
    text += *accept;
    text += "\r\nSec-WebSocket-Protocol: ";
    text += kSubprotocol;
    text += "\r\n\r\n";
    // Sent before the filter is set: it is plain HTTP, and output after the switch is framed as
    // WebSocket messages.
    transport_->Send(text.data(), text.size());
    transport_->MarkAnswer();
    try {
        transport_->SetFilter(std::make_unique<CWebSocketFilter>(), pending_);
    } catch (const SError&) {
        // A pipelined file still queued before the switch: it cannot be framed after it.
        transport_->Abort();
        done_ = true;
        return false;
    }
    // The filter was given these bytes with the switch, so they must not be read as HTTP again.
    pending_.clear();
    if (*client != address_) transport_->SetRemoteAddress(htonl(*client));
    done_ = true;
    // Moved to a local first, which leaves transport_ empty before the server is called.
    std::unique_ptr<UTransport> transport = std::move(transport_);
    if (session) {
        door_.server_->AdmitConnection(std::make_unique<UTransactConn>(std::move(transport)),
                                       *client);
    } else {
        SNetAddress peer = SNetAddress::Make(port_, *client);
        door_.server_->AdmitTransferConnection(std::move(transport), peer);
    }
    return false;
}
