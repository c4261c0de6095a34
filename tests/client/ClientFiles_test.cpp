// corvane-client against the real server's file tree: browsing, changes and transfers both
// ways, byte for byte, including transfers resumed after the connection was cut.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "client/CClientError.h"
#include "client/ClientFixture.h"
#include "client/UClientTransfers.h"
#include "support/TempFolder.h"

namespace fs = std::filesystem;

namespace {

// 1048576 bytes; the ls test holds this number as text, so the two must change together.
constexpr size_t kBigSize = 1 << 20;
// Large enough that the cut after 40,000 bytes always falls inside it: the client reads at most
// 64 KiB at a time and checks the cut between reads, and a loaded machine may hand it the first
// bytes in small reads, so a file of 70,000 could be done before the check saw 40,000.
constexpr size_t kDeepSize = 300000;

// Gives each test a server with a small known file tree and a separate local folder. Most steps
// run the client program itself; the tests of a cut transfer call the client library instead,
// since they need a hook to stop it part way.
class ClientFiles : public CClientProgramTest {
protected:
    // The setup callback fills the server's folder. Docs holds two items, readme.txt and Sub, and
    // Uploads starts empty; the listings and counts checked below depend on this.
    CServerHarness::SOptions Options() override {
        CServerHarness::SOptions o;
        o.setup = [](CTempFolder& folder) {
            fs::create_directories(folder / "Files/Uploads");
            fs::create_directories(folder / "Files/Docs/Sub");
            folder.WriteFile("Files/Docs/readme.txt", "Read me.\n");
            folder.WriteFile("Files/Docs/Sub/deep.bin", TestPattern(kDeepSize, 3));
            folder.WriteFile("Files/big.bin", TestPattern(kBigSize, 1));
        };
        return o;
    }
    // Reads the server's copy straight from disk, so a comparison does not rest on the client's
    // own download.
    std::string Served(const std::string& name) const {
        return server_->Folder().ReadFile("Files/" + name);
    }

    // A logged-in session of the library, for transfers cut part way.
    struct SLibrarySession {
        // Declared before the session that is built on it: members are destroyed in reverse order,
        // so the session goes first and the connection last.
        CControlConnection connection;
        std::unique_ptr<CClientSession> session;
    };
    // Opens the connection, builds the session on it and logs in, in that order. An empty login is
    // the guest, who still gets a nick.
    std::unique_ptr<SLibrarySession> Library(const std::string& login, const std::string& pw) {
        auto s = std::make_unique<SLibrarySession>();
        s->connection.Open(SServerAddress{"127.0.0.1", server_->Port()}, 5000);
        s->session = std::make_unique<CClientSession>(s->connection, 10000);
        SLoginOptions options;
        options.login = login;
        options.password = pw;
        options.nick = login.empty() ? "guest" : login;
        s->session->Login(options);
        return s;
    }
    // Stops a transfer after this many bytes moved on its connection.
    static UClientTransfers::SHooks CutAfter(uint64_t bytes) {
        UClientTransfers::SHooks hooks;
        // Turns false once the moved bytes reach the limit. The count is captured by value because
        // the hook is called after this function has returned.
        hooks.keepGoing = [bytes](uint64_t moved) { return moved < bytes; };
        return hooks;
    }

