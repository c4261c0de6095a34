// The families the program runs, in the order their hooks are called. main.cpp and the test
// harness both take them from here, so the tests run exactly the server that ships.
//
// A new family is one line in UServerModules.cpp (and its folder in CMakeLists.txt).
#pragma once

#include <memory>
#include <vector>

#include "core/CServerModule.h"

namespace UServerModules {

std::vector<std::unique_ptr<CServerModule>> Standard();

}  // namespace UServerModules
