// A server folder in a temporary folder, with a shared root (root/) and a folder outside it
// (outside/), for the file-system layer's tests.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "files/UFileSys.h"
#include "support/TempFolder.h"

class FileSysTest : public ::testing::Test {
protected:
    FileSysTest();
    ~FileSysTest() override;

    // Paths below the temporary folder.
    std::string At(const std::string& relative) const { return tmp_ / relative; }
    void MakeFolder(const std::string& relative) const;
    void MakeFile(const std::string& relative, const std::string& bytes = "") const;
    void MakeLink(const std::string& relative, const std::string& target) const;

    // The wire form of path items.
    static std::vector<uint8_t> Items(const std::vector<std::string>& names) {
        return UFileSys::EncodePathItems(names);
    }

    CTempFolder tmp_;
    SFileRef root_;  // tmp/root, the shared tree
};

// Asserts that the call throws an SError of the pair.
#define EXPECT_SERROR(call, errType, errId)          \
    do {                                             \
        try {                                        \
            (void)(call);                            \
            ADD_FAILURE() << #call " did not throw"; \
        } catch (const SError& e) {                  \
            EXPECT_EQ(e.type, errType) << #call;     \
            EXPECT_EQ(e.id, errId) << #call;         \
        }                                            \
    } while (0)
