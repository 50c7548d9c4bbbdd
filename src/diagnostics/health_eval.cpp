/*
 * Judges the readings of each physical disk and turns them into a list of indicators, an overall
 * verdict with advice, and JSON. Data runs one way: collect_physical_disks reads the devices,
 * evaluate_health_indicators makes entries through make_indicator and its wrappers,
 * build_detailed_health picks the verdict, and the write functions print the result. Reasons,
 * actions and advice stay text keys throughout, so no sentence for the user is built here. Nothing
 * is kept between calls; a rising counter can be seen only when the caller hands in earlier
 * readings.
 */
#include "diagnostics/health_eval.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <limits>

#include "platform/inventory.h"

namespace vl::diagnostics {

// The switch has no default, so a compiler can warn when a new status is added. Unknown and a
// value outside the enum both reach the return after the switch.
std::string_view health_status_name(HealthStatus status) {
  switch (status) {
    case HealthStatus::Ok: return "Ok";
    case HealthStatus::Caution: return "Caution";
    case HealthStatus::Danger: return "Danger";
    case HealthStatus::Unknown: break;
  }
  return "Unknown";
}

// Inverse of health_status_name, built on it so that the two cannot drift apart. The match is
// exact: "Ok" parses, while "ok" or an empty name gives nullopt rather than Unknown.
std::optional<HealthStatus> parse_health_status(std::string_view name) {
  for (auto s : {HealthStatus::Ok, HealthStatus::Caution, HealthStatus::Danger, HealthStatus::Unknown})
    if (health_status_name(s) == name) return s;
  return std::nullopt;
}

namespace {

// Changes only ASCII letters, whatever the locale; bytes of UTF-8 sequences pass through
// untouched.
std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  return out;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return out;
}

// The result is a view into the caller's text, so it must not outlive it. Text of nothing but
// whitespace ends up empty.
std::string_view trim(std::string_view s) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

// "smart.pending_sectors" + "none" -> "explain.pending_sectors.none"
std::string explain(std::string_view key, std::string_view word) {
  // The explanation key is derived from the indicator key, so renaming an indicator also renames
  // the text keys looked up for it. A key without the prefix is used whole.
  if (key.starts_with("smart.")) key.remove_prefix(6);
  return "explain." + std::string(key) + "." + std::string(word);
}

// Ranks statuses for the overall verdict. Unknown shares 0 with Ok, so an indicator that cannot be
// judged never makes a disk look worse.
int severity(HealthStatus s) { return s == HealthStatus::Danger ? 2 : s == HealthStatus::Caution ? 1 : 0; }

std::string dec(uint64_t v) { return std::to_string(v); }

// Uses decimal units, steps of 1000. For example 1234567 becomes 1234.567, then 1.234567 after one
// more division, and prints as "1.2 MB".
std::string byte_size(uint64_t b) {
  if (b < 1000) return dec(b) + " B";
  static constexpr const char* kUnits[] = {"KB", "MB", "GB", "TB", "PB"};
  double x = static_cast<double>(b) / 1000.0;
  size_t unit = 0;
  // The bound on unit keeps the index inside kUnits: at PB the division stops and the number just
  // grows, so the largest 64-bit count prints as "18446.7 PB".
  while (x >= 1000.0 && unit < 4) {
    x /= 1000.0;
    ++unit;
  }
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f %s", x, kUnits[unit]);
  return buf;
}

// For facts that are shown but not judged. Without a number the text is dropped too, so
// make_indicator sees both missing and marks the entry unsupported. The key is copied, not moved,
// because explain reads it in the same call.
IndicatorEntry info_indicator(std::string key, const std::optional<uint64_t>& v, std::optional<std::string> text) {
  auto e = make_indicator(key, v ? std::move(text) : std::nullopt, v, HealthStatus::Ok, explain(key, "info"), "action.none");
  e.informational = true;
  return e;
}

// Both constants are spelled as UTF-8 bytes, so they do not depend on the source file's encoding.
constexpr std::string_view kEmDash = "\xE2\x80\x94";
// The literal is split before the C because a hex escape takes every hex digit that follows;
// joined, it would read as \xB0C.
constexpr std::string_view kDegreeC = " \xC2\xB0""C";

}  // namespace