    CTempFolder local_;
};

TEST_F(ClientFiles, LsAndInfoShowKindsSizesAndDates) {
    SClientRun ls = Run({"ls"});
    ASSERT_EQ(ls.status, 0) << ls.err;
    // The two items are readme.txt and Sub; what lies inside Sub is not counted.
    EXPECT_NE(ls.out.find("d fldr ----      2 items"), std::string::npos) << ls.out;
    EXPECT_NE(ls.out.find("Docs/"), std::string::npos) << ls.out;
    EXPECT_NE(ls.out.find("- BINA dosa      1048576"), std::string::npos) << ls.out;

    SClientRun json = Run({"--json", "ls", "Docs"});
    ASSERT_EQ(json.status, 0) << json.err;
    // The size is 9: eight characters and the newline. The expected text stops before the
    // modification time, which differs from run to run.
    EXPECT_NE(json.out.find("{\"name\":\"readme.txt\",\"kind\":\"file\",\"type\":\"TEXT\","
                            "\"creator\":\"ttxt\",\"size\":9,\"modified\":"),
              std::string::npos)
        << json.out;

    SClientRun info = Run({"info", "Docs/readme.txt"});
    ASSERT_EQ(info.status, 0) << info.err;
    EXPECT_NE(info.out.find("Kind:     Text File"), std::string::npos) << info.out;
    EXPECT_NE(info.out.find("Creator:  SimpleText"), std::string::npos) << info.out;
    EXPECT_NE(info.out.find("Size:     9 bytes"), std::string::npos) << info.out;
    EXPECT_NE(info.out.find("Modified: 20"), std::string::npos) << info.out;

    SClientRun missing = Run({"info", "Docs/nothing"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.err.find("Cannot get info because there is no file/folder named"),
              std::string::npos)
        << missing.err;
}

TEST_F(ClientFiles, AdministratorChangesTheTreeAndTheGuestIsRefused) {
    const std::string& root = server_->Folder().Path();
    // Each step works on what the one before it left, so the order matters: New is made in Docs,
    // moved to Uploads, renamed there and at last removed.
    ASSERT_EQ(Run({"mkdir", "Docs/New"}, "admin").status, 0);
    EXPECT_TRUE(fs::is_directory(root + "/Files/Docs/New"));
    ASSERT_EQ(Run({"mv", "Docs/New", "Uploads"}, "admin").status, 0);
    EXPECT_TRUE(fs::is_directory(root + "/Files/Uploads/New"));
    // Uploads existed, so the mv above moved the folder into it. Uploads/Renamed does not exist
    // yet, so here the same command gives a new name.
    ASSERT_EQ(Run({"mv", "Uploads/New", "Uploads/Renamed"}, "admin").status, 0);
    EXPECT_TRUE(fs::is_directory(root + "/Files/Uploads/Renamed"));
    ASSERT_EQ(Run({"ln", "Docs/readme.txt", "Uploads"}, "admin").status, 0);
    EXPECT_TRUE(fs::is_symlink(root + "/Files/Uploads/readme.txt.lnk"));
    EXPECT_EQ(Run({"comment", "Docs/readme.txt", "a note"}, "admin").status, 0);
    SClientRun rm = Run({"rm", "Uploads/Renamed"}, "admin");
    EXPECT_EQ(rm.status, 0) << rm.err;

    // Run without a login acts as the guest.
    SClientRun refused = Run({"mkdir", "Docs/Mine"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("You are not allowed to create folders."), std::string::npos)
        << refused.err;
}

// The transfers over the server's transfer port.
using ClientTransfers = ClientFiles;

TEST_F(ClientTransfers, GuestMayNotUpload) {
    local_.WriteFile("note.txt", "hello");
    // The last argument is the folder the client runs in, which is how the bare name note.txt is
    // found in local_.
    SClientRun upload = Run({"put", "note.txt", "Uploads"}, "", "", local_.Path());
    EXPECT_EQ(upload.status, 1);
    EXPECT_NE(upload.err.find("You are not allowed to upload files."), std::string::npos)
        << upload.err;
}

TEST_F(ClientTransfers, GetAndPutMoveFilesByteForByte) {
    SClientRun get = Run({"get", "big.bin"}, "", "", local_.Path());
    ASSERT_EQ(get.status, 0) << get.err;
    EXPECT_EQ(local_.ReadFile("big.bin"), Served("big.bin"));
    // An existing file is never overwritten.
    EXPECT_EQ(Run({"get", "big.bin"}, "", "", local_.Path()).status, 1);

    SClientRun raw =
        Run({"--raw", "get", "Docs/Sub/deep.bin", "deep-raw.bin"}, "", "", local_.Path());
    ASSERT_EQ(raw.status, 0) << raw.err;
    EXPECT_EQ(local_.ReadFile("deep-raw.bin"), Served("Docs/Sub/deep.bin"));

    local_.WriteFile("up.dat", TestPattern(300000, 7));
    SClientRun put = Run({"put", "up.dat", "Uploads"}, "admin", "", local_.Path());
    ASSERT_EQ(put.status, 0) << put.err;
    EXPECT_EQ(Served("Uploads/up.dat"), local_.ReadFile("up.dat"));
}

TEST_F(ClientTransfers, GetResumesAfterTheConnectionWasCut) {
    // The name and folder must be those the plain get below will use, since that run finds the
    // partial file by its path.
    std::string target = local_ / "big.bin";
    {
        // The block ends the library's session before the program runs, so the second download
        // starts on a connection of its own.
        auto s = Library("", "");
        UClientWire::SRemotePath remote = UClientWire::ParseRemotePath("big.bin");
        CProgressMeter quiet;
        try {
            UClientTransfers::GetFile(*s->session, remote, target, false, quiet, CutAfter(300000));
            FAIL() << "the cut download finished";
        } catch (const CClientError& e) {
            // 3 is the status for a broken transfer, unlike the 1 that a refusal by the server
            // gives.
            EXPECT_EQ(e.ExitStatus(), 3) << e.what();
        }
    }
    struct stat st {};
    ASSERT_EQ(::stat((target + ".part").c_str(), &st), 0);
    // The exact size depends on how the reads fell, so only the bounds are checked: something
    // arrived, but not the whole file.
    EXPECT_GT(st.st_size, 0);
    EXPECT_LT(static_cast<size_t>(st.st_size), kBigSize);

    SClientRun again = Run({"get", "big.bin"}, "", "", local_.Path());
    ASSERT_EQ(again.status, 0) << again.err;
    // The resume must start exactly at the partial file's size; a lower or higher offset would
    // repeat bytes or leave a gap.
    EXPECT_NE(again.err.find("resumed big.bin from byte " + std::to_string(st.st_size)),
              std::string::npos)
        << again.err;
    EXPECT_EQ(local_.ReadFile("big.bin"), Served("big.bin"));
    EXPECT_FALSE(local_.Exists("big.bin.part"));
}

TEST_F(ClientTransfers, PutResumesAfterTheConnectionWasCut) {
    local_.WriteFile("film.bin", TestPattern(kBigSize, 9));
    {
        auto s = Library("admin", "adminpw");
        CProgressMeter quiet;
        // Uploading needs the administrator's login here, as the guest is refused.
        EXPECT_THROW(UClientTransfers::PutFile(*s->session, local_ / "film.bin", {"Uploads"},
                                               "film.bin", quiet, CutAfter(400000)),
                     CClientError);
    }
    // The client's side ends before the server has necessarily noticed. Without this wait the
    // check for the partial file and the second put could run while the first upload is still
    // open.
    ASSERT_TRUE(server_->WaitForLog("Upload aborted", 30000));
    ASSERT_TRUE(server_->Folder().Exists("Files/Uploads/film.bin.cpf"));

    SClientRun again = Run({"put", "film.bin", "Uploads"}, "admin", "", local_.Path());
    ASSERT_EQ(again.status, 0) << again.err;
    // The offset is left open: it is how much the server had stored, which the number of bytes the
    // client sent does not settle.
    EXPECT_NE(again.err.find("resumed film.bin from byte"), std::string::npos) << again.err;
    EXPECT_EQ(Served("Uploads/film.bin"), local_.ReadFile("film.bin"));
    EXPECT_FALSE(server_->Folder().Exists("Files/Uploads/film.bin.cpf"));
}

// Letters beyond ASCII keep their names; characters the server's rule replaces ("?", ":")
// are found under the name the server gave them, so the command succeeds and putdir goes on.
TEST_F(ClientTransfers, UploadsKeepAccentedNamesAndFindTheNamesTheServerGave) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"caf\u00E9 \u00E9.txt", "caf\u00E9 \u00E9.txt"},
        {"\u00C5 \u00E7 \u00E8 \u00EA \u00F9 \u00FB", "\u00C5 \u00E7 \u00E8 \u00EA \u00F9 \u00FB"},
        {"what?.txt", "what-.txt"},
    };
    for (const auto& [local, stored] : cases) {
        // The contents include the local name, so a file stored under another case's name would
        // show.
        local_.WriteFile(local, "bytes of " + local);
        SClientRun put = Run({"put", local, "Uploads"}, "admin", "", local_.Path());
        EXPECT_EQ(put.status, 0) << local << ": " << put.err;
        EXPECT_EQ(Served("Uploads/" + stored), "bytes of " + local) << local;
    }

