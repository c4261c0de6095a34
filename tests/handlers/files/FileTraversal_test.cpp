// Traversal attempts through every file request that takes a name or a path: whatever a
// client sends (names, path items, new names, destination paths), nothing outside its root is
// created, changed, moved, aliased or deleted, the server answers or drops each request and
// goes on serving. Then the errors those requests raise: dropped without a reply, written to
// the error log, and never enough to reset the server.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "accounts/UAccess.h"
#include "handlers/files/FileClient.h"
#include "support/ServerHarness.h"
#include "support/TestClient.h"

namespace fs = std::filesystem;

namespace {

// Every entry below the folder with what identifies its state: a file's bytes, a link's
// target, a folder's mark. Paths are relative to the folder.
std::map<std::string, std::string> Snapshot(const std::string& folder) {
    std::map<std::string, std::string> state;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(folder, ec);
         it != fs::recursive_directory_iterator(); it.increment(ec)) {
        const fs::path& p = it->path();
        const std::string rel = fs::relative(p, folder).string();
        if (it->is_symlink(ec)) {
            state[rel] = "link:" + fs::read_symlink(p, ec).string();
        } else if (it->is_directory(ec)) {
            state[rel] = "folder";
        } else {
            std::FILE* f = std::fopen(p.c_str(), "rb");
            std::string bytes;
            char buffer[4096];
            while (f) {
                size_t n = std::fread(buffer, 1, sizeof buffer, f);
                if (n == 0) break;
                bytes.append(buffer, n);
            }
            if (f) std::fclose(f);
            state[rel] = "file:" + bytes;
        }
    }
    return state;
}

// What lies outside the shared root and must stay as it was: the server folder without Files,
// the trash and the files the server writes itself (its logs).
std::map<std::string, std::string> OutsideState(const std::string& serverFolder) {
    auto state = Snapshot(serverFolder);
    for (auto it = state.begin(); it != state.end();) {
        const std::string& rel = it->first;
        const bool own = rel == "Files" || rel.rfind("Files/", 0) == 0 || rel == "data" ||
                         rel.rfind("data/", 0) == 0 || rel == "harness-log.txt" ||
                         rel == "Error Log.txt";
        it = own ? state.erase(it) : std::next(it);
    }
    return state;
}

const std::vector<std::string>& EvilNames() {
    static const std::vector<std::string> names = {
        "..",
        "../",
        "../..",
        "..\\..",
        ".",
        "/",
        "\\",
        ":",
        "sub/../..",
        "../outside",
        "..\\outside",
        ":..:outside",
        "/etc/passwd",
        "..%2f",
        "\xC9\xC9",
        ". .",
        "sub.",
        "sub..",
        ".hidden",
        "\r..\r",
        "outside",
        "Prefs",
        "Users",
        std::string("..\0", 3),
        std::string("sub\0/..", 7),
        std::string(1, '\0'),
        std::string(255, '.'),
        std::string(254, 'a') + ".",
    };
    return names;
}

// Path items that try to climb out, or lead through names that must not resolve.
std::vector<std::string> EvilPaths() {
    std::vector<std::string> paths;
    for (const std::string& evil : EvilNames()) {
        paths.push_back(PathItems({evil}));
        paths.push_back(PathItems({"sub", evil}));
        paths.push_back(PathItems({evil, "outside"}));
    }
    paths.push_back(PathItems({"..", "..", "..", "etc"}));
    paths.push_back(std::string("\x00\x05\x00\x00\x02..\x00\x00\x02..", 12));  // count past the end
    paths.push_back(std::string("\xFF\xFF\x00\x00\xFF..", 7));                 // name past the end
    return paths;
}

struct SAttackedServer {
    CServerHarness server;
    std::unique_ptr<CFileClient> admin;
    int sent = 0;

    SAttackedServer() : server(Options()) {
        admin = std::make_unique<CFileClient>(server.Port());
        EXPECT_EQ(admin->Handshake(), 0);
        auto reply = admin->LoginOld("admin", "adminpw", "admin", 1);
        EXPECT_TRUE(reply && reply->errorCode == 0);
    }

    static CServerHarness::SOptions Options() {
        CServerHarness::SOptions options;
        options.setup = [](CTempFolder& folder) {
            fs::create_directories(folder / "Files/sub");
            fs::create_directories(folder / "outside/inner");
            fs::create_directories(folder / "data");
            folder.WriteFile("Files/sub/f.txt", "f");
            folder.WriteFile("Files/notes.txt", "n");
            folder.WriteFile("outside/secret", "s");
            folder.WriteFile("outside/inner/deep", "d");
            ::setenv("XDG_DATA_HOME", (folder / "data").c_str(), 1);
        };
        return options;
    }

    // Sends the request, then a listing behind it: once the listing is answered the request
    // has been served (answered or dropped). The clock moves on now and then so that the flood
    // limit of one client does not end the attack.
    void Attack(uint16_t type, const STestFields& fields) {
        sent += 2;
        if (sent % 100 < 2) server.Clock().AdvanceSeconds(61);
        admin->Send(type, fields);
        auto probe = admin->ReplyTo(admin->Send(kTxGetFileList));
        ASSERT_TRUE(probe) << "type " << type << ": the server stopped answering";
        admin->Notices().clear();
    }
};

}  // namespace