// Trims and ignores case, so " sata " counts as Ata. A missing type, USB or any other name becomes
// Other, for which no indicator is later marked as not applicable.
BusClass bus_class_of(const std::optional<std::string>& bus_type) {
  if (!bus_type) return BusClass::Other;
  const std::string t = ascii_upper(trim(*bus_type));
  if (t == "NVME") return BusClass::Nvme;
  if (t == "ATA" || t == "SATA") return BusClass::Ata;
  return BusClass::Other;
}

// The one place that decides whether an indicator is supported: it needs a text value or a raw
// number. With neither, the status, reason and action passed in are ignored, which is why callers
// with no reading pass empty strings.
IndicatorEntry make_indicator(std::string key, std::optional<std::string> value, std::optional<uint64_t> raw,
                              HealthStatus status, std::string reason_key, std::string action_key) {
  IndicatorEntry e;
  e.value = std::move(value);
  e.raw = raw;
  if (!e.value && !e.raw) {
    e.supported = false;
    e.status = HealthStatus::Unknown;
    e.reason_key = explain(key, "unsupported");
    e.action_key = "action.none";
  } else {
    e.status = status;
    e.reason_key = std::move(reason_key);
    e.action_key = std::move(action_key);
  }
  // The key is moved last because the unsupported branch still reads it to build the reason.
  e.key = std::move(key);
  return e;
}

// Grades a count by two limits, both inclusive, then lets a rise since the previous reading
// override the result. With limits 1 and 100, a count of 5 is Caution "present"; if the previous
// count was 3 it turns "rising", and Danger when rising_is_danger is set. The danger limit is
// tested first, so it must not lie below the caution limit.
IndicatorEntry counter_indicator(std::string_view key, std::optional<uint64_t> count, std::optional<uint64_t> previous,
                                 uint64_t caution, uint64_t danger, bool rising_is_danger, std::string_view action) {
  if (!count) return make_indicator(std::string(key), std::nullopt, std::nullopt, HealthStatus::Unknown, "", "");
  HealthStatus status;
  std::string_view word;
  if (*count >= danger) {
    status = HealthStatus::Danger;
    word = "many";
  } else if (*count >= caution) {
    status = HealthStatus::Caution;
    word = "present";
  } else {
    status = HealthStatus::Ok;
    word = "none";
  }
  // Only a strict increase counts; an equal or lower count, or no previous reading, keeps the
  // grade from the limits. Where a rise is not Danger by itself it lifts Ok to Caution and never
  // lowers a grade: command timeouts going from 1 to 3 stay under their limit of 5 and still
  // become Caution.
  if (previous && *count > *previous) {
    word = "rising";
    status = rising_is_danger ? HealthStatus::Danger : (status == HealthStatus::Ok ? HealthStatus::Caution : status);
  }
  std::string act = status == HealthStatus::Ok ? "action.none" : std::string(action);
  // Reallocated sectors ask for a backup at Caution, but at Danger the advice changes to imaging
  // the disk first. This runs after the rise check so that a Danger caused by a rise gets it too.
  if (key == "smart.reallocated_sectors" && status == HealthStatus::Danger) act = "action.image_first";
  return make_indicator(std::string(key), dec(*count), *count, status, explain(key, word), act);
}

