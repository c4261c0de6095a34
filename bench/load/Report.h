// The Markdown tables at the end of a run: one row per client count, a second table for the
// chat's throughput and a third for the idle holds (each only when a count has its figures).
#pragma once

#include <vector>

#include "load/SResult.h"

namespace load {

void PrintTables(const std::vector<SResult>& results);

}  // namespace load