TEST(FileTraversal, NoRequestReachesOutsideTheRoot) {
    SAttackedServer s;
    const std::string folder = s.server.Folder().Path();
    const auto before = OutsideState(folder);
    ASSERT_TRUE(before.count("outside/secret"));

    for (const std::string& evil : EvilNames()) {
        // Names in the name field, each path item placement, and the destinations.
        for (const std::string& path : {std::string(), PathItems({"sub"})}) {
            STestFields named;
            named.Text(kFldFileName, evil).Text(kFldFilePath, path);
            for (uint16_t type : {kTxGetFileInfo, kTxDeleteFile, kTxNewFolder})
                s.Attack(type, named);
            s.Attack(kTxSetFileInfo, STestFields()
                                         .Text(kFldFileName, evil)
                                         .Text(kFldFilePath, path)
                                         .Text(kFldFileNewName, "renamed"));
            s.Attack(kTxMoveFile, STestFields()
                                      .Text(kFldFileName, evil)
                                      .Text(kFldFilePath, path)
                                      .Text(kFldFileNewPath, PathItems({"sub"})));
            s.Attack(kTxMakeFileAlias, STestFields()
                                           .Text(kFldFileName, evil)
                                           .Text(kFldFilePath, path)
                                           .Text(kFldFileNewPath, PathItems({"sub"})));
        }
        // New names for an item inside the root.
        s.Attack(kTxSetFileInfo,
                 STestFields().Text(kFldFileName, "notes.txt").Text(kFldFileNewName, evil));
        s.Attack(kTxSetFileInfo,
                 STestFields().Text(kFldFileName, "notes.txt").Text(kFldFileNewName, "../" + evil));
        // Whatever the rename made of notes.txt, the next attacks start from it again.
        s.server.Folder().WriteFile("Files/notes.txt", "n");
    }
    for (const std::string& path : EvilPaths()) {
        s.Attack(kTxGetFileList, STestFields().Text(kFldFilePath, path));
        for (uint16_t type : {kTxGetFileInfo, kTxDeleteFile, kTxNewFolder}) {
            s.Attack(type, STestFields().Text(kFldFilePath, path));
            s.Attack(type, STestFields().Text(kFldFileName, "secret").Text(kFldFilePath, path));
        }
        s.Attack(kTxSetFileInfo, STestFields()
                                     .Text(kFldFileName, "secret")
                                     .Text(kFldFilePath, path)
                                     .Text(kFldFileNewName, "mine"));
        // Out of the root, and into it from outside.
        for (uint16_t type : {kTxMoveFile, kTxMakeFileAlias}) {
            s.Attack(type,
                     STestFields().Text(kFldFileName, "notes.txt").Text(kFldFileNewPath, path));
            s.Attack(type, STestFields()
                               .Text(kFldFileName, "secret")
                               .Text(kFldFilePath, path)
                               .Text(kFldFileNewPath, PathItems({"sub"})));
        }
        s.server.Folder().WriteFile("Files/notes.txt", "n");
    }

    EXPECT_EQ(OutsideState(folder), before);
    // No alias a client made leads out of the root.
    for (const auto& [rel, state] : Snapshot(folder + "/Files")) {
        if (state.rfind("link:", 0) != 0) continue;
        const std::string target = state.substr(5);
        EXPECT_EQ(target.rfind(folder + "/Files", 0), 0u) << rel << " -> " << target;
    }
    // The server still serves.
    auto list = s.admin->List("");
    EXPECT_TRUE(list.ok) << list.error;
    EXPECT_FALSE(s.server.WaitForLog("SERVER RESET", 0));
}

TEST(FileTraversal, BadNamesGetNoReplyAreLoggedAndNeverResetTheServer) {
    SAttackedServer s;
    auto bystander = std::make_unique<CFileClient>(s.server.Port(), "127.0.0.2");
    ASSERT_EQ(bystander->Handshake(), 0);
    ASSERT_TRUE(bystander->LoginOld("guest", "", "bystander", 1));
    // More than a hundred errors with no connection accepted in between (the reset limit of
    // the server's own errors), spread over clients so that no flood limit cuts them short.
    std::vector<std::unique_ptr<CFileClient>> attackers;
    for (int c = 0; c < 3; ++c) {
        const std::string source = "127.0.0." + std::to_string(10 + c);
        attackers.push_back(std::make_unique<CFileClient>(s.server.Port(), source.c_str()));
        ASSERT_EQ(attackers.back()->Handshake(), 0);
        ASSERT_TRUE(attackers.back()->LoginOld("guest", "", "attacker", 1));
    }
    for (auto& attacker : attackers) {
        for (int i = 0; i < 35; ++i) {
            const uint32_t id = attacker->Send(
                kTxGetFileInfo, STestFields().Text(kFldFileName, i % 2 ? "bad." : "a/b"));
            if (i % 10 == 0) {
                EXPECT_TRUE(attacker->Unanswered(id)) << i;
            }
        }
        EXPECT_TRUE(attacker->Unanswered(
            attacker->Send(kTxDeleteFile, STestFields().Text(kFldFileName, ".."))));
    }
    // The bystander was not dropped, and the errors are in the error log.
    auto list = bystander->List("");
    EXPECT_TRUE(list.ok) << list.error;
    EXPECT_FALSE(s.server.WaitForLog("SERVER RESET", 0));
    const std::string errors = s.server.Folder().ReadFile("Error Log.txt");
    EXPECT_NE(errors.find("4/119"), std::string::npos) << errors;
}
