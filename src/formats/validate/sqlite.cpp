#include "formats/validate/sqlite.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string_view>

namespace vl::formats {

namespace {

struct CloseDatabase {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
struct FinishStatement {
  void operator()(sqlite3_stmt* st) const { sqlite3_finalize(st); }
};

// Steps of SQLite's virtual machine between two looks at the cancel flag.
constexpr int kStepsPerCancelLook = 10000;

int stop_when_cancelled(void* flag) { return static_cast<const CancelFlag*>(flag)->is_cancelled() ? 1 : 0; }

}  // namespace

SqliteCheck check_sqlite_pages(Bytes bytes, const CancelFlag& cancel) {
  SqliteCheck out;
  if (bytes.size() > kMaxSqliteCheckedBytes) {
    out.why_unchecked = "too_large";
    return out;
  }
  // The bytes are SQLite's to read only: the database is opened read-only over them, queries
  // only. A database in WAL mode (header bytes 18 and 19 at 2) is read from a copy that says
  // it is in rollback mode, as an in-memory database cannot be in WAL mode.
  const bool wal = bytes.size() >= 20 && (bytes[18] == 2 || bytes[19] == 2);
  std::unique_ptr<unsigned char[]> copy;
  unsigned char* data = const_cast<unsigned char*>(bytes.data());
  if (wal) {
    copy = std::make_unique_for_overwrite<unsigned char[]>(bytes.size());
    std::memcpy(copy.get(), bytes.data(), bytes.size());
    copy[18] = 1;
    copy[19] = 1;
    data = copy.get();
  }
  sqlite3* raw = nullptr;
  const int opened = sqlite3_open_v2(":memory:", &raw, SQLITE_OPEN_READWRITE, nullptr);
  std::unique_ptr<sqlite3, CloseDatabase> db(raw);
  if (opened != SQLITE_OK) {
    out.why_unchecked = "sqlite_unavailable";
    return out;
  }
  sqlite3_db_config(db.get(), SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
  sqlite3_db_config(db.get(), SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
  if (sqlite3_deserialize(db.get(), "main", data, static_cast<sqlite3_int64>(bytes.size()),
                          static_cast<sqlite3_int64>(bytes.size()), SQLITE_DESERIALIZE_READONLY) != SQLITE_OK) {
    out.why_unchecked = "sqlite_unavailable";
    return out;
  }
  sqlite3_progress_handler(db.get(), kStepsPerCancelLook, stop_when_cancelled,
                           const_cast<void*>(static_cast<const void*>(&cancel)));
  sqlite3_exec(db.get(), "PRAGMA query_only = 1", nullptr, nullptr, nullptr);
  const std::string pragma = "PRAGMA integrity_check(" + std::to_string(kMaxSqliteProblems) + ")";
  sqlite3_stmt* raw_statement = nullptr;
  const int prepared = sqlite3_prepare_v2(db.get(), pragma.c_str(), -1, &raw_statement, nullptr);
  std::unique_ptr<sqlite3_stmt, FinishStatement> statement(raw_statement);
  int rc = prepared;
  if (prepared == SQLITE_OK) {
    while ((rc = sqlite3_step(statement.get())) == SQLITE_ROW) {
      const unsigned char* text = sqlite3_column_text(statement.get(), 0);
      const std::string_view row = text ? reinterpret_cast<const char*>(text) : "";
      if (row == "ok") continue;
      // A row may hold several lines, the first naming the database ("*** in database main ***").
      for (size_t at = 0; at < row.size() && out.problems.size() < kMaxSqliteProblems;) {
        const size_t end = std::min(row.find('\n', at), row.size());
        const std::string_view line = row.substr(at, end - at);
        if (!line.empty() && !line.starts_with("*** in database")) out.problems.emplace_back(line);
        at = end + 1;
      }
    }
  }
  if (rc == SQLITE_INTERRUPT || cancel.is_cancelled()) {
    out.verdict = SqliteCheck::Verdict::Cancelled;
    return out;
  }
  if (rc == SQLITE_DONE) {
    out.verdict = out.problems.empty() ? SqliteCheck::Verdict::Sound : SqliteCheck::Verdict::Damaged;
    return out;
  }
  // The check could not read the schema or a page at all: the database is damaged there.
  if (rc == SQLITE_CORRUPT || rc == SQLITE_NOTADB) {
    out.verdict = SqliteCheck::Verdict::Damaged;
    out.problems.assign(1, sqlite3_errmsg(db.get()));
    return out;
  }
  out.why_unchecked = sqlite3_errstr(rc);
  return out;
}

}  // namespace vl::formats
