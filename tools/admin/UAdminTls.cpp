// corvane-admin tls self-signed: a key and a self-signed certificate for trying the secure
// port, before the operator has one from a certificate authority.
#include <unistd.h>

#include <charconv>
#include <iostream>

#include "UAdminCommands.h"
#include "net/CTlsContext.h"

namespace UAdmin {

namespace {

constexpr const char* kCertName = "tls-cert.pem";
constexpr const char* kKeyName = "tls-key.pem";

std::string HostName() {
    char host[256] = {};
    if (::gethostname(host, sizeof host - 1) != 0 || host[0] == '\0') return "localhost";
    return host;
}

}  // namespace

int RunTlsSelfSigned(SContext& ctx) {
    static const char* usage = "usage: corvane-admin tls self-signed [--name HOST] [--days N]";
    std::optional<std::string> name = TakeOption(ctx.args, "--name");
    std::optional<std::string> daysText = TakeOption(ctx.args, "--days");
    if (!ctx.args.empty()) Fail(usage, kExitUsage);
    int days = 365;
    if (daysText) {
        auto [end, ec] =
            std::from_chars(daysText->data(), daysText->data() + daysText->size(), days);
        if (ec != std::errc() || end != daysText->data() + daysText->size() || days < 1 ||
            days > 3650)
            Fail("--days takes a number from 1 to 3650", kExitUsage);
    }
    const std::string host = name.value_or(HostName());
    if (host.empty() || host.size() > 253 || host.find_first_of(" \t\r\n,/\\") != std::string::npos)
        Fail("--name takes a host name or a dotted address", kExitUsage);
    const std::string cert = ctx.folder + "/" + kCertName;
    const std::string key = ctx.folder + "/" + kKeyName;
    const SOwner certOwner = OwnerFor(ctx, cert);
    const SOwner keyOwner = OwnerFor(ctx, key);
    std::string reason;
    // Without --name the certificate names this machine, localhost and 127.0.0.1, so that a
    // client on the machine itself can try it at once.
    if (!UTlsFiles::MakeSelfSigned(cert, key, host, !name.has_value(), days, reason)) Fail(reason);
    GiveOwner(certOwner, cert);
    GiveOwner(keyOwner, key);
    std::cout << "Wrote " << kKeyName << " (mode 0600) and " << kCertName << " for " << host
              << ", valid for " << days << " days.\n"
              << "Turn the secure port on with:\n"
              << "  corvane-admin prefs set tls.cert " << kCertName << " tls.key " << kKeyName
              << " tls on\n"
              << "Clients trust it with corvane-client --cafile " << kCertName << " corvanes://"
              << host << "\n";
    return kExitOk;
}

}  // namespace UAdmin
