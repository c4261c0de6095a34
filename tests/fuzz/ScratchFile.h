// One scratch file per fuzzer process, made once under $TMPDIR (else /tmp) and removed at exit:
// targets that must hand the code under test a real file write each input into it.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

// The path of the process's scratch file, named after `stem`. Every call returns the same
// file, whatever stem it passes: a fuzzer runs one target.
inline const std::string& ScratchFilePath(const char* stem) {
    static const std::string path = [stem] {
        const char* base = getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/" + stem + "-XXXXXX";
        int fd = mkstemp(pattern.data());
        if (fd < 0) std::abort();
        ::close(fd);
        static std::string forExit;
        forExit = pattern;
        std::atexit([] { ::unlink(forExit.c_str()); });
        return pattern;
    }();
    return path;
}
