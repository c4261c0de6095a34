// corvane-client: a command-line client for a Corvane server. The work is in src/client;
// this only hands it the command line and the process's environment.
#include <string>
#include <vector>

#include "client/UClientCommands.h"

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    return RunClient(args, SClientEnvironment::Process());
}
