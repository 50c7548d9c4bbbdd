// `vl-bench partitions SOURCE [--deep]`: the partition entries of SOURCE, then the volumes
// found in the gaps between them (the whole source when it has no partition map), one JSON
// document per line.
#include <nlohmann/json.hpp>

#include <algorithm>

#include "domain/filesystem_kind.h"
#include "storage/partition/partition_table.h"
#include "terminal/command.h"

namespace {

using vl::storage::LostPartition;
using vl::storage::PartitionEntry;

// Optional fields become explicit nulls, so each partition line carries the same keys;
// ordered_json keeps them in the order assigned here.
nlohmann::ordered_json entry_json(const PartitionEntry& e) {
  nlohmann::ordered_json j;
  j["index"] = e.index;
  j["scheme"] = e.scheme;
  j["offset"] = e.offset;
  j["length"] = e.length;
  j["type_id"] = e.type_id;
  j["name"] = e.name ? nlohmann::ordered_json(*e.name) : nlohmann::ordered_json(nullptr);
  j["bootable"] = e.bootable;
  return j;
}

nlohmann::ordered_json lost_json(const LostPartition& p) {
  nlohmann::ordered_json j;
  j["offset"] = p.offset;
  j["kind"] = vl::describe_filesystem_kind(p.kind);
  j["size"] = p.size ? nlohmann::ordered_json(*p.size) : nlohmann::ordered_json(nullptr);
  return j;
}

// Reads the partition map first, turns it into a list of byte ranges to search, then hands those
// ranges to find_lost_partitions. A map that cannot be read does not end the run: it is reported
// as a line and the source is treated as having no entries.
int run_partitions(const vl::terminal::Args& given) {
  vl::terminal::Args args = given;
  const bool deep = std::find(args.begin(), args.end(), "--deep") != args.end();
  // The flag has to leave args before the size check, which then counts the source alone; --deep
  // may stand before or after it.
  std::erase(args, "--deep");
  if (args.size() != 1) return vl::terminal::usage_error("partitions SOURCE [--deep]");
  vl::terminal::Stopwatch watch;
  // Image files only for now; devices and image containers come with the source opener.
  auto source = vl::terminal::open_source_as_app(args[0]);
  if (!source) return vl::terminal::fail(vl::format_domain_error(source.error()));
  const vl::BlockSource& src = **source;

  auto parts = vl::storage::read_disk_partitions(src);
  std::vector<PartitionEntry> entries = parts ? *parts : std::vector<PartitionEntry>{};
  if (!parts) vl::terminal::print_line(nlohmann::json{{"partition_error", vl::format_domain_error(parts.error())}}.dump());
  for (const auto& e : entries) vl::terminal::print_line(nlohmann::ordered_json{{"partition", entry_json(e)}}.dump());

  std::vector<std::pair<uint64_t, uint64_t>> ranges;
  if (deep) {
    // A deep run searches the mapped partitions too, not just the gaps between them.
    ranges.emplace_back(0, src.len());
  } else if (!entries.empty()) {
    // The gap walk needs ascending offsets. Sorting comes after the entries were printed, so those
    // lines keep the order the reader returned.
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.offset < b.offset; });
    // at is the end of the space covered so far. With a source of 1000 bytes and entries 100+200
    // and 250+100, the walk adds (0,100), moves at to 300, finds no gap before 250, moves at to
    // 350 and finally adds (350,1000).
    uint64_t at = 0;
    for (const auto& e : entries) {
      if (e.offset > at) ranges.emplace_back(at, e.offset);
      // The length is capped so that offset plus length cannot wrap past UINT64_MAX, and max keeps
      // at from moving back when an entry lies inside an earlier one.
      at = std::max(at, e.offset + std::min(e.length, UINT64_MAX - e.offset));
    }
    if (at < src.len()) ranges.emplace_back(at, src.len());
  } else {
    // No map: search the whole source unless it is itself a volume.
    std::vector<uint8_t> sector(512);
    // A failed read of the first sector counts as not being a volume, so the whole source is still
    // searched.
    const bool volume = vl::read_exact_at(src, 0, sector) && vl::storage::classify_boot_sector(sector.data(), 0);
    if (!volume) ranges.emplace_back(0, src.len());
  }
  auto lost = vl::storage::find_lost_partitions(src, deep, ranges, vl::CancelFlag(), nullptr, false,
                                                 vl::platform::Executor::process());
  if (!lost) return vl::terminal::fail(vl::format_domain_error(lost.error()));
  for (const auto& p : *lost) vl::terminal::print_line(nlohmann::ordered_json{{"lost_partition", lost_json(p)}}.dump());
  const double seconds = watch.seconds();
  nlohmann::ordered_json last;
  last["partitions"] = entries.size();
  last["lost_partitions"] = lost->size();
  last["bytes_searched"] = [&] {
    uint64_t total = 0;
    for (auto [a, b] : ranges) total += b - a;
    return total;
  }();
  last["bytes_read"] = vl::terminal::process_bytes_read();
  last["seconds"] = seconds;
  vl::terminal::print_line(last.dump());
  return 0;
}

vl::terminal::Registration reg{"partitions", "SOURCE [--deep]", run_partitions};

}  // namespace
