// UAdminCommands: the commands of corvane-admin, one function each, run with the folder and
// the command's own arguments. Each returns the exit status or ends with UAdmin::Fail. The
// table that names them is in tools/corvane-admin.cpp.
#pragma once

#include <cstdint>
#include <string>

#include "UAdminTool.h"
#include "persistence/UPreferences.h"

namespace UAdmin {

// Accounts (UAdminAccounts.cpp).
int RunInit(SContext& ctx);
int RunAccountAdd(SContext& ctx);
int RunAccountPasswd(SContext& ctx);
int RunAccountSet(SContext& ctx);
int RunAccountRemove(SContext& ctx);
int RunAccountList(SContext& ctx);
int RunAccountShow(SContext& ctx);
int RunPrivileges(SContext& ctx);

// Settings (UAdminPrefs.cpp).
int RunPrefsShow(SContext& ctx);
int RunPrefsSet(SContext& ctx);
int RunPrefsKeys(SContext& ctx);

// Bans (UAdminBans.cpp).
int RunBanList(SContext& ctx);
int RunBanAdd(SContext& ctx);
int RunBanRemove(SContext& ctx);

// Checking the stored files (UAdminCheck.cpp).
int RunCheck(SContext& ctx);

// The secure port's certificate (UAdminTls.cpp).
int RunTlsSelfSigned(SContext& ctx);

// News (UAdminNews.cpp).
int RunNewsArchive(SContext& ctx);

// The Prefs file of the folder as the server would take it.
struct SLoadedPrefs {
    SPreferences prefs;
    bool exists = false;
    std::string damage;  // empty when the file is sound (or missing)
    uint16_t version = 0;
};
SLoadedPrefs LoadPrefs(const std::string& folder);

}  // namespace UAdmin
