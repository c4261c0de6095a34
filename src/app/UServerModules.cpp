/*
 * Builds the list of modules the server runs and gives its ownership to the caller. The modules
 * are independent here except for one link: the transfers module gets a function that fetches the
 * banner bytes from the login module.
 */
#include "app/UServerModules.h"

#include "handlers/chat/UChatHandlers.h"
#include "handlers/files/UFileHandlers.h"
#include "handlers/login/ULoginHandlers.h"
#include "handlers/moderation/UModerationHandlers.h"
#include "handlers/news/UNewsHandlers.h"
#include "handlers/useradmin/UAccountHandlers.h"
#include "tracker/CTrackerModule.h"
#include "transfers/CTransfersModule.h"
#include "webdoor/CWebDoor.h"

namespace UServerModules {

std::vector<std::unique_ptr<CServerModule>> Standard() {
    std::vector<std::unique_ptr<CServerModule>> modules;
    auto login = std::make_unique<CLoginModule>();
    // Taken before the move, which leaves the module at the same heap address. The pointer is good
    // only while the login module in the returned list lives, so that module must not be destroyed
    // before the last banner request.
    const CLoginModule* served = login.get();
    modules.push_back(std::move(login));
    modules.push_back(std::make_unique<CChatModule>());
    modules.push_back(std::make_unique<CUserAdminModule>());
    modules.push_back(std::make_unique<CModerationModule>());
    modules.push_back(std::make_unique<CFilesModule>());
    modules.push_back(std::make_unique<CNewsModule>());
    modules.push_back(std::make_unique<CTrackerModule>());
    // The banner download sends the bytes the login family serves.
    modules.push_back(std::make_unique<CTransfersModule>(
        [served]() -> const std::string* { return &served->Served().bannerData; }));
    modules.push_back(std::make_unique<CWebDoor>());
    return modules;
}

}  // namespace UServerModules