    // The colon is in a folder's name here, so z.txt arrives only if the client goes on under the
    // name the server gave that folder, with a hyphen for the colon.
    fs::create_directories(local_ / "Tree/na\u00EFve:sub");
    local_.WriteFile("Tree/\u00E9t\u00E9.txt", "summer");
    local_.WriteFile("Tree/a:b.txt", "colon");
    local_.WriteFile("Tree/na\u00EFve:sub/z.txt", "last");
    SClientRun putdir = Run({"putdir", "Tree", "Uploads"}, "admin", "", local_.Path());
    ASSERT_EQ(putdir.status, 0) << putdir.err;
    EXPECT_EQ(Served("Uploads/Tree/\u00E9t\u00E9.txt"), "summer");
    EXPECT_EQ(Served("Uploads/Tree/a-b.txt"), "colon");
    EXPECT_EQ(Served("Uploads/Tree/na\u00EFve-sub/z.txt"), "last");
    // A second run finds everything already there under the server's names.
    SClientRun again = Run({"putdir", "Tree", "Uploads"}, "admin", "", local_.Path());
    ASSERT_EQ(again.status, 0) << again.err;
    // Three files are counted, not the folders that hold them. A client that looked for a:b.txt
    // under its local name would miss a-b.txt and count fewer.
    EXPECT_NE(again.err.find("3 already"), std::string::npos) << again.err;
}

