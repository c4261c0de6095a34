#include "core/CSecurePort.h"

#include <ctime>

#include "net/CTlsContext.h"
#include "net/CTlsStreamFilter.h"
#include "net/UTransport.h"
#include "persistence/CServerSettings.h"
#include "protocol/UTransactConn.h"
#include "support/SError.h"

namespace {

std::string DateText(int64_t when) {
    const time_t t = static_cast<time_t>(when);
    struct tm parts {};
    gmtime_r(&t, &parts);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M UTC", &parts);
    return text;
}

}  // namespace

CSecurePort::CSecurePort() = default;
CSecurePort::~CSecurePort() = default;

uint16_t CSecurePort::PortFor(const CServerSettings& settings, uint16_t port) {
    const uint64_t asked = settings.Number("tls.port");
    if (asked != 0) return static_cast<uint16_t>(asked);
    return static_cast<uint16_t>(port + 100 <= 65534 ? port + 100 : port - 100);
}

bool CSecurePort::LoadPair(const std::string& cert, const std::string& key, int64_t now,
                           const CLog& log) {
    std::string reason;
    std::shared_ptr<CTlsContext> loaded = CTlsContext::LoadServer(cert, key, reason);
    if (!loaded) {
        log(context_ ? "TLS: the new certificate is refused, the one in force stays: " + reason
                     : "TLS: the certificate is refused: " + reason);
        return false;
    }
    if (context_) loaded->AdoptTicketKeys(*context_);
    context_ = std::move(loaded);
    if (context_->ExpiredAt(now))
        log("TLS: the certificate " + context_->Subject() + " expired on " +
            DateText(context_->NotAfter()) + "; clients will refuse it");
    else if (context_->ExpiredAt(now + 14 * 86400))
        log("TLS: the certificate " + context_->Subject() + " expires on " +
            DateText(context_->NotAfter()));
    return true;
}

void CSecurePort::Apply(const CServerSettings& settings, const std::string& folder,
                        uint16_t plainPort, int64_t now, MessageHandler handler, void* context,
                        const CLog& log) {
    auto inFolder = [&](const std::string& path) {
        return path.empty() || path.front() == '/' || folder.empty() ? path : folder + "/" + path;
    };
    if (!settings.Flag("tls")) {
        if (listener_) log("TLS: the secure port is off; its connections that are up stay");
        Close();
        context_.reset();
        return;
    }
    if (!LoadPair(inFolder(settings.Text("tls.cert")), inFolder(settings.Text("tls.key")), now,
                  log) ||
        listener_)
        return;
    const uint16_t port = PortFor(settings, plainPort);
    // Each accepted connection gets a session of the pair in force when it comes.
    auto filter = [this]() -> std::unique_ptr<CStreamFilter> {
        if (!context_) return nullptr;
        std::unique_ptr<CTlsSession> session = context_->NewServerSession();
        if (!session) return nullptr;
        return std::make_unique<CTlsStreamFilter>(std::move(session));
    };
    try {
        auto listener = UTransactConn::New();
        listener->SetMessageHandler(handler, context);
        listener->GetTransport()->SetAcceptFilter(filter);
        listener->Listen(SNetAddress::Make(port));
        auto transfer = UTransport::New(UTransport::kStream);
        transfer->SetMessageHandler(handler, context);
        transfer->SetAcceptFilter(filter);
        transfer->Listen(SNetAddress::Make(static_cast<uint16_t>(port + 1)));
        listener_ = std::move(listener);
        transferListener_ = std::move(transfer);
        port_ = port;
    } catch (const SError&) {
        log("TLS: cannot listen on the secure port " + std::to_string(port) + " and " +
            std::to_string(port + 1) + " (in use?); change tls.port");
        return;
    }
    log("TLS: secure port " + std::to_string(port) + " (transfers " + std::to_string(port + 1) +
        "), certificate " + context_->Subject() + " valid until " + DateText(context_->NotAfter()));
}

void CSecurePort::Close() {
    listener_.reset();
    transferListener_.reset();
    port_ = 0;
}
