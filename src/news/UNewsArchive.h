// Moving old threads of a news category into another category (the operator's archive).
//
// A thread is a top-level article with all its replies; its age is that of its newest article
// (the highest id; ids only grow). Threads move whole, oldest first: each is copied into the
// archive (titles, posters, dates, flags, every flavor, the reply tree) and only then deleted
// from the category, so a kill never loses one. A thread found already copied as the
// archive's last thread (a run cut short between the copy and the delete) is not copied again.
// Articles added to a thread while it is being copied are copied too before the delete.
#pragma once

#include <cstdint>
#include <optional>

#include "files/UFileSys.h"
#include "support/SDateStamp.h"

// Which threads go: those whose newest article is dated before `before`, or all but the
// `keep` newest. REQUIRES: exactly one is given.
struct SNZArchiveRule {
    std::optional<SDateStamp> before;
    std::optional<uint32_t> keep;
};

struct SNZArchiveResult {
    uint32_t threadsMoved = 0;
    uint32_t articlesMoved = 0;
    uint32_t threadsLeft = 0;
};

// `archive` is created (named `archiveName`, cut to 31) when it does not exist. Raises the
// files' SErrors; threads moved before an error stay moved.
SNZArchiveResult NZArchiveThreads(const SFileRef& category, const SFileRef& archive,
                                  std::string_view archiveName, const SNZArchiveRule& rule);
