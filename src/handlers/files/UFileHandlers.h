// The file browsing and management requests, each inside the client's file root (found again
// for every request, see accounts/UFileRoots.h):
//   txGetFileList (200)    list a folder (drop boxes show only partial uploads)
//   txDeleteFile (204)     move a file, folder or alias to the trash
//   txNewFolder (205)      create a folder
//   txGetFileInfo (206)    describe a file, folder or alias
//   txSetFileInfo (207)    rename an item (its comment is accepted and not kept)
//   txMoveFile (208)       move an item into another folder, never replacing one there
//   txMakeFileAlias (209)  make an alias of an item in another folder
//
// Each sends exactly one reply: empty or with fields on success, an error reply with
// fldErrorText on a refusal or a failed disk operation. An SError raised while a request's
// names and paths are resolved (a bad name, kErrBadName) or while a folder is read is not answered:
// it leaves the handler (the module's rows write it to the error log, see below).
// The client's root itself is never deleted, renamed, moved or aliased: a request that names
// it is answered as naming nothing. Successful deletes, moves, new folders and aliases are
// logged under the client's name.
#pragma once

#include <vector>

#include "core/CServer.h"
#include "core/CServerModule.h"
#include "files/UFolderListing.h"

class UFieldData;
struct SMyClient;
struct SRequest;

namespace UFileHandlers {

void GetFileList(CServer& server, SMyClient& client, SRequest& request, UFieldData& fields);
// The reply of txGetFileList: one fldFileNameWithInfo per entry in listing order (type,
// creator, size, a reserved 0, script 0, name length, name), at most 65535; in a drop box seen
// without the privilege only the partial uploads (type CVft).
void AddListEntries(UFieldData& reply, const std::vector<UFileSys::SListingEntry>& entries,
                    bool dropBox);
void DeleteFile(CServer& server, SMyClient& client, SRequest& request, UFieldData& fields);
void NewFolder(CServer& server, SMyClient& client, SRequest& request, UFieldData& fields);
void GetFileInfo(CServer& server, SMyClient& client, SRequest& request, UFieldData& fields);
void SetFileInfo(CServer& server, SMyClient& client, SRequest& request, UFieldData& fields);
void MoveFile(CServer& server, SMyClient& client, SRequest& request, UFieldData& fields);
void MakeFileAlias(CServer& server, SMyClient& client, SRequest& request, UFieldData& fields);

}  // namespace UFileHandlers

// The family. Its rows are served only after login; txNewFolder and txMakeFileAlias take their
// privileges in the row (the dispatcher answers the refusal), the others decide by the kind of
// item. An SError that leaves one of its handlers is written to "Error Log.txt" and the request
// is dropped without a reply, as the error hook would, but it does not count toward the
// server's reset after too many errors: a client's bad names are no fault of the server, and
// one client must not be able to drop everyone by sending them.
class CFilesModule final : public CServerModule {
public:
    void Register(CDispatchTable& table) override;
};
