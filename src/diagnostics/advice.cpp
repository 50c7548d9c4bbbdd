/*
 * Turns the known facts about one drive into a list of keyed advice items with reasons, most
 * urgent first. The facts are first sorted into danger reasons and a degraded flag, which choose
 * the basic backup and stop-using advice; capacity, media kind and removable state then add their
 * own items. Items go through one merging function, so several rules can ask for the same advice
 * without listing it twice. A fallback item is added only if no rule has fired, and the list is
 * ordered at the end.
 */
#include "diagnostics/advice.h"

#include <algorithm>

namespace vl::diagnostics {

SurfaceSummary summarize_surface(const SurfaceReport& report) {
  // The values are matched to SurfaceSummary's fields by position. The four counts share one type,
  // so reordering the fields there would still compile and swap their meanings.
  return {report.abort_recommended, report.unreadable_blocks, report.slow_regions.size(),
          report.ssd_slow_read_regions.size(), report.buckets.ge_500ms};
}

// Finds the item by its key in a linear search. A repeated key can raise the priority but not
// lower it: advice.backup_first added as Critical for danger stays Critical when the capacity rule
// adds it again as High, and gains the capacity reasons.
void add_advice(std::vector<AdviceItem>& items, std::string_view key, AdvicePriority priority,
                const std::vector<std::string>& reasons) {
  for (auto& item : items) {
    if (item.key != key) continue;
    item.priority = std::max(item.priority, priority);
    for (const auto& r : reasons)
      if (std::find(item.reasons.begin(), item.reasons.end(), r) == item.reasons.end()) item.reasons.push_back(r);
    return;
  }
  items.push_back({std::string(key), priority, reasons});
}

namespace {

// An unknown counter is treated like zero here, so missing SMART data raises no advice.
bool positive(const std::optional<uint64_t>& v) { return v && *v > 0; }

}  // namespace

std::vector<AdviceItem> build_drive_advice(const AdviceRequest& q) {
  using P = AdvicePriority;
  // Without a surface scan all counts are zero and no surface rule fires; q.surface itself is
  // checked again below to tell "no scan" from "nothing found".
  const SurfaceSummary surface = q.surface.value_or(SurfaceSummary{});
  std::vector<std::string> danger;
  if (q.overall == HealthStatus::Danger) danger.emplace_back("health.danger");
  if (surface.abort_recommended) danger.emplace_back("surface.abort_recommended");
  if (positive(q.pending_sectors)) danger.push_back("smart.pending_sectors:" + std::to_string(*q.pending_sectors));
  if (positive(q.uncorrectable_errors)) danger.push_back("smart.uncorrectable:" + std::to_string(*q.uncorrectable_errors));
  if (surface.unreadable_blocks > 0) danger.push_back("surface.unreadable_blocks:" + std::to_string(surface.unreadable_blocks));

  // Wear counts from 90 percent upwards. A drive can be both in danger and degraded, but the
  // branches below let danger win.
  const bool degraded = q.overall == HealthStatus::Caution || positive(q.reallocated_sectors) ||
                        surface.very_slow_blocks > 0 || surface.slow_regions > 0 ||
                        (q.ssd_percent_used && *q.ssd_percent_used > 89);

  std::vector<AdviceItem> items;
  // Remembers that a recovery is waiting, for the retrim priority further down.
  bool do_not_write = false;
  if (!danger.empty()) {
    add_advice(items, "advice.stop_using_drive", P::Critical, danger);
    add_advice(items, "advice.image_drive_before_recovery", P::Critical, danger);
    add_advice(items, "advice.backup_first", P::Critical, danger);
    if (q.recovery_pending) {
      add_advice(items, "advice.do_not_write_to_source", P::High, {"recovery.pending"});
      do_not_write = true;
    }
  } else if (q.recovery_pending) {
    std::vector<std::string> reasons{"recovery.pending"};
    if (degraded) reasons.emplace_back("health.degraded");
    add_advice(items, "advice.backup_first", P::High, reasons);
    add_advice(items, "advice.do_not_write_to_source", P::High, {"recovery.pending"});
    do_not_write = true;
  } else if (degraded) {
    add_advice(items, "advice.backup_first", P::High, {"health.degraded"});
  }

  // Runs whatever the health result was, so backup_first may already be listed and is then merged.
  if (q.capacity && (q.capacity->verdict == CapacityVerdict::Suspicious || q.capacity->verdict == CapacityVerdict::LikelyFake)) {
    std::vector<std::string> reasons{"capacity.verdict:" + std::string(capacity_verdict_variant(q.capacity->verdict))};
    if (q.capacity->suspected_real_bytes)
      reasons.push_back("capacity.suspected_real_bytes:" + std::to_string(*q.capacity->suspected_real_bytes));
    add_advice(items, "advice.backup_first", P::High, reasons);
    add_advice(items, "advice.do_not_store_beyond_real_capacity", P::High, reasons);
    add_advice(items, "advice.replace_counterfeit_media", P::Normal, reasons);
    add_advice(items, "advice.confirm_with_destructive_capacity_test_after_backup", P::Normal, reasons);
  }

  if (q.media == MediaKind::Hdd) {
    // Skipped in danger, where the advice to stop using the drive is already listed.
    if (danger.empty() && positive(q.reallocated_sectors))
      add_advice(items, "advice.plan_replacement", P::Normal,
                 {"smart.reallocated_sectors:" + std::to_string(*q.reallocated_sectors)});
  } else if (q.media == MediaKind::Ssd) {
    if (surface.ssd_slow_read_regions > 0) {
      const std::vector<std::string> reasons{"surface.ssd_slow_read_regions:" + std::to_string(surface.ssd_slow_read_regions)};
      add_advice(items, "advice.backup_first", P::High, reasons);
      add_advice(items, "advice.vendor_tool_for_firmware", P::Normal, reasons);
      add_advice(items, "advice.rewrite_data_after_backup_to_refresh", P::Info, reasons);
    }
    // Comparing the optional with true makes an unknown value count as no. Retrim drops to Info
    // while a recovery is pending, because TRIM can make deleted data unrecoverable.
    if (q.trim_supported == true)
      add_advice(items, "advice.retrim_available_after_recovery", do_not_write ? P::Info : P::Normal, {"ssd.trim_supported"});
    if (q.ssd_percent_used && *q.ssd_percent_used > 89)
      add_advice(items, "advice.plan_replacement", P::High,
                 {"ssd.percent_used:" + std::to_string(unsigned{*q.ssd_percent_used})});
  }

  if (q.removable == true && (surface.unreadable_blocks > 0 || surface.abort_recommended))
    add_advice(items, "advice.try_other_port_or_reader", P::Normal, {"removable.read_errors"});
  if (!danger.empty() || degraded) add_advice(items, "advice.monitor_regularly", P::Info, {});
  if (items.empty()) {
    // Either value being present counts as something known, whatever it says; only when both are
    // absent is a surface scan suggested as well.
    const bool nothing_known = !q.overall && !q.surface;
    add_advice(items, "advice.no_action_needed", P::Info,
               nothing_known ? std::vector<std::string>{"health.unknown_insufficient_data"} : std::vector<std::string>{});
    if (nothing_known) add_advice(items, "advice.run_surface_scan", P::Info, {});
  }
  // Highest priority first, each priority in the order first added (a stable sort of a
  // handful of items, without std::stable_sort's buffer, which clang flags here).
  std::vector<AdviceItem> sorted;
  sorted.reserve(items.size());
  // Each priority needs its place in this list, since an item with any other value would be
  // dropped from the result.
  for (auto p : {P::Critical, P::High, P::Normal, P::Info})
    for (auto& item : items)
      if (item.priority == p) sorted.push_back(std::move(item));
  return sorted;
}

}  // namespace vl::diagnostics
