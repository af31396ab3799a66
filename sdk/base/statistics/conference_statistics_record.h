// The two renderings of one statistics event that every statistics report
// shares: its object in the report's "reports" array and its flat record.
// Threads: any (pure functions of their arguments).
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "media_engine/stats/stats_registry_interface.h"

namespace zuv::conference {

// String members of every flat record (the report's header), their values
// already as JSON text.
using RecordCommonMembers = std::vector<std::pair<std::string_view, std::string>>;

// Appends `e`'s object to `reports` ('[' before the first, ',' before the
// others): "attr" with its attributes, then its scalar members (batch when
// `batch` is not empty, date, event, formatDate, module, timestamp; `date`
// and `timestamp` as written, `batch` and `format_date` as texts). Returns
// its flat record: the scalars, the attributes and `common` as one compact
// object in byte order of the names; of a name given twice an attribute wins
// over a scalar and `common` over both.
std::string AppendEventReport(const vela::media::StatsEvent& e,
                              std::string_view batch,
                              std::string_view date,
                              std::string_view timestamp,
                              std::string_view format_date,
                              const RecordCommonMembers& common,
                              std::string* reports);

// The report object: `common` and "reports" (the array, closed here) in byte
// order of the names.
std::string FinishReport(const RecordCommonMembers& common, std::string reports);

}  // namespace zuv::conference
