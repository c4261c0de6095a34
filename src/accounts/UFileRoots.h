// UFileRoots: where a logged-in client's shared trees start.
//
// A client works inside the `Files` folder (or `News` folder) of its account folder when the
// account has one (a folder, or an alias leading to one), else inside the server's own `Files`
// (or `News`) folder. The account folder is the one the account store finds for the login (of
// any letter case, or an alias; never a hidden one), so a login names at most one folder
// directly inside Users. Nothing is cached: every transaction asks again, so a root the
// operator adds or removes counts from the next request on.
#pragma once

#include <string>
#include <string_view>

#include "files/UFileSys.h"

namespace UFileRoots {

// serverFolder/Users/<account folder of login>/Files when that is a folder (aliases
// followed), else serverFolder/Files. An empty login gives the server's folder. Never raises.
SFileRef FilesRoot(const std::string& serverFolder, std::string_view login);
// The same with `News`.
SFileRef NewsRoot(const std::string& serverFolder, std::string_view login);

}  // namespace UFileRoots
