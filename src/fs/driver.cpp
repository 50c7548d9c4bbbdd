/*
 * Shared helpers for the drivers: JSON output of a probe result, the two ways to add a warning
 * without duplicates, and elapsed time.
 */
#include "fs/driver.h"

#include <algorithm>

namespace vl::fs {


void write_filesystem_kind(json::Writer& w, const FilesystemKind& kind) {
  if (kind.id == FilesystemKind::Id::Other) {
    w.begin_object();
    w.member("Other", kind.other_text);
    w.end_object();
  } else {
    w.string(filesystem_kind_variant_name(kind));
  }
}

void write_volume_probe(json::Writer& w, const VolumeProbe& probe) {
  w.begin_object();
  // The key is written separately because write_filesystem_kind emits only a value, either a
  // string or an object.
  w.key("kind");
  write_filesystem_kind(w, probe.kind);
  w.member("partition_offset", probe.partition_offset);
  w.member("total_bytes", probe.total_bytes);
  w.member("cluster_size", probe.cluster_size);
  w.key("volume_label");
  if (probe.volume_label) w.string(*probe.volume_label); else w.null();
  w.key("serial");
  if (probe.serial) w.string(*probe.serial); else w.null();
  w.end_object();
}

void push_warning_capped(std::vector<std::string>& warnings, std::string_view code) {
  // The linear search stays cheap here because this function stops growing the list at the cap;
  // push_warning_unique has no such bound.
  if (std::find(warnings.begin(), warnings.end(), code) != warnings.end()) return;
  if (warnings.size() >= kMaxScanWarnings) return;
  warnings.emplace_back(code);
}

void push_warning_unique(std::vector<std::string>& warnings, std::string_view code) {
  if (std::find(warnings.begin(), warnings.end(), code) != warnings.end()) return;
  warnings.emplace_back(code);
}

uint64_t elapsed_ms_since(std::chrono::steady_clock::time_point start) {
  const auto now = std::chrono::steady_clock::now();
  // A negative difference cast to unsigned would become a huge duration.
  if (now < start) return 0;
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count());
}

}  // namespace vl::fs
