// Checking and repairing a news category file against its own article tree.
//
// The tree (the top-level list from the header, each article's reply list, every record's
// flavor chain) is what clients see, so it is the truth: the header's count and last
// top-level block, each record's previous-sibling and parent links, the id index and the
// allocation bitmap must agree with it. NZCheckFile says where they do not, one finding per
// place, without changing anything (the file is opened for reading). NZRepairFile makes them
// agree: it finishes a delete a kill cut short, sets the count, the links and the last
// top-level block, gives every bucket whose list differs a new list built from the tree,
// marks in use what the tree uses and releases what nothing uses. It keeps no copy itself: the
// caller copies the file aside first.
//
// Damage that stops the walk itself (a loop, a link out of the file, a header that does not
// validate) is raised as the file's SError, as every other operation raises it; neither
// function changes such a file.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "files/UFileSys.h"

class CNZCategoryFile;

enum class ENZDamage {
    kCount,            // the header's article count differs from the articles in the tree
    kStaleLink,        // a previous-sibling or parent link, or the last top-level block
    kUnreadable,       // an article in the tree that its id does not find
    kStrayIndexEntry,  // an index entry that leads to no article of the tree
    kLeakedBlock,      // marked in use, used by nothing
    kFreeBlockInUse,   // used by the tree, the index or the store, but marked free
    kSharedBlock,      // used by two things at once
    kPendingDelete,    // a delete was cut short; the next change finishes it
};

struct SNZFinding {
    ENZDamage kind;
    uint32_t block = 0;  // where, when it is about one block (0 otherwise)
    uint32_t id = 0;     // which article, when it is about one
};

struct SNZCheckReport {
    uint32_t articles = 0;  // in the tree
    std::vector<SNZFinding> findings;
    bool Clean() const { return findings.empty(); }
    size_t Count(ENZDamage kind) const;
};

// What a kind of damage is, in words, for a report line.
const char* NZDamageText(ENZDamage kind);

SNZCheckReport NZCheckFile(const SFileRef& file);
// Releases every block marked in use that nothing uses (what a kill between a list's move and
// the release of its old run leaves). A walk that meets damage releases nothing.
// REQUIRES: f is open for writing and its bucket table was read.
void NZReleaseUnusedBlocks(CNZCategoryFile& f);
// Returns what it found before it changed anything (a second check afterwards is clean).
SNZCheckReport NZRepairFile(const SFileRef& file);
