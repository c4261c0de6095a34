// corvane-server: wires the libraries together; all logic lives in src/<subsystem>.
//
// The server folder is the working directory. There are no options: arguments are ignored.
// When standard input and output are terminals the console shows the server's windows;
// otherwise every log line goes to stdout and alerts to stderr. SIGTERM and SIGINT quit at
// once (preferences saved), SIGHUP reloads.
#include <malloc.h>
#include <sys/resource.h>

#include <clocale>
#include <cstdio>
#include <memory>

#include "app/UServerModules.h"
#include "console/CConsoleFrontEnd.h"
#include "core/CHeadlessFrontEnd.h"
#include "core/CMyApplication.h"
#include "persistence/CStreamLogSink.h"
#include "persistence/ULog.h"
#include "platform/UEventLoop.h"
#include "platform/URez.h"
#include "platform/UServiceManager.h"
#include "support/SError.h"
#include "support/UErrorText.h"

namespace {

// Every client holds a descriptor: take as many as the system allows this process.
void RaiseDescriptorLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

// Output buffers come and go with every round (a few kB for each connection with something
// to send); left to its default, the allocator hands the top of the heap back to the system
// after the round and asks for it again in the next, two system calls for nothing. Free
// memory up to this size is kept at the top instead; larger blocks are mapped and unmapped
// on their own as before, so a dropped client's big queue still goes back to the system.
void KeepHeapTop() { mallopt(M_TRIM_THRESHOLD, 32 * 1024 * 1024); }

}  // namespace

int main() {
    // Dates and times in the log follow the operator's locale.
    std::setlocale(LC_ALL, "");
    RaiseDescriptorLimit();
    KeepHeapTop();
    try {
        URez::Open();
        // One server per folder: a second one would answer on another port with the same
        // accounts and overwrite the first one's Prefs and ban list at quit.
        UServiceManager::CFolderLock folderLock;
        if (!folderLock.Acquire(".")) {
            std::fprintf(stderr, "corvane-server: another server runs in this folder\n");
            return 1;
        }
        // The console when there is a terminal to run it on, else headless.
        std::unique_ptr<CConsoleFrontEnd> console;
        if (CConsoleFrontEnd::Wanted()) {
            console = std::make_unique<CConsoleFrontEnd>();
            if (!console->Start()) console.reset();
        }
        CHeadlessFrontEnd headless;
        CStreamLogSink sink(stdout);
        ULog::SetSink(console ? static_cast<CLogSink*>(console.get()) : &sink);
        SServerEnvironment env;
        env.folder = ".";
        env.frontEnd = console ? static_cast<CFrontEnd*>(console.get()) : &headless;
        CMyApplication app(env);
        for (auto& module : UServerModules::Standard()) app.AddModule(std::move(module));
        app.InstallAsDefaultHandler();
        UEventLoop::WatchSignals(nullptr, nullptr);
        if (console) console->Attach(app);
        app.Startup();
        // The listeners are up (or reported as failed): a service manager may go on.
        UServiceManager::Notify("READY=1");
        app.Run();
        UServiceManager::Notify("STOPPING=1");
        if (console) console->Stop();
        ULog::SetSink(nullptr);
    } catch (const SError& error) {
        ShowError(error);
        return 1;
    }
    return 0;
}