// Builds the entries in a fixed order, which matters: build_detailed_health settles ties by
// position. Entries 1 to 13 are present even without a reading, as unsupported; the later ones
// appear only when there is something to show. The closing passes replace the generic unsupported
// reason where the bus or the settings explain the gap.
std::vector<IndicatorEntry> evaluate_health_indicators(const DiskReadings& r, const std::optional<DiskReadings>& previous,
                                                       BusClass bus, std::optional<bool> advanced) {
  using H = HealthStatus;
  std::vector<IndicatorEntry> out;
  // Takes a member pointer so that the current and the earlier value come from the same named
  // field. No previous readings and a field missing from them both give nullopt.
  auto prev = [&](std::optional<uint64_t> DiskReadings::*f) -> std::optional<uint64_t> {
    return previous ? (*previous).*f : std::nullopt;
  };

  // 1. The system's own status of the disk.
  if (r.health_status) {
    // Case is ignored for the comparison, while the entry shows the text as it was reported. An
    // unrecognized word stays supported with status Unknown, so it counts neither for nor against
    // the disk.
    const std::string s = ascii_lower(*r.health_status);
    if (s == "healthy")
      out.push_back(make_indicator("smart.os_health", r.health_status, {}, H::Ok, "explain.os_health.healthy", "action.none"));
    else if (s == "warning")
      out.push_back(make_indicator("smart.os_health", r.health_status, {}, H::Caution, "explain.os_health.warning", "action.backup_now"));
    else if (s == "unhealthy")
      out.push_back(make_indicator("smart.os_health", r.health_status, {}, H::Danger, "explain.os_health.unhealthy", "action.image_first"));
    else
      out.push_back(make_indicator("smart.os_health", r.health_status, {}, H::Unknown, "explain.os_health.unrecognized", "action.none"));
  } else {
    out.push_back(make_indicator("smart.os_health", {}, {}, H::Unknown, "", ""));
  }

  // 2. Failure prediction: the drive's flag, else the NVMe critical warning bits.
  if (r.predict_failure) {
    const bool t = *r.predict_failure;
    out.push_back(make_indicator("smart.predict_failure", t ? "true" : "false", t ? 1 : 0, t ? H::Danger : H::Ok,
                                 t ? "explain.predict_failure.tripped" : "explain.predict_failure.not_tripped",
                                 t ? "action.image_first" : "action.none"));
  } else if (bus == BusClass::Nvme && r.critical_warning) {
    // The mask 0x3D takes bits 0, 2, 3, 4 and 5 and leaves out bit 1, the temperature warning. A
    // warning of 0x02 alone therefore reads "false" here, while entry 13 still reports it.
    const bool t = (*r.critical_warning & 0x3D) != 0;
    auto e = make_indicator("smart.predict_failure", t ? "true" : "false", t ? 1 : 0, t ? H::Danger : H::Ok,
                            t ? "explain.predict_failure.nvme_critical_warning_set"
                              : "explain.predict_failure.nvme_no_critical_warning",
                            t ? "action.image_first" : "action.none");
    // Entry 13 judges the same bits, so this copy is kept out of the overall verdict; otherwise
    // one warning byte would supply two of the Ok results that the verdict asks for.
    e.informational = true;
    out.push_back(std::move(e));
  } else {
    out.push_back(make_indicator("smart.predict_failure", {}, {}, H::Unknown, "", ""));
  }

  // 3. Temperature.
  if (r.temperature_c) {
    const uint64_t t = *r.temperature_c;
    // The drive's own limit can only make the result stricter: 60 degrees is Caution by the fixed
    // steps but Danger when the drive states a maximum of 60. A stated maximum of 0 is ignored,
    // since every reading would reach it.
    const bool over_max = r.temperature_max_c && *r.temperature_max_c >= 1 && t >= *r.temperature_max_c;
    const H s = (t >= 70 || over_max) ? H::Danger : t >= 55 ? H::Caution : H::Ok;
    out.push_back(make_indicator("smart.temperature", dec(t) + std::string(kDegreeC), t, s,
                                 s == H::Danger ? "explain.temperature.critical"
                                 : s == H::Caution ? "explain.temperature.high"
                                                   : "explain.temperature.normal",
                                 s == H::Ok ? "action.none" : "action.improve_cooling"));
  } else {
    out.push_back(make_indicator("smart.temperature", {}, {}, H::Unknown, "", ""));
  }

  // 4. Power-on hours.
  out.push_back(info_indicator("smart.power_on_hours", r.power_on_hours,
                               r.power_on_hours ? std::optional(dec(*r.power_on_hours) + " h") : std::nullopt));

  // 5. Wear.
  if (r.wear_percent) {
    const uint64_t n = *r.wear_percent;
    // Wear may exceed 100, so the top step is a lower bound and not an exact match; 79 is still
    // Ok, 80 is Caution.
    const H s = n >= 100 ? H::Danger : n >= 80 ? H::Caution : H::Ok;
    out.push_back(make_indicator("smart.wear_level", dec(n) + "%", n, s,
                                 s == H::Danger ? "explain.wear_level.exhausted"
                                 : s == H::Caution ? "explain.wear_level.high"
                                                   : "explain.wear_level.normal",
                                 s == H::Danger ? "action.replace_soon" : s == H::Caution ? "action.backup_now" : "action.none"));
  } else {
    out.push_back(make_indicator("smart.wear_level", {}, {}, H::Unknown, "", ""));
  }

  // 6-8. Sector counters.
  out.push_back(counter_indicator("smart.reallocated_sectors", r.reallocated_sectors, prev(&DiskReadings::reallocated_sectors),
                                  1, 100, true, "action.backup_now"));
  out.push_back(counter_indicator("smart.pending_sectors", r.pending_sectors, prev(&DiskReadings::pending_sectors), 1, 10,
                                  true, "action.image_first"));
  out.push_back(counter_indicator("smart.uncorrectable", r.read_errors_uncorrected,
                                  prev(&DiskReadings::read_errors_uncorrected), 1, 50, true, "action.image_first"));

  // 9. Read error rate.
  if (r.read_errors_total) {
    const uint64_t n = *r.read_errors_total;
    // From 1000 errors on this is Caution, and only the largest 64-bit value is Danger. Both share
    // the reason key "high". The previous reading is not consulted.
    const H s = n == std::numeric_limits<uint64_t>::max() ? H::Danger : n >= 1000 ? H::Caution : H::Ok;
    out.push_back(make_indicator("smart.read_error_rate", dec(n), n, s,
                                 s == H::Ok ? "explain.read_error_rate.normal" : "explain.read_error_rate.high",
                                 s == H::Ok ? "action.none" : "action.backup_now"));
  } else {
    out.push_back(make_indicator("smart.read_error_rate", {}, {}, H::Unknown, "", ""));
  }

  // 10. Media errors.
  out.push_back(counter_indicator("smart.media_errors", r.media_errors, prev(&DiskReadings::media_errors), 1, 50, true,
                                  "action.image_first"));

  // 11. Unsafe shutdowns.
  {
    auto e = info_indicator("smart.unsafe_shutdowns", r.unsafe_shutdowns,
                            r.unsafe_shutdowns ? std::optional(dec(*r.unsafe_shutdowns)) : std::nullopt);
    const auto p = prev(&DiskReadings::unsafe_shutdowns);
    // A supported entry means the current count exists, which makes the dereference valid. A rise
    // changes only the reason and the action; the entry stays Ok and informational, so it cannot
    // affect the verdict.
    if (e.supported && p && *p < *r.unsafe_shutdowns) {
      e.reason_key = "explain.unsafe_shutdowns.rising";
      e.action_key = "action.check_power";
    }
    out.push_back(std::move(e));
  }

  // 12. Available spare.
  if (r.available_spare) {
    const uint64_t s = *r.available_spare;
    // Lower is worse here. The drive's own threshold is used when it gives one, else 10 percent,
    // and it is tested before the fixed 30: with a threshold of 40, a spare of 35 is Danger and
    // not Ok.
    const uint64_t limit = r.available_spare_threshold.value_or(10);
    const H st = s <= limit ? H::Danger : s <= 30 ? H::Caution : H::Ok;
    out.push_back(make_indicator("smart.available_spare", dec(s) + "%", s, st,
                                 st == H::Danger ? "explain.available_spare.below_threshold"
                                 : st == H::Caution ? "explain.available_spare.low"
                                                    : "explain.available_spare.normal",
                                 st == H::Danger ? "action.replace_soon" : st == H::Caution ? "action.backup_now" : "action.none"));
  } else {
    out.push_back(make_indicator("smart.available_spare", {}, {}, H::Unknown, "", ""));
  }

  // 13. NVMe critical warning.
  if (r.critical_warning) {
    const uint64_t w = *r.critical_warning;
    char hex[8];
    // The text shows the low byte only, so it is four characters plus the terminator and fits the
    // buffer. The raw number keeps the whole value.
    std::snprintf(hex, sizeof hex, "0x%02X", static_cast<unsigned>(w & 0xFF));
    std::string reason = "explain.critical_warning.none", action = "action.none";
    H s = H::Ok;
    // Any set bit is Danger; the chain only chooses which reason to name. The order is the
    // priority, as one entry carries one reason: 0x09 has bits 0 and 3 set and reports read_only,
    // not spare.
    if (w != 0) {
      s = H::Danger;
      if (w & 0x28) {
        reason = "explain.critical_warning.read_only";
        action = "action.image_first";
      } else if (w & 0x04) {
        reason = "explain.critical_warning.reliability";
        action = "action.image_first";
      } else if (w & 0x10) {
        reason = "explain.critical_warning.backup_failed";
        action = "action.backup_now";
      } else if (w & 0x01) {
        reason = "explain.critical_warning.spare";
        action = "action.replace_soon";
      } else {
        reason = "explain.critical_warning.temperature";
        action = "action.improve_cooling";
      }
    }
    out.push_back(make_indicator("smart.critical_warning", std::string(hex), w, s, reason, action));
  } else {
    out.push_back(make_indicator("smart.critical_warning", {}, {}, H::Unknown, "", ""));
  }

  // 14-18. Optional counters.
  struct Opt {
    const char* key;
    std::optional<uint64_t> DiskReadings::*field;
    uint64_t caution, danger;
    bool rising_danger;
    const char* action;
  };
  // As a danger limit this leaves Caution the highest grade for any count below the 64-bit
  // maximum, provided a rise is not Danger either, as in the two cable-related rows.
  constexpr uint64_t kNever = std::numeric_limits<uint64_t>::max();
  for (const Opt& o : {Opt{"smart.reported_uncorrectable", &DiskReadings::reported_uncorrectable, 1, 50, true, "action.image_first"},
                       Opt{"smart.offline_uncorrectable", &DiskReadings::offline_uncorrectable, 1, 10, true, "action.image_first"},
                       Opt{"smart.reallocation_events", &DiskReadings::reallocation_events, 1, 100, true, "action.backup_now"},
                       Opt{"smart.crc_errors", &DiskReadings::crc_errors, 1, kNever, false, "action.check_cable"},
                       Opt{"smart.command_timeouts", &DiskReadings::command_timeouts, 5, kNever, false, "action.check_cable"}}) {
    auto e = counter_indicator(o.key, r.*(o.field), prev(o.field), o.caution, o.danger, o.rising_danger, o.action);
    // Marks the entry for removal by the erase pass below when the drive gave no such counter.
    e.optional = true;
    out.push_back(std::move(e));
  }

  // 19. ATA attribute thresholds.
  if (!r.attributes.empty()) {
    // Failing attributes are split by their prefail flag, because a failing prefail attribute is
    // Danger and any other only Caution. The branches below go from worst to mildest, so a past
    // failure shows only when nothing fails now.
    std::vector<uint8_t> prefail, oldage;
    bool past = false, any_threshold = false;
    for (const auto& a : r.attributes) {
      if (a.failing_now) (a.prefail ? prefail : oldage).push_back(a.id);
      past |= a.failed_in_past;
      any_threshold |= a.threshold.has_value();
    }
    std::string value;
    // Prefail ids come first. With prefail 5 and old-age 194 failing, the value is "5, 194" and
    // raw is 2. dec widens the id, so it prints as a number and not as a character.
    for (auto* list : {&prefail, &oldage})
      for (uint8_t id : *list) value += (value.empty() ? "" : ", ") + dec(id);
    if (value.empty()) value = std::string(kEmDash);
    const uint64_t raw = prefail.size() + oldage.size();
    IndicatorEntry e;
    if (!prefail.empty())
      e = make_indicator("smart.attribute_threshold", value, raw, H::Danger, "explain.attribute_threshold.prefail_tripped", "action.image_first");
    else if (!oldage.empty())
      e = make_indicator("smart.attribute_threshold", value, raw, H::Caution, "explain.attribute_threshold.oldage_tripped", "action.backup_now");
    else if (past)
      e = make_indicator("smart.attribute_threshold", value, raw, H::Caution, "explain.attribute_threshold.failed_in_past", "action.backup_now");
    else if (any_threshold)
      e = make_indicator("smart.attribute_threshold", value, raw, H::Ok, "explain.attribute_threshold.all_above", "action.none");
    else {
      e = make_indicator("smart.attribute_threshold", value, raw, H::Unknown, "explain.attribute_threshold.no_thresholds", "action.none");
      // Set by hand because value and raw are both filled, so make_indicator does not treat the
      // entry as unsupported. Without this line, attributes lacking thresholds would look like a
      // completed check.
      e.supported = false;
    }
    out.push_back(std::move(e));
  }

  // 20-23. Informational counters.
  for (auto [key, v, bytes] : {std::tuple{"smart.power_cycles", r.power_cycles, false},
                               std::tuple{"smart.error_log_entries", r.error_log_entries, false},
                               std::tuple{"smart.data_read", r.data_read_bytes, true},
                               std::tuple{"smart.data_written", r.data_written_bytes, true}}) {
    auto e = info_indicator(key, v, v ? std::optional(bytes ? byte_size(*v) : dec(*v)) : std::nullopt);
    e.optional = true;
    out.push_back(std::move(e));
  }

  // Drops optional entries without a reading. Running it first means the next loop explains only
  // gaps that will really be shown.
  std::erase_if(out, [](const IndicatorEntry& e) { return e.optional && !e.supported; });

  const bool has_ata_smart = std::find(r.sources.begin(), r.sources.end(), "ata.smart") != r.sources.end();
  for (auto& e : out) {
    // Only gaps are rewritten: a reading that did arrive is kept and judged, even if it is unusual
    // for that bus.
    if (e.supported) continue;
    const std::string& k = e.key;
    if (bus == BusClass::Nvme && (k == "smart.uncorrectable" || k == "smart.pending_sectors" || k == "smart.read_error_rate" ||
                                  k == "smart.predict_failure" || k == "smart.reallocated_sectors")) {
      e.applicable = false;
      e.reason_key = "explain.not_applicable.nvme";
      e.action_key = "action.none";
    } else if (bus == BusClass::Ata &&
               (k == "smart.critical_warning" || k == "smart.available_spare" || k == "smart.media_errors")) {
      e.applicable = false;
      e.reason_key = "explain.not_applicable.ata";
      e.action_key = "action.none";
    } else if (bus == BusClass::Ata && advanced == false && !has_ata_smart &&
               (k == "smart.reallocated_sectors" || k == "smart.pending_sectors" || k == "smart.uncorrectable" ||
                k == "smart.read_error_rate")) {
      e.reason_key = "explain.needs_advanced_smart";
      e.action_key = "action.enable_advanced_smart";
    }
  }
  return out;
}

