// Login, the agreement, the user list and the answer to unknown requests.
#pragma once

#include <string>

class CMyApplication;
class UFieldData;
struct SMyClient;
struct SRequest;

namespace ULoginHandlers {

// The version the server tells clients in the login reply.
inline constexpr uint32_t kServerVersion = 151;

void HandleLogin(CMyApplication& app, SMyClient& client, SRequest& request, UFieldData& fields);
void HandleAgreed(CMyApplication& app, SMyClient& client, SRequest& request, UFieldData& fields);
void HandleGetUserNameList(CMyApplication& app, SMyClient& client, SRequest& request,
                           UFieldData& fields);
void HandleUnknown(CMyApplication& app, SMyClient& client, SRequest& request, UFieldData& fields);

// A nickname as clients may show it: every byte outside printable ASCII becomes "*".
std::string SanitizeNickname(std::string name);

// Sets nickname (with accUseAnyName), icon, the three options and the automatic response
// from a request's fields (an absent field counts as empty or 0), then tells every logged-in
// client (txUserChanged). Shared by txAgreed and txSetClientUserInfo.
void ApplyUserInformation(CMyApplication& app, SMyClient& client, UFieldData& fields);

// The txUserAccess notice with the client's privilege set.
void SendUserAccess(SMyClient& client);

}  // namespace ULoginHandlers