TEST_F(ClientTransfers, FoldersGoBothWaysWholeAndSkipWhatIsThere) {
    // Without a destination the folder arrives under its own name.
    SClientRun get = Run({"getdir", "Docs"}, "", "", local_.Path());
    ASSERT_EQ(get.status, 0) << get.err;
    EXPECT_EQ(local_.ReadFile("Docs/readme.txt"), Served("Docs/readme.txt"));
    EXPECT_EQ(local_.ReadFile("Docs/Sub/deep.bin"), Served("Docs/Sub/deep.bin"));
    SClientRun again = Run({"getdir", "Docs"}, "", "", local_.Path());
    ASSERT_EQ(again.status, 0) << again.err;
    // The two are readme.txt and Sub/deep.bin; the folder Sub is not counted.
    EXPECT_NE(again.err.find("0 files received (0 resumed), 2 already here"), std::string::npos)
        << again.err;

    // A destination names the local folder itself, the second time too.
    ASSERT_EQ(Run({"getdir", "Docs", "copy"}, "", "", local_.Path()).status, 0);
    // If an existing destination were taken as a parent, this run would fill copy/Docs and report
    // two files received.
    SClientRun named = Run({"getdir", "Docs", "copy"}, "", "", local_.Path());
    EXPECT_NE(named.err.find("0 files received (0 resumed), 2 already here"), std::string::npos)
        << named.err;
    EXPECT_EQ(local_.ReadFile("copy/Sub/deep.bin"), Served("Docs/Sub/deep.bin"));

    // Sends up the Docs folder that getdir fetched above, so the comparisons below cover the full
    // round trip from server to client and back.
    SClientRun put = Run({"putdir", "Docs", "Uploads"}, "admin", "", local_.Path());
    ASSERT_EQ(put.status, 0) << put.err;
    EXPECT_EQ(Served("Uploads/Docs/readme.txt"), Served("Docs/readme.txt"));
    EXPECT_EQ(Served("Uploads/Docs/Sub/deep.bin"), Served("Docs/Sub/deep.bin"));
}

}  // namespace