// Judges the readings argument and not disk.readings; the callers here pass the same data for
// both. The disk itself supplies the bus class, the media type and TRIM support for the advice.
DetailedHealthReport build_detailed_health(const PhysicalDiskInfo& disk, const DiskReadings& readings,
                                           const std::optional<DiskReadings>& previous, uint64_t checked_at,
                                           std::optional<bool> advanced) {
  DetailedHealthReport d;
  auto& rep = d.report;
  rep.device = disk;
  rep.checked_at = checked_at;
  rep.indicators = evaluate_health_indicators(readings, previous, bus_class_of(disk.bus_type), advanced);

  size_t ok = 0;
  // Points into rep.indicators, so that list must not be changed until the reason and action keys
  // have been copied out.
  const IndicatorEntry* worst = nullptr;
  for (const auto& e : rep.indicators) {
    // Unsupported and informational entries give no evidence either way, so a disk with many
    // operating hours gains nothing from that alone.
    if (!e.supported || e.informational) continue;
    if (e.status == HealthStatus::Ok) ++ok;
    // The >= lets the later entry win a tie. If reallocated and pending sectors are both Danger,
    // the overall reason and action come from pending sectors.
    if (severity(e.status) > 0 && (!worst || severity(e.status) >= severity(worst->status))) worst = &e;
  }
  if (worst) {
    rep.overall = worst->status;
    d.overall_reason_key = worst->reason_key;
    // A good verdict needs two judged Ok results. A disk that reports only a normal temperature
    // stays Unknown; a normal wear level on top of it makes the disk Ok.
    d.overall_action_key = worst->action_key;
  } else if (ok >= 2) {
    rep.overall = HealthStatus::Ok;
    d.overall_reason_key = "explain.overall.ok";
    d.overall_action_key = "action.keep_backups";
  } else {
    rep.overall = HealthStatus::Unknown;
    d.overall_reason_key = "explain.overall.insufficient_evidence";
    d.overall_action_key = "action.none";
  }
  switch (rep.overall) {
    case HealthStatus::Ok: rep.recommendations = {"advice.ok_but_backup"}; break;
    case HealthStatus::Caution: rep.recommendations = {"advice.backup_now"}; break;
    case HealthStatus::Danger: rep.recommendations = {"advice.stop_and_image", "advice.consider_professional"}; break;
    case HealthStatus::Unknown: rep.recommendations = {"advice.indicators_unavailable"}; break;
  }
  // An empty optional compares unequal to any value, so unknown TRIM support or media type adds
  // nothing. This has to follow the switch, which assigns the whole list.
  if (disk.trim_supported == true || disk.media_type == "SSD") rep.recommendations.emplace_back("advice.ssd_trim_limits");
  d.attributes = readings.attributes;
  d.sources = readings.sources;
  return d;
}

