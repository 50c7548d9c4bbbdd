// Scan targets: one thing the user can scan (a volume, a disk, a CD/DVD drive, an image ...),
// the system overview that lists them, and their JSON form.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/filesystem_kind.h"
#include "domain/json/writer.h"
#include "domain/risk_flag.h"

namespace vl::diagnostics {

enum class TargetType : uint8_t { Volume, PhysicalDisk, DiskImage, FolderFile, ShadowCopy, VirtualDisk, OpticalDisc };

std::string_view target_type_name(TargetType type);

struct Target {
  std::string target_id;
  TargetType target_type = TargetType::Volume;
  std::string display_name;
  std::string path;
  std::optional<uint64_t> capacity_bytes;
  FilesystemKind file_system = FilesystemKind::Unknown;
  bool is_system_volume = false;
  std::optional<bool> is_encrypted;
  bool read_only_capability = true;
  std::vector<RiskFlag> risk_flags;  // each at most once
  std::optional<std::string> physical_disk_id;
  std::optional<std::string> volume_label;

  friend bool operator==(const Target&, const Target&) = default;
};

// Appends flag unless the list holds it already.
void add_risk_flag(std::vector<RiskFlag>& flags, RiskFlag flag);

struct OverviewNote {
  std::string source;
  std::vector<std::string> texts;
};

struct SystemOverview {
  std::vector<Target> targets;
  std::vector<OverviewNote> notes;
  bool is_admin = false;
};

// Volumes and optical drives by path, then shadow copies in their order, then the rest by
// path; paths compared byte by byte; stable.
void sort_targets(std::vector<Target>& targets);

// The object of its twelve members in declared order, absent values as null.
void write_target(json::Writer& w, const Target& target);
void write_target_list(json::Writer& w, const std::vector<Target>& targets);

}  // namespace vl::diagnostics
