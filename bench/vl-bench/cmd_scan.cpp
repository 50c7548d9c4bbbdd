// `vl-bench scan SOURCE [--offset N] [--mode recommended|metadata_first|deep_signature] [--live]`:
// runs the file-system drivers, in their order, on the volume at offset N, or else on each
// partition of the source's partition table, or else at offset 0. Every candidate is one
// JSON line; the last line is {"summary": ..., "seconds": ...}, the volumes' summaries added
// up as the metadata engine adds them. Deleted files only, unless --live asks for existing
// ones too.
#include <algorithm>
#include <charconv>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "domain/scan.h"
#include "fs/driver.h"
#include "fs/ntfs/recover.h"
#include "fs/registry.h"
#include "storage/partition/partition_table.h"
#include "vl-bench/command.h"

namespace {

using vl::fs::FileSystemDriver;
using vl::fs::VolumeRange;

// The first driver that recognises the volume, NTFS's backup boot sector last.
const FileSystemDriver* choose_driver(const std::vector<vl::fs::FileSystemDriverPtr>& drivers,
                                      const vl::BlockSource& source, const VolumeRange& range,
                                      vl::FilesystemKind& kind) {
  for (const auto& d : drivers) {
    try {
      auto outcome = d->probe(source, range.offset);
      if (outcome.is_found()) {
        kind = outcome.volume().kind;
        return d.get();
      }
    } catch (const std::exception&) {
      // A failing probe only skips its driver.
    }
  }
  for (const auto& d : drivers) {
    if (d->name() != "ntfs") continue;
    if (vl::fs::ntfs::probe_ntfs_with_backup(source, range).is_found()) {
      kind = vl::FilesystemKind::Ntfs;
      return d.get();
    }
  }
  return nullptr;
}

// Adds one volume's summary to the run's: counts add up, flags join, warnings are named
// after the volume ("NTFS@1048576:max_candidates_reached").
void add_volume_summary(vl::ScanSummary& total, const vl::ScanSummary& part, const std::string& prefix) {
  total.candidates_found += part.candidates_found;
  total.bytes_scanned += part.bytes_scanned;
  total.read_errors += part.read_errors;
  total.cancelled = total.cancelled || part.cancelled;
  total.unstable_device = total.unstable_device || part.unstable_device;
  for (const auto& w : part.warnings) vl::fs::push_warning_capped(total.warnings, prefix + ":" + w);
}

int run_scan(const vl::bench::Args& input) {
  vl::bench::Stopwatch watch;
  vl::bench::Args args = input;
  const std::string offset_text = vl::bench::take_option(args, "--offset");
  const std::string mode_text = vl::bench::take_option(args, "--mode", "recommended");
  bool live = false;
  if (auto it = std::find(args.begin(), args.end(), "--live"); it != args.end()) {
    live = true;
    args.erase(it);
  }
  if (args.size() != 1) {
    return vl::bench::fail("usage: scan SOURCE [--offset N] [--mode recommended|metadata_first|deep_signature] [--live]");
  }
  const auto mode = vl::bench::parse_scan_mode(mode_text);
  if (!mode) return vl::bench::fail("unknown mode: " + mode_text);

  auto opened = vl::bench::open_bench_source(args[0]);
  if (!opened) return vl::bench::fail(vl::format_domain_error(opened.error()));
  const vl::BlockSource& source = **opened;

  std::vector<VolumeRange> volumes;
  if (!offset_text.empty()) {
    uint64_t offset = 0;
    auto [p, ec] = std::from_chars(offset_text.data(), offset_text.data() + offset_text.size(), offset);
    if (ec != std::errc() || p != offset_text.data() + offset_text.size()) return vl::bench::fail("bad --offset");
    volumes.push_back(VolumeRange{offset, std::nullopt});
  } else {
    auto entries = vl::storage::read_disk_partitions(source);
    if (entries) {
      for (const auto& e : *entries) volumes.push_back(VolumeRange{e.offset, e.length});
    }
    if (volumes.empty()) volumes.push_back(VolumeRange{0, source.len()});
  }

  vl::ScanOptions options;
  options.include_live = live;
  options.mode = *mode;
  vl::NullProgressSink progress;
  vl::CancelFlag cancel;
  const std::string description = source.description();
  const auto drivers = vl::fs::builtin_drivers();

  vl::ScanSummary total;
  total.engine_id = "native.meta";
  bool any = false;
  for (const auto& range : volumes) {
    vl::CandidateSink sink = [&](vl::RecoveryCandidate c) {
      c.partition_offset = range.offset;
      if (c.source_target_id.empty()) c.source_target_id = description;
      vl::bench::print_candidate(c);
    };
    vl::FilesystemKind kind;
    const FileSystemDriver* chosen = choose_driver(drivers, source, range, kind);
    vl::Result<vl::ScanSummary> summary =
        vl::fail(vl::ErrorKind::UnsupportedFilesystem, "no file system found at the offset");
    if (chosen != nullptr) {
      summary = chosen->scan(source, range, options, progress, cancel, sink);
    } else if (*mode == vl::ScanMode::DeepSignature) {
      kind = vl::FilesystemKind::Ntfs;
      const uint64_t length = range.length.value_or(vl::fs::bytes_to_end(source, range.offset));
      summary = vl::fs::ntfs::open_ntfs_without_boot(source, range.offset, length, options, progress, cancel, sink);
    }
    const std::string prefix = vl::describe_filesystem_kind(kind) + "@" + std::to_string(range.offset);
    if (!summary) {
      if (volumes.size() == 1) return vl::bench::fail(vl::format_domain_error(summary.error()));
      vl::fs::push_warning_capped(total.warnings,
                                  prefix + ":error:" + std::string(vl::error_kind_code(summary.error().kind)));
      continue;
    }
    any = true;
    add_volume_summary(total, *summary, prefix);
    if (summary->cancelled || summary->unstable_device) break;
  }
  if (!any) return vl::bench::fail("no file system found on the source");
  total.elapsed_ms = static_cast<uint64_t>(watch.seconds() * 1000.0);
  vl::bench::print_summary_line(total, watch.seconds());
  return 0;
}

vl::bench::Registration reg{"scan", "SOURCE [--offset N] [--mode recommended|metadata_first|deep_signature] [--live]",
                            run_scan};

}  // namespace
