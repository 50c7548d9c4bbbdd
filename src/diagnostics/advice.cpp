#include "diagnostics/advice.h"

#include <algorithm>
#include <nlohmann/json.hpp>

namespace vl::diagnostics {

SurfaceSummary summarize_surface(const SurfaceReport& report) {
  return {report.abort_recommended, report.unreadable_blocks, report.slow_regions.size(),
          report.ssd_slow_read_regions.size(), report.buckets.ge_500ms};
}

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

bool positive(const std::optional<uint64_t>& v) { return v && *v > 0; }

}  // namespace

std::vector<AdviceItem> build_drive_advice(const AdviceRequest& q) {
  using P = AdvicePriority;
  const SurfaceSummary surface = q.surface.value_or(SurfaceSummary{});
  std::vector<std::string> danger;
  if (q.overall == HealthStatus::Danger) danger.emplace_back("health.danger");
  if (surface.abort_recommended) danger.emplace_back("surface.abort_recommended");
  if (positive(q.pending_sectors)) danger.push_back("smart.pending_sectors:" + std::to_string(*q.pending_sectors));
  if (positive(q.uncorrectable_errors)) danger.push_back("smart.uncorrectable:" + std::to_string(*q.uncorrectable_errors));
  if (surface.unreadable_blocks > 0) danger.push_back("surface.unreadable_blocks:" + std::to_string(surface.unreadable_blocks));

  const bool degraded = q.overall == HealthStatus::Caution || positive(q.reallocated_sectors) ||
                        surface.very_slow_blocks > 0 || surface.slow_regions > 0 ||
                        (q.ssd_percent_used && *q.ssd_percent_used > 89);

  std::vector<AdviceItem> items;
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
    const bool nothing_known = !q.overall && !q.surface;
    add_advice(items, "advice.no_action_needed", P::Info,
               nothing_known ? std::vector<std::string>{"health.unknown_insufficient_data"} : std::vector<std::string>{});
    if (nothing_known) add_advice(items, "advice.run_surface_scan", P::Info, {});
  }
  // Highest priority first, each priority in the order first added (a stable sort of a
  // handful of items, without std::stable_sort's buffer, which clang flags here).
  std::vector<AdviceItem> sorted;
  sorted.reserve(items.size());
  for (auto p : {P::Critical, P::High, P::Normal, P::Info})
    for (auto& item : items)
      if (item.priority == p) sorted.push_back(std::move(item));
  return sorted;
}

namespace {

std::unexpected<DomainError> bad(std::string what) { return fail(ErrorKind::InvalidData, "maintenance advice: " + what); }

[[nodiscard]] Status read_u64(const nlohmann::json& o, const char* key, std::optional<uint64_t>& out) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return {};
  if (!it->is_number_unsigned()) return bad(std::string(key) + " must be a non-negative integer");
  out = it->get<uint64_t>();
  return {};
}

[[nodiscard]] Status read_bool(const nlohmann::json& o, const char* key, std::optional<bool>& out) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return {};
  if (!it->is_boolean()) return bad(std::string(key) + " must be true or false");
  out = it->get<bool>();
  return {};
}

}  // namespace

Result<AdviceRequest> parse_advice_request(const nlohmann::json& v) {
  if (!v.is_object()) return bad("request must be an object");
  AdviceRequest q;
  auto media = v.find("media");
  if (media == v.end() || !media->is_string()) return bad("media must be hdd, ssd, flash or unknown");
  auto mk = parse_media_kind(media->get<std::string>());
  if (!mk) return bad("media must be hdd, ssd, flash or unknown");
  q.media = *mk;
  if (auto it = v.find("overall"); it != v.end() && !it->is_null()) {
    auto hs = it->is_string() ? parse_health_status(it->get<std::string>()) : std::nullopt;
    if (!hs) return bad("overall must be Ok, Caution, Danger or Unknown");
    q.overall = hs;
  }
  std::optional<bool> pending;
  VL_TRY_STATUS(read_bool(v, "recovery_pending", pending));
  q.recovery_pending = pending.value_or(false);
  for (auto [key, field] : {std::pair{"trim_supported", &q.trim_supported}, std::pair{"removable", &q.removable}})
    VL_TRY_STATUS(read_bool(v, key, *field));
  for (auto [key, field] : {std::pair{"reallocated_sectors", &q.reallocated_sectors},
                            std::pair{"pending_sectors", &q.pending_sectors},
                            std::pair{"uncorrectable_errors", &q.uncorrectable_errors}})
    VL_TRY_STATUS(read_u64(v, key, *field));
  std::optional<uint64_t> used;
  VL_TRY_STATUS(read_u64(v, "ssd_percent_used", used));
  if (used) {
    if (*used > 255) return bad("ssd_percent_used must be 0..255");
    q.ssd_percent_used = static_cast<uint8_t>(*used);
  }
  if (auto it = v.find("surface"); it != v.end() && !it->is_null()) {
    if (!it->is_object()) return bad("surface must be an object");
    SurfaceSummary s;
    std::optional<bool> abort;
    VL_TRY_STATUS(read_bool(*it, "abort_recommended", abort));
    s.abort_recommended = abort.value_or(false);
    std::optional<uint64_t> n[4];
    const char* keys[4] = {"unreadable_blocks", "slow_regions", "ssd_slow_read_regions", "very_slow_blocks"};
    for (int k = 0; k < 4; ++k)
      VL_TRY_STATUS(read_u64(*it, keys[k], n[k]));
    s.unreadable_blocks = n[0].value_or(0);
    s.slow_regions = n[1].value_or(0);
    s.ssd_slow_read_regions = n[2].value_or(0);
    s.very_slow_blocks = n[3].value_or(0);
    q.surface = s;
  }
  if (auto it = v.find("capacity"); it != v.end() && !it->is_null()) {
    if (!it->is_object()) return bad("capacity must be an object");
    CapacitySummary c;
    VL_TRY_STATUS(read_u64(*it, "suspected_real_bytes", c.suspected_real_bytes));
    auto verdict = it->find("verdict");
    auto cv = (verdict != it->end() && verdict->is_string()) ? parse_capacity_verdict(verdict->get<std::string>()) : std::nullopt;
    if (!cv) return bad("capacity verdict must be no_evidence_of_fake, suspicious, likely_fake or inconclusive");
    c.verdict = *cv;
    q.capacity = c;
  }
  return q;
}

}  // namespace vl::diagnostics
