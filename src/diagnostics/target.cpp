/*
 * Helpers for scan targets: naming their types, collecting risk flags without duplicates, putting
 * lists in display order and writing them as JSON. The order set by sort_targets is the one
 * write_target_list keeps, as the writers do no sorting.
 */
#include "diagnostics/target.h"

#include <algorithm>
#include <array>

#include "fs/driver.h"

namespace vl::diagnostics {

// Indexed by the enum's value, so the names must stay in the order of TargetType, and a new type
// needs an entry here.
std::string_view target_type_name(TargetType type) {
  static constexpr std::array<std::string_view, 7> kNames = {"Volume",     "PhysicalDisk", "DiskImage",  "FolderFile",
                                                             "ShadowCopy", "VirtualDisk",  "OpticalDisc"};
  return kNames[static_cast<size_t>(type)];
}

void add_risk_flag(std::vector<RiskFlag>& flags, RiskFlag flag) {
  if (std::find(flags.begin(), flags.end(), flag) == flags.end()) flags.push_back(flag);
}

// Volumes and optical discs come first, then shadow copies in their given order, then the rest.
// Paths compare as plain text, so /dev/sda10 comes before /dev/sda2.
void sort_targets(std::vector<Target>& targets) {
  auto group = [](const Target& t) {
    if (t.target_type == TargetType::Volume || t.target_type == TargetType::OpticalDisc) return 0;
    return t.target_type == TargetType::ShadowCopy ? 1 : 2;
  };
  // Stable by the original position as the last key (std::stable_sort warns under clang in
  // C++23 with this standard library).
  std::vector<size_t> order(targets.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](size_t ia, size_t ib) {
    const Target& a = targets[ia];
    const Target& b = targets[ib];
    int ga = group(a);
    int gb = group(b);
    if (ga != gb) return ga < gb;
    if (ga != 1 && a.path != b.path) return a.path < b.path;
    return ia < ib;
  });
  std::vector<Target> sorted;
  sorted.reserve(targets.size());
  // Targets are moved only after the index sort is done, since the comparison still reads their
  // paths.
  for (size_t i : order) sorted.push_back(std::move(targets[i]));
  targets = std::move(sorted);
}

void write_target(json::Writer& w, const Target& t) {
  // An absent value is written as null, so the key is present in each object.
  auto optional_text = [&](std::string_view key, const std::optional<std::string>& v) {
    w.key(key);
    if (v) w.string(*v); else w.null();
  };
  w.begin_object();
  w.member("target_id", t.target_id);
  w.member("target_type", target_type_name(t.target_type));
  w.member("display_name", t.display_name);
  w.member("path", t.path);
  w.key("capacity_bytes");
  if (t.capacity_bytes) w.uint(*t.capacity_bytes); else w.null();
  w.key("file_system");
  fs::write_filesystem_kind(w, t.file_system);
  w.member("is_system_volume", t.is_system_volume);
  w.key("is_encrypted");
  if (t.is_encrypted) w.boolean(*t.is_encrypted); else w.null();
  w.member("read_only_capability", t.read_only_capability);
  w.key("risk_flags");
  w.begin_array();
  for (RiskFlag f : t.risk_flags) w.string(risk_flag_name(f));
  w.end_array();
  optional_text("physical_disk_id", t.physical_disk_id);
  optional_text("volume_label", t.volume_label);
  w.end_object();
}

void write_target_list(json::Writer& w, const std::vector<Target>& targets) {
  w.begin_array();
  for (const auto& t : targets) write_target(w, t);
  w.end_array();
}

}  // namespace vl::diagnostics