// Short form with no earlier readings and no word on the advanced setting, so it yields neither
// rising counters nor the hint to enable advanced SMART.
DeviceHealthReport build_device_health(const PhysicalDiskInfo& disk, const DiskReadings& readings, uint64_t checked_at) {
  return build_detailed_health(disk, readings, std::nullopt, checked_at, std::nullopt).report;
}

std::vector<PhysicalDiskInfo> collect_physical_disks(bool advanced) {
  const auto inv = platform::read_machine_inventory();
  std::vector<PhysicalDiskInfo> disks;
  for (const auto& d : inv.devices) {
    // Keeps whole disks only: partitions, device-mapper volumes, names starting with "sr" and loop
    // devices with no file behind them are left out. A loop device with a backing file is kept.
    if (d.is_partition || d.dm_name || d.name.starts_with("sr") || (d.is_loop && !d.backing_file)) continue;
    if (d.size_bytes == 0) continue;  // an unused zram or ram device holds nothing
    PhysicalDiskInfo disk;
    disk.device_id = d.name;
    disk.size = d.size_bytes;
    disk.model = d.model;
    // A failed open comes back as a note and not as an error, so the disk still stays in the list;
    // with no readings its verdict becomes Unknown.
    const DeviceData data = read_ata_smart(d.dev_path, advanced);
    merge_device_data(disk, data);
    disk.notes = data.notes;
    disks.push_back(std::move(disk));
  }
  return disks;
}

