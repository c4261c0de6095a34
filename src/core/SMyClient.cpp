/*
 * Derives what is shown about a client from its record at each call, storing nothing, so a changed
 * privilege or refusal shows at the next call.
 */
#include "core/SMyClient.h"

#include "accounts/UAccess.h"
#include "net/CTlsStreamFilter.h"
#include "net/SNetAddress.h"
#include "net/UTransport.h"
#include "protocol/UTransactConn.h"

SMyClient::SMyClient() = default;
SMyClient::~SMyClient() = default;

uint16_t SMyClient::UserFlags() const {
    uint16_t flags = 0;
    if (away) flags |= kUserFlagAway;
    // Follows the access bits. An away client that refuses chats gets 1 | 8 = 9, of which
    // PublicFlags leaves 1.
    if (HasPrivilege(access, accDisconnectUsers)) flags |= kUserFlagAdmin;
    if (refusesMessages) flags |= kUserFlagRefusesMessages;
    if (refusesChats) flags |= kUserFlagRefusesChats;
    return flags;
}

std::string SMyClient::AddressText() const { return UNetAddress::AddressText(address); }

std::string SecurityText(const SMyClient& client) {
    if (!client.connection || !client.connection->GetTransport()) return {};
    const CTlsStreamFilter* tls = UTlsTransport::Of(*client.connection->GetTransport());
    // Version and cipher are read only after the handshake is established; until then the text is
    // empty, as without TLS.
    if (!tls || !tls->IsEstablished()) return {};
    return tls->Session().Version() + " " + tls->Session().Cipher();
}
