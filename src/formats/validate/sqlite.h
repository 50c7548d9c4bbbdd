// The b-tree check of an SQLite database held in memory, made by SQLite itself: every table and
// index page, cell, overflow chain and free page looked at, as `PRAGMA integrity_check` does.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "formats/common.h"

namespace vl::formats {

// The most a database may hold for its pages to be checked; a larger one keeps its header's
// verdict, as not proven.
inline constexpr uint64_t kMaxSqliteCheckedBytes = uint64_t{64} << 20;
// The most problems a check names.
inline constexpr size_t kMaxSqliteProblems = 5;

struct SqliteCheck {
  enum class Verdict : uint8_t { Sound, Damaged, Unchecked, Cancelled } verdict = Verdict::Unchecked;
  std::vector<std::string> problems;  // SQLite's own words, at most kMaxSqliteProblems
  std::string why_unchecked;
};

// `bytes` is read only. A database in WAL mode is checked on a copy whose header says it is
// not (its main file holds every page the last checkpoint wrote).
SqliteCheck check_sqlite_pages(Bytes bytes, const CancelFlag& cancel);

}  // namespace vl::formats