namespace {

uint64_t unix_now() {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // A clock set before 1970 gives a negative count, which would turn into a huge number when made
  // unsigned; 0 is used instead.
  return s < 0 ? 0 : static_cast<uint64_t>(s);
}

}  // namespace

Result<std::vector<DeviceHealthReport>> collect_disk_health() {
  const auto disks = collect_physical_disks(false);
  // Taken once after all disks are read, so the reports of one run share the same time.
  const uint64_t now = unix_now();
  std::vector<DeviceHealthReport> out;
  for (const auto& d : disks) out.push_back(build_device_health(d, d.readings, now));
  return out;
}

// The same advanced flag goes to the reading and to the evaluation; if they differed, the hint to
// enable the setting could contradict what was read. No earlier readings are passed, so counters
// are graded by their limits alone.
Result<std::vector<DetailedHealthReport>> collect_disk_health_detailed(bool advanced) {
  const auto disks = collect_physical_disks(advanced);
  const uint64_t now = unix_now();
  std::vector<DetailedHealthReport> out;
  for (const auto& d : disks) out.push_back(build_detailed_health(d, d.readings, std::nullopt, now, advanced));
  return out;
}

namespace {

// Writes null for a missing value instead of leaving the key out, so readers find the same set of
// keys for each disk.
void opt_text(json::Writer& w, std::string_view key, const std::optional<std::string>& v) {
  w.key(key);
  if (v)
    w.string(*v);
  else
    w.null();
}

void opt_bool(json::Writer& w, std::string_view key, const std::optional<bool>& v) {
  w.key(key);
  if (v)
    w.boolean(*v);
  else
    w.null();
}

// Only identity and layout are written. The disk's readings and notes are not part of this object,
// and the serial appears in its masked form.
void write_device_summary(json::Writer& w, const PhysicalDiskInfo& d) {
  w.begin_object();
  w.member("device_id", d.device_id);
  opt_text(w, "model", d.model);
  opt_text(w, "serial_masked", d.serial_masked);
  opt_text(w, "bus_type", d.bus_type);
  opt_text(w, "media_type", d.media_type);
  w.key("capacity_bytes");
  if (d.size)
    w.uint(*d.size);
  else
    w.null();
  opt_bool(w, "removable", d.removable);
  opt_bool(w, "trim_supported", d.trim_supported);
  w.key("partitions");
  w.begin_array();
  for (const auto& p : d.partitions) {
    w.begin_object();
    w.member("index", uint64_t{p.index});
    w.member("scheme", p.scheme);
    w.member("offset", p.offset);
    w.member("length", p.length);
    w.member("type_id", p.type_id);
    opt_text(w, "name", p.name);
    w.member("bootable", p.bootable);
    w.end_object();
  }
  w.end_array();
  w.end_object();
}

}  // namespace

