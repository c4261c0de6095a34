// UWebFolder: where the web client's files are.
//
// The installed client is the folder "web" beside the program (the build puts it at
// build/web), else ../share/corvane-server/web relative to the program's folder, found the
// way the data file is (platform/URez.h FindDataFile). An operator's own folder (the setting
// web.folder) replaces it; a relative one is taken from the server folder.
#pragma once

#include <string>

namespace UWebFolder {

// The installed folder, or empty when neither place has one.
std::string FindInstalled();

// The folder to serve: `setting` when not empty (relative to `serverFolder`), else the
// installed one.
std::string Choose(const std::string& setting, const std::string& serverFolder);

}  // namespace UWebFolder
