#pragma once

// The order overview page the reading benchmarks measure: the stand-in
// portal's own markup (also what the integration tests read).

#include <string>
#include <vector>

#include "pages.h"

namespace qvx_bench {

inline constexpr int kOrdersPerPage = 50;

// An overview page with kOrdersPerPage orders of late March 2024, newest
// first, two a day, above the pagination row `links`.
std::string fifty_order_overview(const std::vector<qvx::portal::pages::PaginationLink>& links);

}  // namespace qvx_bench
