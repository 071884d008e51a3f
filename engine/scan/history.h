// "history.sqlite": directory-size samples and free-space rows of past
// scans, written once per published catalog and pruned to 90 days.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "common/error.h"
#include "common/json.h"

namespace korvane {

inline constexpr std::int64_t kSampleThreshold = 104857600;  // 100 MiB
inline constexpr int kMaxSamples = 5000;
inline constexpr std::int64_t kHistoryRetention = 7776000;   // 90 days

struct HistoryInput {
  std::string state_dir;     // holds "index.sqlite" and "history.sqlite"
  std::int64_t completed;    // the scan record's "completed"
  std::string root;          // the scanned root, for its free space
};

// Samples the largest directories of the published catalog, records the
// root volume's free bytes, and prunes old rows, in one transaction.
// `clock` gives "now" for the pruning cut-off.
Status record_history(const HistoryInput& in,
                      const std::function<std::int64_t()>& clock);

}  // namespace korvane
