/*
 * Builds the small real tree that each file-system test runs in. The constructor points UFileSys
 * at the temporary folder before making root/ and outside/, and the helpers throw when a step
 * fails, so a test does not go on with a half-made tree.
 */
#include "files/FileSysFixture.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <stdexcept>

#include "support/SError.h"

FileSysTest::FileSysTest() {
    UFileSys::SetServerFolder(tmp_.Path());
    UFileSys::SetTempFolder(tmp_.Path());
    MakeFolder("root");
    MakeFolder("outside");
    root_ = SFileRef(At("root"));
}

// Runs before tmp_ is destroyed, so the setting no longer names that folder.
FileSysTest::~FileSysTest() { UFileSys::SetServerFolder("/nonexistent-server-folder"); }

void FileSysTest::MakeFolder(const std::string& relative) const {
    if (::mkdir(At(relative).c_str(), 0777) != 0) throw std::runtime_error("mkdir " + relative);
}

void FileSysTest::MakeFile(const std::string& relative, const std::string& bytes) const {
    std::ofstream out(At(relative), std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error("create " + relative);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

void FileSysTest::MakeLink(const std::string& relative, const std::string& target) const {
    if (::symlink(target.c_str(), At(relative).c_str()) != 0)
        throw std::runtime_error("symlink " + relative);
}
