/*
 * Turns raw drive pages into one common set of disk readings. read_ata_smart opens a device and
 * read_device_health collects its descriptor, then the NVMe health log or the ATA device
 * statistics, and on request the SMART attributes of a disk not known to be NVMe. The parsers take
 * plain byte spans and check the length before reading at fixed offsets. merge_readings joins the
 * sources, and since a later one overrides an earlier one, the order of calls sets the priority.
 * merge_device_data then folds the result into a disk record, filling identity fields only where
 * they are still empty.
 */
#include "diagnostics/health.h"

#include <algorithm>
#include <set>

#include "domain/bytes.h"

namespace vl::diagnostics {

namespace {

DomainError invalid(std::string message) { return DomainError(ErrorKind::InvalidData, std::move(message)); }
// Used for parser failures, whose notes carry the error kind; notes on failed device reads carry
// the message alone.
std::string render(const DomainError& e) { return std::string(error_kind_name(e.kind)) + ": " + e.message; }

// Six bytes, lowest first: 10 27 00 00 00 00 gives 10000. The caller must make sure that at + 6
// stays inside the span.
uint64_t raw48(std::span<const uint8_t> d, size_t at) {
  uint64_t v = 0;
  for (size_t i = 0; i < 6; ++i) v |= uint64_t{d[at + i]} << (8 * i);
  return v;
}

// A 128-bit little-endian counter, or the largest u64 when it does not fit.
uint64_t counter128(std::span<const uint8_t> d, size_t at) {
  return le64(d, at + 8) != 0 ? UINT64_MAX : le64(d, at);
}

// Normalised values fall as a drive gets worse, so reaching the threshold counts as failing: with
// threshold 10, value 10 fails and 11 does not. Thresholds and values of 0, 254 and 255 are taken
// as no usable figure and never fail.
bool failing(std::optional<uint8_t> threshold, uint8_t value) {
  return threshold && *threshold >= 1 && *threshold <= 253 && value >= 1 && value <= 253 && *threshold >= value;
}

}  // namespace

// Some ids share a key, such as 171 and 181, and unlisted ids all get the vendor-specific one, so
// a key does not identify an attribute; use the id for that.
std::string_view smart_attribute_name_key(uint8_t id) {
  switch (id) {
    case 1: return "ata.attr.read_error_rate";
    case 3: return "ata.attr.spin_up_time";
    case 4: return "ata.attr.start_stop_count";
    case 5: return "ata.attr.reallocated_sectors";
    case 7: return "ata.attr.seek_error_rate";
    case 9: return "ata.attr.power_on_hours";
    case 10: return "ata.attr.spin_retry_count";
    case 12: return "ata.attr.power_cycles";
    case 170: case 232: return "ata.attr.available_reserved_space";
    case 171: case 181: return "ata.attr.program_fail_count";
    case 172: case 182: return "ata.attr.erase_fail_count";
    case 173: return "ata.attr.wear_leveling";
    case 174: return "ata.attr.unexpected_power_loss";
    case 177: return "ata.attr.wear_leveling_count";
    case 179: return "ata.attr.used_reserved_blocks";
    case 183: return "ata.attr.runtime_bad_block";
    case 184: return "ata.attr.end_to_end_error";
    case 187: return "ata.attr.reported_uncorrectable";
    case 188: return "ata.attr.command_timeout";
    case 189: return "ata.attr.high_fly_writes";
    case 190: return "ata.attr.airflow_temperature";
    case 191: return "ata.attr.g_sense_error_rate";
    case 192: return "ata.attr.power_off_retract_count";
    case 193: return "ata.attr.load_cycle_count";
    case 194: return "ata.attr.temperature";
    case 195: return "ata.attr.hardware_ecc_recovered";
    case 196: return "ata.attr.reallocation_events";
    case 197: return "ata.attr.pending_sectors";
    case 198: return "ata.attr.offline_uncorrectable";
    case 199: return "ata.attr.udma_crc_errors";
    case 200: return "ata.attr.write_error_rate";
    case 202: return "ata.attr.percent_lifetime_remaining";
    case 231: return "ata.attr.ssd_life_left";
    case 233: return "ata.attr.media_wearout_indicator";
    case 235: return "ata.attr.power_loss_protection";
    case 241: return "ata.attr.total_lbas_written";
    case 242: return "ata.attr.total_lbas_read";
    default: return "ata.attr.vendor_specific";
  }
}

Result<SmartData> parse_smart_attributes(std::span<const uint8_t> page) {
  if (page.size() < kHealthPage) return std::unexpected(invalid("smart data: need 512 bytes"));
  SmartData out;
  out.revision = le16(page, 0);
  // Id 0 marks an unused entry. When an id is repeated, the first entry wins.
  std::set<uint8_t> seen;
  for (size_t i = 0; i < kSmartEntries; ++i) {
    // Entries are 12 bytes long and start after the 2-byte revision, so entry 1 begins at byte 14.
    // Inside an entry come the id, two flag bytes, the current and worst values, and six raw
    // bytes.
    const size_t e = 2 + 12 * i;
    const uint8_t id = page[e];
    if (id == 0 || !seen.insert(id).second) continue;
    out.attributes.push_back({id, le16(page, e + 1), page[e + 3], page[e + 4], raw48(page, e + 5)});
  }
  if (out.attributes.empty()) return std::unexpected(invalid("smart data: no attributes"));
  // The bytes of a sound page add up to 0 modulo 256. A mismatch is only recorded in checksum_ok
  // and the attributes are still returned; the caller decides what to do.
  uint8_t sum = 0;
  for (size_t i = 0; i < kHealthPage; ++i) sum = static_cast<uint8_t>(sum + page[i]);
  out.checksum_ok = sum == 0;
  return out;
}

// Uses the same 12-byte entries as the attribute page, with the threshold right after the id.
// Unlike there, a page without entries is a valid, empty result.
Result<std::vector<std::pair<uint8_t, uint8_t>>> parse_smart_thresholds(std::span<const uint8_t> page) {
  if (page.size() < kHealthPage) return std::unexpected(invalid("smart thresholds: need 512 bytes"));
  std::vector<std::pair<uint8_t, uint8_t>> out;
  std::set<uint8_t> seen;
  for (size_t i = 0; i < kSmartEntries; ++i) {
    const size_t e = 2 + 12 * i;
    if (page[e] == 0 || !seen.insert(page[e]).second) continue;
    out.emplace_back(page[e], page[e + 1]);
  }
  return out;
}

std::vector<SmartAttribute> name_smart_attributes(const std::vector<RawSmartAttribute>& attributes,
                                                  const std::optional<std::vector<std::pair<uint8_t, uint8_t>>>& thresholds) {
  std::vector<SmartAttribute> out;
  for (const auto& a : attributes) {
    SmartAttribute s;
    s.id = a.id;
    s.name_key = std::string(smart_attribute_name_key(a.id));
    s.flags = a.flags;
    // Bit 0 of the flags marks an attribute whose failure predicts the loss of the drive, rather
    // than plain ageing.
    s.prefail = (a.flags & 1) != 0;
    s.current = a.current;
    s.worst = a.worst;
    s.raw = a.raw;
    if (thresholds)
      for (const auto& [id, t] : *thresholds)
        if (id == a.id) {
          s.threshold = t;
          break;
        }
    // Both flags stay false without a threshold. With threshold 36, current 40 and worst 30, the
    // attribute is not failing now but has failed in the past.
    s.failing_now = failing(s.threshold, s.current);
    s.failed_in_past = failing(s.threshold, s.worst);
    out.push_back(std::move(s));
  }
  return out;
}

DiskReadings smart_attributes_to_readings(const std::vector<SmartAttribute>& attributes) {
  DiskReadings r;
  r.sources = {"ata.smart"};
  r.attributes = attributes;
  auto find = [&](uint8_t id) -> const SmartAttribute* {
    for (const auto& a : attributes)
      if (a.id == id) return &a;
    return nullptr;
  };
  // Keeps the low 32 of the 48 raw bits, since some drives pack other figures into the upper
  // bytes: 0x000100001234 gives 0x1234, or 4660. A missing attribute leaves the reading unset.
  auto low32 = [&](uint8_t id, std::optional<uint64_t>& into) {
    if (const auto* a = find(id)) into = a->raw & 0xFFFFFFFFu;
  };
  low32(5, r.reallocated_sectors);
  low32(9, r.power_on_hours);
  low32(12, r.power_cycles);
  low32(187, r.reported_uncorrectable);
  // Narrower than the others because the raw value can hold several 16-bit counts: 0x000100010002
  // gives 2.
  if (const auto* a = find(188)) r.command_timeouts = a->raw & 0xFFFFu;
  low32(196, r.reallocation_events);
  low32(197, r.pending_sectors);
  low32(198, r.offline_uncorrectable);
  low32(199, r.crc_errors);
  // Attribute 190 is used only when 194 is absent; a 194 with an implausible value does not fall
  // back to it. Only the low byte is the temperature, as the higher ones may hold the minimum and
  // maximum.
  const SmartAttribute* temp = find(194);
  if (!temp) temp = find(190);
  if (temp && (temp->raw & 0xFF) >= 1 && (temp->raw & 0xFF) <= 125) r.temperature_c = temp->raw & 0xFF;
  if (find(174))
    low32(174, r.unsafe_shutdowns);
  else
    low32(192, r.unsafe_shutdowns);
  // The order of ids is the order of preference. The normalised value is read as percent of life
  // left, so 97 gives a wear of 3; a value outside 1 to 100 passes the choice to the next id.
  for (uint8_t id : {uint8_t{231}, uint8_t{233}, uint8_t{202}, uint8_t{177}})
    if (const auto* a = find(id); a && a->current >= 1 && a->current <= 100) {
      r.wear_percent = 100u - a->current;
      break;
    }
  if (const auto* a = find(241)) r.data_written_bytes = a->raw * 512;  // 48 bits × 512 fits 64 bits
  if (const auto* a = find(242)) r.data_read_bytes = a->raw * 512;
  return r;
}

Result<DiskReadings> nvme_health_to_readings(std::span<const uint8_t> p) {
  if (p.size() < kHealthPage) return std::unexpected(invalid("nvme health log: need 512 bytes"));
  DiskReadings r;
  r.critical_warning = p[0];
  const uint16_t kelvin = le16(p, 1);
  // The log gives kelvin, so 310 becomes 37. The range admits 1 to 149 degrees Celsius, which also
  // keeps the unsigned subtraction from wrapping.
  if (kelvin >= 274 && kelvin <= 422) r.temperature_c = kelvin - 273u;
  // A spare above 100 percent is not believable, so its threshold is left unset along with it.
  if (p[3] <= 100) {
    r.available_spare = p[3];
    if (p[4] >= 1 && p[4] <= 100) r.available_spare_threshold = p[4];
  }
  // The drive's own estimate of life used may pass 100, so it is stored without a cap.
  r.wear_percent = p[5];
  // One data unit is 1000 blocks of 512 bytes, so 3 units give 1536000 bytes. Totals too large for
  // 64 bits end at the largest value instead of wrapping.
  auto units = [&](size_t at) -> uint64_t {
    if (le64(p, at + 8) != 0) return UINT64_MAX;
    return sat_mul(le64(p, at), 512000);
  };
  r.data_read_bytes = units(32);
  r.data_written_bytes = units(48);
  r.power_cycles = counter128(p, 112);
  r.power_on_hours = counter128(p, 128);
  r.unsafe_shutdowns = counter128(p, 144);
  r.media_errors = counter128(p, 160);
  r.error_log_entries = counter128(p, 176);
  r.sources = {"nvme.health_log"};
  return r;
}

Result<std::vector<uint8_t>> parse_devstats_page_list(std::span<const uint8_t> page) {
  if (page.size() < kHealthPage) return std::unexpected(invalid("device statistics: need 512 bytes"));
  const uint8_t count = page[8];
  if (count == 0) return std::unexpected(invalid("device statistics: bad page list"));
  std::vector<uint8_t> out;
  // Byte 8 is the number of entries and the page numbers follow from byte 9. Page 0 is this list
  // itself and is left out: a count of 3 with 0, 1, 5 gives 1 and 5.
  for (size_t i = 0; i < count && 9 + i < kHealthPage; ++i)
    if (page[9 + i] != 0) out.push_back(page[9 + i]);
  return out;
}

Status apply_devstats_page(std::span<const uint8_t> page, DiskReadings& r) {
  if (page.size() < kHealthPage) return std::unexpected(invalid("device statistics: need 512 bytes"));
  // The low 16 bits are the revision and bits 16 to 23 the page number, so the page itself, not
  // the caller's request, decides how it is decoded.
  const uint64_t header = le64(page, 0);
  if ((header & 0xFFFF) == 0) return std::unexpected(invalid("device statistics: revision 0"));
  const auto number = static_cast<uint8_t>((header >> 16) & 0xFF);
  // The top byte of each statistic holds flags. Bit 63 says it is supported and bit 62 that its
  // value is valid; unless both are set it is treated as absent.
  auto stat = [&](size_t at) -> std::optional<uint64_t> {
    const uint64_t v = le64(page, at);
    if ((v >> 62) != 3) return std::nullopt;
    return v;
  };
  // Fills only empty fields, so a value already in r wins. The mask strips the flag byte before
  // scaling, and 48 bits times 512 still fits in 64.
  auto put = [&](std::optional<uint64_t>& into, size_t at, uint64_t mask, uint64_t scale = 1) {
    if (into) return;
    if (auto v = stat(at)) into = (*v & mask) * scale;
  };
  auto temp = [&](std::optional<uint64_t>& into, size_t at) {
    if (into) return;
    if (auto v = stat(at)) {
      // Temperatures are signed bytes: 0xE2 is -30 and is dropped, because the readings are
      // unsigned and only 1 to 125 is accepted.
      const auto t = static_cast<int8_t>(*v & 0xFF);
      if (t >= 1 && t <= 125) into = static_cast<uint64_t>(t);
    }
  };
  constexpr uint64_t k32 = 0xFFFFFFFFu, k48 = 0xFFFFFFFFFFFFull;
  switch (number) {
    case 1:
      put(r.power_cycles, 8, k32);
      put(r.power_on_hours, 16, k32);
      put(r.data_written_bytes, 24, k48, 512);
      put(r.data_read_bytes, 40, k48, 512);
      break;
    case 3:
      put(r.reallocated_sectors, 32, k32);
      put(r.pending_sectors, 56, k32);
      break;
    case 4: put(r.reported_uncorrectable, 8, k32); break;
    case 5:
      temp(r.temperature_c, 8);
      temp(r.temperature_max_c, 88);
      break;
    case 6: put(r.crc_errors, 24, k32); break;
    case 7: put(r.wear_percent, 8, 0xFF); break;
    default: break;
  }
  return {};
}

// Values set in s replace those in t, and unset ones leave t alone. Pass the source that should
// win last.
void merge_readings(DiskReadings& t, const DiskReadings& s) {
  // Each numeric reading must be in this table; a new field that is not added here would be lost
  // without notice at every merge.
  std::optional<uint64_t> DiskReadings::*fields[] = {
      &DiskReadings::temperature_c,          &DiskReadings::temperature_max_c,       &DiskReadings::power_on_hours,
      &DiskReadings::wear_percent,           &DiskReadings::read_errors_uncorrected, &DiskReadings::read_errors_total,
      &DiskReadings::write_errors_uncorrected, &DiskReadings::reallocated_sectors,   &DiskReadings::pending_sectors,
      &DiskReadings::media_errors,           &DiskReadings::unsafe_shutdowns,        &DiskReadings::available_spare,
      &DiskReadings::critical_warning,       &DiskReadings::available_spare_threshold, &DiskReadings::power_cycles,
      &DiskReadings::reported_uncorrectable, &DiskReadings::command_timeouts,        &DiskReadings::reallocation_events,
      &DiskReadings::offline_uncorrectable,  &DiskReadings::crc_errors,              &DiskReadings::error_log_entries,
      &DiskReadings::data_read_bytes,        &DiskReadings::data_written_bytes};
  for (auto f : fields)
    if (s.*f) t.*f = s.*f;
  if (s.health_status) t.health_status = s.health_status;
  if (s.predict_failure) t.predict_failure = s.predict_failure;
  // The attribute list is replaced as a whole, not combined by id.
  if (!s.attributes.empty()) t.attributes = s.attributes;
  for (const auto& name : s.sources)
    if (std::find(t.sources.begin(), t.sources.end(), name) == t.sources.end()) t.sources.push_back(name);
}

namespace {

// Returns true once readings have been merged; on false, data.readings is unchanged. A log that
// cannot be read leaves a note instead of ending the whole query.
bool read_device_logs(const platform::HealthDevice& dev, bool is_nvme, DeviceData& data) {
  if (is_nvme) {
    auto page = dev.nvme_log_page(0x02);
    if (!page) {
      data.notes.push_back("nvme.health_log: " + page.error().message);
      return false;
    }
    auto readings = nvme_health_to_readings(*page);
    if (!readings) {
      data.notes.push_back("nvme.health_log: " + render(readings.error()));
      return false;
    }
    merge_readings(data.readings, *readings);
    return true;
  }
  // Page 0 of log 04h names the statistics pages the drive has, so that only those are requested
  // below.
  auto list_page = dev.ata_log_page(0x04, 0);
  if (!list_page) {
    data.notes.push_back("ata.devstats: " + list_page.error().message);
    return false;
  }
  auto list = parse_devstats_page_list(*list_page);
  if (!list) {
    data.notes.push_back("ata.devstats: " + render(list.error()));
    return false;
  }
  // Pages are gathered in an empty set because apply_devstats_page does not overwrite; merging it
  // afterwards lets these values replace older ones.
  DiskReadings fresh;
  bool applied = false;
  for (uint8_t number : {uint8_t{1}, uint8_t{3}, uint8_t{4}, uint8_t{5}, uint8_t{6}, uint8_t{7}}) {
    if (std::find(list->begin(), list->end(), number) == list->end()) continue;
    auto page = dev.ata_log_page(0x04, number);
    // One unreadable page costs only its own readings; the rest are still tried.
    if (!page) {
      data.notes.push_back("ata.devstats page " + std::to_string(number) + ": " + page.error().message);
      continue;
    }
    if (apply_devstats_page(*page, fresh)) applied = true;
  }
  if (!applied) return false;
  fresh.sources = {"ata.devstats"};
  merge_readings(data.readings, fresh);
  return true;
}

}  // namespace

DeviceData read_device_health(const platform::HealthDevice& dev, bool advanced) {
  DeviceData data;
  if (auto d = dev.descriptor()) {
    StorageDescriptorInfo info;
    info.vendor = d->vendor;
    info.product = d->product;
    info.revision = d->revision;
    info.serial = d->serial;
    // A serial made up only of '0' and '?' is a filler and is dropped. An empty one goes too,
    // since all_of is true for an empty range.
    if (info.serial && std::all_of(info.serial->begin(), info.serial->end(), [](char c) { return c == '0' || c == '?'; }))
      info.serial.reset();
    info.bus_type = d->bus_type;
    info.removable = d->removable;
    data.descriptor = info;
  } else {
    data.notes.push_back("storage.device: " + d.error().message);
  }
  data.incurs_seek_penalty = dev.incurs_seek_penalty();
  data.trim_enabled = dev.trim_enabled();
  // Without a descriptor the bus is unknown and the ATA path is tried.
  const bool is_nvme = data.descriptor && data.descriptor->bus_type == platform::kBusNvme;
  // Runs before the SMART step, so where both sources give a reading the SMART value wins.
  read_device_logs(dev, is_nvme, data);

  if (advanced && !is_nvme) {
    auto page = dev.smart_page(false);
    if (!page) {
      data.notes.push_back("ata.smart: " + page.error().message);
      return data;
    }
    std::optional<std::vector<std::pair<uint8_t, uint8_t>>> thresholds;
    // Thresholds are optional: if they cannot be read or parsed, the attributes are still
    // reported, with no threshold and no failing flags.
    if (auto tp = dev.smart_page(true))
      if (auto parsed = parse_smart_thresholds(*tp)) thresholds = std::move(*parsed);
    auto smart = parse_smart_attributes(*page);
    if (!smart) {
      data.notes.push_back("ata.smart: " + render(smart.error()));
      return data;
    }
    if (!smart->checksum_ok) data.notes.emplace_back("ata.smart: checksum mismatch (kept)");
    merge_readings(data.readings, smart_attributes_to_readings(name_smart_attributes(smart->attributes, thresholds)));
  }
  return data;
}

// A failed open still returns a DeviceData, empty but for a note, so callers must look at the
// notes to tell it from a silent drive.
DeviceData read_ata_smart(const std::string& dev_path, bool advanced) {
  auto dev = platform::open_health_device(dev_path);
  if (!dev) {
    DeviceData data;
    data.notes.push_back("open(query): " + dev.error().message);
    return data;
  }
  return read_device_health(**dev, advanced);
}

// Unlike mask_serial, this trims only ASCII white space at the ends, counts inner spaces and hides
// the length of short serials: "  WX12345 " gives "****2345", while "123" gives "****".
std::string mask_overview_serial(std::string_view serial) {
  size_t b = 0, e = serial.size();
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (b < e && ws(serial[b])) ++b;
  while (e > b && ws(serial[e - 1])) --e;
  const std::string_view t = serial.substr(b, e - b);
  // Characters are counted as UTF-8 scalar values: continuation bytes do not start one.
  std::vector<size_t> starts;
  for (size_t i = 0; i < t.size(); ++i)
    if ((static_cast<uint8_t>(t[i]) & 0xC0) != 0x80) starts.push_back(i);
  if (starts.size() < 5) return "****";
  // Cutting at a recorded character start keeps a multi-byte character whole.
  return "****" + std::string(t.substr(starts[starts.size() - 4]));
}

std::optional<std::string> bus_type_name(uint32_t number) {
  static constexpr std::string_view kNames[] = {"SCSI", "ATAPI", "ATA", "1394", "SSA", "Fibre Channel", "USB",
                                                "RAID", "iSCSI", "SAS", "SATA", "SD", "MMC", "Virtual",
                                                "File Backed Virtual", "Storage Spaces", "NVMe", "SCM", "UFS", "NVMe-oF"};
  // 0 means no bus was given and yields nothing, while numbers above the table yield "Unknown".
  // The table starts at 1, so 17 reads index 16, "NVMe".
  if (number == 0) return std::nullopt;
  if (number > 20) return "Unknown";
  return std::string(kNames[number - 1]);
}

void merge_device_data(PhysicalDiskInfo& disk, const DeviceData& data) {
  if (const auto& d = data.descriptor) {
    if (!disk.model) {
      // The vendor is put in front unless the product already starts with it: "ACME" with "X1"
      // gives "ACME X1", and "ACME X1" stays as it is.
      if (d->vendor && d->product)
        disk.model = d->product->starts_with(*d->vendor) ? *d->product : *d->vendor + " " + *d->product;
      else if (d->vendor || d->product)
        disk.model = d->vendor ? d->vendor : d->product;
    }
    if (!disk.serial_masked && d->serial) disk.serial_masked = mask_overview_serial(*d->serial);
    if (!disk.bus_type) disk.bus_type = bus_type_name(d->bus_type);
    // Disks on USB, SD and MMC count as removable even when the descriptor says otherwise.
    if (!disk.removable)
      disk.removable = d->removable || d->bus_type == platform::kBusUsb || d->bus_type == platform::kBusSd ||
                       d->bus_type == platform::kBusMmc;
  }
  std::string media_lower;
  if (disk.media_type)
    for (char c : *disk.media_type) media_lower.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c));
  // Placeholder values are treated like a missing media type and may be replaced; a real type from
  // an earlier source is kept.
  const bool open_media = !disk.media_type || media_lower.empty() || media_lower == "0" || media_lower == "unknown" ||
                          media_lower == "unspecified";
  if (open_media && data.incurs_seek_penalty) {
    // A seek penalty means a spinning disk on any bus. Its absence means SSD except on SD, USB and
    // MMC, where the media type is left as it was.
    std::string bus;
    if (disk.bus_type)
      for (char c : *disk.bus_type) bus.push_back(static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c));
    if (*data.incurs_seek_penalty)
      disk.media_type = "HDD";
    else if (bus != "SD" && bus != "USB" && bus != "MMC")
      disk.media_type = "SSD";
  }
  // Here the new answer replaces an older one, unlike the identity fields above.
  if (data.trim_enabled) disk.trim_supported = data.trim_enabled;
  merge_readings(disk.readings, data.readings);
}

void write_smart_attribute(json::Writer& w, const SmartAttribute& a) {
  w.begin_object();
  w.member("id", uint64_t{a.id});
  w.member("name_key", a.name_key);
  w.member("flags", uint64_t{a.flags});
  w.member("prefail", a.prefail);
  w.member("current", uint64_t{a.current});
  w.member("worst", uint64_t{a.worst});
  // Parsed raw values stay below 2^48, so JSON readers that hold numbers as doubles keep them
  // exact.
  w.member("raw", a.raw);
  w.key("threshold");
  if (a.threshold)
    w.uint(*a.threshold);
  else
    w.null();
  w.member("failing_now", a.failing_now);
  w.member("failed_in_past", a.failed_in_past);
  w.end_object();
}

}  // namespace vl::diagnostics