namespace {

TEST_F(ClientTransfers, GetdirResumesTheFileItWasCutIn) {
    {
        auto s = Library("", "");
        CProgressMeter quiet;
        // The destination is Docs in local_, where a getdir without a destination also puts the
        // folder, so the second run meets the partial file. readme.txt has only 9 bytes, so a cut
        // after 40,000 must fall in deep.bin.
        EXPECT_THROW(UClientTransfers::GetFolder(*s->session, UClientWire::ParseRemotePath("Docs"),
                                                 local_ / "Docs", quiet, CutAfter(40000)),
                     CClientError);
    }
    struct stat st {};
    ASSERT_EQ(::stat((local_ / "Docs/Sub/deep.bin.part").c_str(), &st), 0);
    EXPECT_GT(st.st_size, 0);
    EXPECT_LT(static_cast<size_t>(st.st_size), kDeepSize);

    SClientRun again = Run({"getdir", "Docs"}, "", "", local_.Path());
    ASSERT_EQ(again.status, 0) << again.err;
    // One file was resumed, whichever order the two were fetched in: only deep.bin can have been
    // left partial.
    EXPECT_NE(again.err.find("(1 resumed)"), std::string::npos) << again.err;
    EXPECT_EQ(local_.ReadFile("Docs/Sub/deep.bin"), Served("Docs/Sub/deep.bin"));
    EXPECT_EQ(local_.ReadFile("Docs/readme.txt"), Served("Docs/readme.txt"));
    EXPECT_FALSE(local_.Exists("Docs/Sub/deep.bin.part"));
}

}  // namespace

namespace {

// A folder of many files and a batch of many lines each keep one control connection, one
// login, for the whole run: a script never looks like a connection flood of its own making.
TEST_F(ClientTransfers, PutdirGetdirAndBatchKeepOneLoginForTheWholeRun) {
    constexpr int kFiles = 24;
    fs::create_directories(local_ / "Many");
    for (int i = 0; i < kFiles; ++i)
        local_.WriteFile("Many/f" + std::to_string(i) + ".txt", "file " + std::to_string(i));
    // The tests below compare with this starting count, so logins made before this point do not
    // matter. Each of the three program runs may add exactly one.
    size_t before = Logins();
    SClientRun put = Run({"putdir", "Many", "Uploads"}, "admin", "", local_.Path());
    ASSERT_EQ(put.status, 0) << put.err;
    EXPECT_EQ(Logins(), before + 1);
    EXPECT_EQ(Served("Uploads/Many/f23.txt"), "file 23");

    SClientRun get = Run({"getdir", "Uploads/Many", "back"}, "admin", "", local_.Path());
    ASSERT_EQ(get.status, 0) << get.err;
    EXPECT_EQ(Logins(), before + 2);
    EXPECT_EQ(local_.ReadFile("back/f7.txt"), "file 7");

    // Only i = 5 and i = 25 give ls, the other 38 lines are who. Two listings of 24 files make 48
    // information requests, so adding files or ls lines brings the run nearer to the pace limit.
    std::string lines;
    // (Each ls asks for every item's information: two of them and the rest who stay below
    // the pace at which the client would wait.)
    for (int i = 0; i < 40; ++i) lines += i % 20 == 5 ? "ls Uploads/Many\n" : "who\n";
    SClientRun batch = Run({"batch"}, "admin", lines, local_.Path());
    ASSERT_EQ(batch.status, 0) << batch.err;
    EXPECT_EQ(Logins(), before + 3);
}

}  // namespace
