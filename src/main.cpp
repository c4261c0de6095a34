// corvane-server: wires the libraries together; all logic lives in src/<subsystem>.
//
// The server folder is the working directory, or the folder given with -d (the options are
// app/UServerOptions.h: --check, --pid-file, --version, --help; anything else is a usage error
// with status 2). When standard input and output are terminals the console shows the server's
// windows; otherwise every log line goes to stdout and alerts to stderr. SIGTERM and SIGINT
// quit (preferences saved), SIGHUP reloads.
#include <fcntl.h>
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstring>
#include <memory>
#include <span>
#include <string>

#include "app/UServerCheck.h"
#include "app/UServerModules.h"
#include "app/UServerOptions.h"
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

// The process id in a file while the server runs (only when asked: a pid file nobody removes
// misleads whoever reads it after a crash). Removed at the end if it still holds our id.
class CPidFile {
public:
    // False (errno set) when the file cannot be written.
    bool Write(const std::string& path) {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0) return false;
        const std::string text = std::to_string(::getpid()) + "\n";
        const bool written =
            ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
        const int saved = errno;
        ::close(fd);
        errno = saved;
        if (written) path_ = path;
        return written;
    }
    ~CPidFile() {
        if (path_.empty()) return;
        char buf[32] = {};
        const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return;
        const ssize_t n = ::read(fd, buf, sizeof buf - 1);
        ::close(fd);
        if (n > 0 && std::string(buf, static_cast<size_t>(n)) == std::to_string(::getpid()) + "\n")
            ::unlink(path_.c_str());
    }

private:
    std::string path_;
};

// A path given on the command line, taken from the directory the program was started in even
// after -d changed it.
std::string FromStartFolder(const std::string& path) {
    if (path.empty() || path.front() == '/') return path;
    char cwd[4096];
    if (!::getcwd(cwd, sizeof cwd)) return path;
    return std::string(cwd) + "/" + path;
}

int RunCheck() {
    const UServerCheck::SReport report = UServerCheck::Check(".");
    for (const std::string& line : report.lines) std::printf("%s\n", line.c_str());
    if (report.problems == 0)
        std::printf("corvane-server: the folder and its settings are fine\n");
    else
        std::printf("corvane-server: %d problem%s found\n", report.problems,
                    report.problems == 1 ? "" : "s");
    return report.problems == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    // Dates and times in the log follow the operator's locale.
    std::setlocale(LC_ALL, "");
    const UServerOptions::SOptions options = UServerOptions::Parse(
        std::span<const char* const>(argv + 1, argc > 0 ? static_cast<size_t>(argc - 1) : 0));
    switch (options.action) {
        case UServerOptions::EAction::kHelp:
            std::fputs(UServerOptions::HelpText().c_str(), stdout);
            return 0;
        case UServerOptions::EAction::kVersion:
            std::fputs(UServerOptions::VersionText().c_str(), stdout);
            return 0;
        case UServerOptions::EAction::kUsageError:
            std::fprintf(stderr, "corvane-server: %s\n%s(corvane-server --help tells more)\n",
                         options.error.c_str(), UServerOptions::UsageText().c_str());
            return UServerOptions::kExitUsage;
        case UServerOptions::EAction::kRun:
        case UServerOptions::EAction::kCheck:
            break;
    }
    const std::string pidPath = FromStartFolder(options.pidFile);
    if (!options.folder.empty() && ::chdir(options.folder.c_str()) != 0) {
        std::fprintf(stderr, "corvane-server: cannot use the server folder %s: %s\n",
                     options.folder.c_str(), std::strerror(errno));
        return 1;
    }
    if (options.action == UServerOptions::EAction::kCheck) return RunCheck();
    RaiseDescriptorLimit();
    KeepHeapTop();
    try {
        URez::Open();
        // One server per folder: a second one would answer on another port with the same
        // accounts and overwrite the first one's Prefs and ban list at quit.
        UServiceManager::CFolderLock folderLock;
        bool locked = false;
        try {
            locked = folderLock.Acquire(".");
        } catch (const SError& error) {
            // Said in the operator's words, with the file it is about: no source location.
            std::fprintf(
                stderr,
                "corvane-server: cannot make the lock file %s in the server folder "
                "(%s): the server needs a folder it can write\n",
                UServiceManager::kLockFileName,
                error.subcode != 0 ? std::strerror(error.subcode) : DescribeError(error).c_str());
            return 1;
        }
        if (!locked) {
            std::fprintf(stderr, "corvane-server: another server runs in this folder\n");
            return 1;
        }
        CPidFile pidFile;
        if (!pidPath.empty() && !pidFile.Write(pidPath)) {
            std::fprintf(stderr, "corvane-server: cannot write the pid file %s: %s\n",
                         pidPath.c_str(), std::strerror(errno));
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
        // Headless, a server without its ports serves nobody: it ends with status 1 before it
        // says it is ready, so systemd shows the failure and Restart=on-failure can act. The
        // console keeps running with its alert, for the operator to choose another port.
        if (!app.Listening() && !console) {
            ULog::SetSink(nullptr);
            return 1;
        }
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
