// The scan-target list with its short-lived copy in the App, and the probe of a chosen source
// before a scan: which partitions and file systems it holds and which risks apply.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "app/app.h"
#include "diagnostics/target.h"
#include "domain/json/writer.h"
#include "engine/engine.h"

namespace vl::app {

// A cached listing is reused by probes for this long.
inline constexpr std::chrono::seconds kTargetCacheLifetime{120};
// Evenly spaced sector reads that decide read_errors_observed.
inline constexpr uint32_t kProbeReadSamples = 64;

// The overview's targets; a success replaces the App's cached copy, a failure leaves it.
[[nodiscard]] Result<std::vector<diagnostics::Target>> list_targets_core(App& app);

struct TargetProbeReply {
  diagnostics::Target target;
  engine::ProbeReport probe;
};

// Resolves and probes any source text (devices, image files, virtual RAID ids).
[[nodiscard]] Result<TargetProbeReply> probe_target_core(App& app, const std::string& source, const CancelFlag& cancel);

// {index, scheme, offset, length, type_id, name, bootable}
void write_partition_entry(json::Writer& w, const storage::PartitionEntry& partition);

// {"target": Target, "probe": {supported, filesystems, partitions, risk_flags, notes}}
void write_target_probe_reply(json::Writer& w, const TargetProbeReply& reply);

}  // namespace vl::app
