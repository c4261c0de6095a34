/*
 * Derives log subjects from the same borrowed client view that log-file rows use, so both identify
 * clients alike.
 */
#include "core/CServer.h"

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