// Writes exactly one JSON value, so it can stand alone or follow a key, as in the detailed report.
// Reason and action keys are left to that report.
void write_device_health_report(json::Writer& w, const DeviceHealthReport& r) {
  w.begin_object();
  w.key("device");
  write_device_summary(w, r.device);
  w.member("overall", health_status_name(r.overall));
  w.key("indicators");
  w.begin_array();
  for (const auto& e : r.indicators) {
    w.begin_object();
    w.member("key", e.key);
    opt_text(w, "value", e.value);
    w.key("raw");
    // An entry can have a text value and no number, as the system's own status does; raw is then
    // null.
    if (e.raw)
      w.uint(*e.raw);
    else
      w.null();
    w.member("status", health_status_name(e.status));
    w.member("supported", e.supported);
    w.member("applicable", e.applicable);
    w.end_object();
  }
  w.end_array();
  w.key("recommendations");
  w.begin_array();
  for (const auto& t : r.recommendations) w.string(t);
  w.end_array();
  w.member("checked_at", r.checked_at);
  w.end_object();
}

void write_detailed_health_report(json::Writer& w, const DetailedHealthReport& d) {
  w.begin_object();
  w.key("report");
  write_device_health_report(w, d.report);
  w.key("explanations");
  w.begin_array();
  // Runs over the same list as the report's indicators, so both arrays have the same order and
  // length and can be matched by position or by key.
  for (const auto& e : d.report.indicators) {
    w.begin_object();
    w.member("key", e.key);
    w.member("status", health_status_name(e.status));
    w.member("reason_key", e.reason_key);
    w.member("action_key", e.action_key);
    w.member("informational", e.informational);
    w.member("applicable", e.applicable);
    w.end_object();
  }
  w.end_array();
  w.member("overall_reason_key", d.overall_reason_key);
  w.member("overall_action_key", d.overall_action_key);
  w.key("attributes");
  w.begin_array();
  for (const auto& a : d.attributes) write_smart_attribute(w, a);
  w.end_array();
  w.key("sources");
  w.begin_array();
  for (const auto& s : d.sources) w.string(s);
  w.end_array();
  w.end_object();
}

}  // namespace vl::diagnostics
