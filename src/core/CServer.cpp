#include "core/CServer.h"

#include "core/SFloodLimits.h"

SLogClient CServer::LogClientOf(const SMyClient& client) {
    SLogClient c;
    c.address = client.address;
    c.nickname = client.nickname;
    c.login = client.login;
    return c;
}

std::string CServer::ClientSubject(const SMyClient& client) {
    return ULog::ClientSubject(LogClientOf(client));
}

const SFloodLimits& CServer::FloodLimits() const {
    static const SFloodLimits kDefaults;
    return kDefaults;
}

void CServer::AutobanClient(SMyClient& client, const char* reason) {
    AbortClient(client);
    if (FloodLimits().Exempt(client.address)) {
        LogForClient(&client, "%s (exempt address: disconnected, not banned)", reason);
        return;
    }
    Autoban(client.address);
    LogForClient(&client, "%s", reason);
}
