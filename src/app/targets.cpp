/*
 * Lists the targets a scan can start from and probes a single source in detail. A probe resolves
 * the source, lets the engines examine it, then looks for the same path in the target list, taken
 * from the App's cached copy or listed anew. A match supplies the target's description; otherwise
 * one is built from the source and the probe report. The writers at the end turn the result into
 * JSON.
 */
#include "app/targets.h"

#include <chrono>

#include "app/sources.h"
#include "diagnostics/overview.h"
#include "domain/path_text.h"
#include "domain/text.h"
#include "engine/runner.h"
#include "fs/driver.h"
#include "storage/source.h"

namespace vl::app {
namespace {

using diagnostics::Target;
using diagnostics::TargetType;

// Gives nothing when there is no copy or it has reached its lifetime. With a copy captured at 10
// s, a call at 129 s still gets it (age 119 s), while one at 130 s does not.
std::optional<std::vector<Target>> cached_targets(const App& app) {
  auto cache = app.target_cache();
  if (!cache) return std::nullopt;
  // The age is meaningful only because list_targets_core stamps the copy from the same choice of
  // clock; change both together.
  auto now = app.clock ? app.clock() : std::chrono::steady_clock::now();
  // A clock that went back cannot tell the age: the copy is taken as fresh.
  if (now >= cache->captured && now - cache->captured >= kTargetCacheLifetime) return std::nullopt;
  return std::move(cache->targets);
}

TargetType type_of_path(storage::SourcePathKind kind) {
  switch (kind) {
    case storage::SourcePathKind::Volume: return TargetType::Volume;
    case storage::SourcePathKind::PhysicalDrive: return TargetType::PhysicalDisk;
    case storage::SourcePathKind::OpticalDrive: return TargetType::OpticalDisc;
    // Anything that is not a device path is taken for an image.
    case storage::SourcePathKind::FileOrFolder: break;
  }
  return TargetType::DiskImage;
}

// The last component with any trailing separators left out; the path itself when none is left.
std::string last_component(const std::string& path) {
  // For "/data/disk.img/" the end falls on the final "g", so the component is looked for in
  // "/data/disk.img". A path of separators alone, such as "//", comes back unchanged.
  const size_t end = path.find_last_not_of("/\\");
  if (end == std::string::npos) return path;
  return std::string(last_path_component(std::string_view(path).substr(0, end + 1), "/\\"));
}

}  // namespace

void write_partition_entry(json::Writer& w, const storage::PartitionEntry& p) {
  w.begin_object();
  w.member("index", p.index);
  w.member("scheme", p.scheme);
  w.member("offset", p.offset);
  w.member("length", p.length);
  w.member("type_id", p.type_id);
  // The key is written even without a name, so a reader finds null rather than a missing member.
  w.key("name");
  if (p.name) w.string(*p.name); else w.null();
  w.member("bootable", p.bootable);
  w.end_object();
}

Result<std::vector<Target>> list_targets_core(App& app) {
  auto listed = app.overview_lister ? app.overview_lister() : diagnostics::list_overview_targets();
  if (!listed) return listed;
  // The time is taken after the listing has ended, so a slow listing does not use up the copy's
  // lifetime.
  auto now = app.clock ? app.clock() : std::chrono::steady_clock::now();
  app.store_target_cache(App::TargetCache{now, *listed});
  return listed;
}

// Only a source that cannot be resolved makes this fail; a failed listing just means that no
// listed target is found. The cancel flag is handed to the engines' probe alone, and the steps
// after it run either way.
Result<TargetProbeReply> probe_target_core(App& app, const std::string& source_text, const CancelFlag& cancel) {
  VL_TRY(auto source, resolve_source(app, source_text));
  bool virtual_id = is_virtual_source_id(source_text);

  ScanOptions options;  // the defaults are the probe's limits
  options.source_os_path = virtual_id ? std::string() : source_text;
  options.executor = &app.executor;
  // The page shows how far the check has read, at most every 100 ms and at the end of a search.
  auto last_sent = std::chrono::steady_clock::time_point{};
  const engine::ProbeProgress progress = [&](uint64_t done, uint64_t total) {
    if (!app.events) return;
    const auto now = std::chrono::steady_clock::now();
    // After a message sent at 500 ms, a call at 540 ms is dropped and one at 610 ms goes out. A
    // call with done equal to total skips the time test.
    if (done < total && now - last_sent < std::chrono::milliseconds(100)) return;
    last_sent = now;
    app.events->check_progress(source_text, done, total);
  };
  engine::ProbeReport report = engine::probe_with_all_engines(*app.engines, *source, options, cancel, progress);

  auto kind = storage::classify_source_path(app.host, source_text);

  std::vector<Target> targets;
  // A probe that finds no fresh copy lists the targets itself, which also refills the cache for
  // the next probe.
  if (auto cached = cached_targets(app)) {
    targets = std::move(*cached);
  } else if (auto listed = list_targets_core(app)) {
    targets = std::move(*listed);
  }

  // This is a copy: flags added from here on reach the target, while the report keeps those the
  // engines gave it.
  std::vector<engine::RiskFlag> risks = report.risk_flags;
  // One unreadable sample is enough to raise the flag.
  if (storage::count_unreadable_samples(*source, kProbeReadSamples) > 0) {
    diagnostics::add_risk_flag(risks, engine::RiskFlag::ReadErrorsObserved);
  }

  // Points into the local target list, which must stay unchanged until the entry has been copied
  // below.
  const Target* listed = nullptr;
  if (!virtual_id) {
    for (const auto& t : targets) {
      // Letter case is ignored, so a drive letter typed in lower case still finds its entry. The
      // first match wins.
      if (ascii_iequals(t.path, source_text)) {
        listed = &t;
        break;
      }
    }
  }
  Target target;
  if (listed) {
    // The listed entry keeps its own name, capacity and flags; the probe only adds risks to it.
    target = *listed;
    for (auto flag : risks) diagnostics::add_risk_flag(target.risk_flags, flag);
  } else {
    target.target_id = source->description();
    if (virtual_id) {
      target.target_type = TargetType::VirtualDisk;
      auto config = resolve_virtual_source(app, source_text);
      // If the RAID configuration cannot be resolved here, the id itself serves as the name.
      target.display_name = config ? raid_display_name(*config) : source_text;
    } else {
      target.target_type = type_of_path(kind);
      target.display_name = last_component(source_text);
    }
    target.path = source_text;
    target.capacity_bytes = source->len();
    // Only the first file system found describes the target; the others are still in the report.
    if (!report.filesystems.empty()) {
      target.file_system = report.filesystems.front().kind;
      target.volume_label = report.filesystems.front().volume_label;
    }
    target.risk_flags = risks;
  }
  // A BitLocker volume (a partition, a whole device or an image of one) is locked to every
  // reader here: the page offers its unlock and its decryption to an image.
  if (!virtual_id && diagnostics::starts_with_bitlocker_header(*source)) {
    target.is_encrypted = true;
    diagnostics::add_risk_flag(target.risk_flags, engine::RiskFlag::Encrypted);
    diagnostics::add_risk_flag(target.risk_flags, engine::RiskFlag::BitLockerLocked);
  }
  return TargetProbeReply{std::move(target), std::move(report)};
}

void write_target_probe_reply(json::Writer& w, const TargetProbeReply& reply) {
  w.begin_object();
  w.key("target");
  diagnostics::write_target(w, reply.target);
  w.key("probe");
  w.begin_object();
  w.member("supported", reply.probe.supported);
  w.key("filesystems");
  w.begin_array();
  for (const auto& f : reply.probe.filesystems) fs::write_volume_probe(w, f);
  w.end_array();
  w.key("partitions");
  w.begin_array();
  for (const auto& p : reply.probe.partitions) write_partition_entry(w, p);
  w.end_array();
  // These may be fewer than the target's flags: failed samples and a BitLocker header found by
  // probe_target_core are added to the target only.
  w.key("risk_flags");
  w.begin_array();
  for (auto f : reply.probe.risk_flags) w.string(risk_flag_name(f));
  w.end_array();
  w.key("notes");
  w.begin_array();
  for (const auto& n : reply.probe.notes) w.string(n);
  w.end_array();
  w.end_object();
  w.end_object();
}

}  // namespace vl::app
