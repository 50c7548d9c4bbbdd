/*
 * Builds raw NVMe and ATA health pages byte by byte, serves them through a fake device and checks
 * the readings, indicators and report made from them. The usual path is read_device_health on the
 * fake, merge_device_data into a disk, then build_detailed_health or evaluate_health_indicators on
 * the disk's readings. The page builders hold the layouts that the parsers must agree with, so an
 * offset changed on one side shows up here. Later tests skip the device and set single readings to
 * probe the bounds between Ok, Caution and Danger. The last two look at real disks of the machine
 * and a loop device, where just general rules can be checked.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <unistd.h>

#include "diagnostics/health_eval.h"
#include "platform/fake/fake_health_device.h"
#include "storage/partition_fixture.h"

namespace vl::diagnostics {
namespace {

using platform::fake::FakeHealthDevice;
using Page = std::vector<uint8_t>;

// Writes the low byte first: 313 is 0x0139 and is stored as 39 01.
void put16(Page& p, size_t at, uint64_t v) {
  for (size_t i = 0; i < 2; ++i) p[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
// Same byte order over eight bytes. The caller makes sure that at + 8 stays within the page.
void put64(Page& p, size_t at, uint64_t v) {
  for (size_t i = 0; i < 8; ++i) p[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// The NVMe SMART / Health Information log page (log identifier 02h).
struct NvmeLog {
  // The defaults describe a healthy drive, and 313 K is 40 °C. Tests name just the field they
  // change, so the others cannot cause the result.
  uint8_t critical_warning = 0;
  uint16_t kelvin = 313;
  uint8_t spare = 100, spare_threshold = 10, used = 5;
  uint64_t units_read = 1000, units_written = 2000, power_cycles = 50, hours = 1200, unsafe = 3, media_errors = 0;
  Page page() const {
    // The page starts out zeroed. The counters from byte 32 on are 16 bytes wide in the log; put64
    // fills the lower half and the upper half stays zero.
    Page p(512);
    p[0] = critical_warning;
    put16(p, 1, kelvin);
    p[3] = spare;
    p[4] = spare_threshold;
    p[5] = used;
    put64(p, 32, units_read);
    put64(p, 48, units_written);
    put64(p, 112, power_cycles);
    put64(p, 128, hours);
    put64(p, 144, unsafe);
    put64(p, 160, media_errors);
    return p;
  }
};

// One attribute for both ATA pages: smart_data writes all but the threshold, and smart_thresholds
// writes the id and the threshold.
struct Attr {
  uint8_t id;
  uint16_t flags;
  uint8_t current, worst;
  uint64_t raw;
  uint8_t threshold;
};

// SMART READ DATA: thirty 12-byte entries from offset 2, checksum in the last byte.
Page smart_data(const std::vector<Attr>& attrs, bool good_checksum = true) {
  Page p(512);
  put16(p, 0, 0x10);
  for (size_t i = 0; i < attrs.size(); ++i) {
    // Entry 0 starts at byte 2 and entry 1 at byte 14. At most 30 attributes fit the table.
    const size_t e = 2 + 12 * i;
    p[e] = attrs[i].id;
    put16(p, e + 1, attrs[i].flags);
    p[e + 3] = attrs[i].current;
    p[e + 4] = attrs[i].worst;
    // The raw value has six bytes, low byte first, so bits above 47 of raw are not stored.
    for (size_t k = 0; k < 6; ++k) p[e + 5 + k] = static_cast<uint8_t>(attrs[i].raw >> (8 * k));
  }
  uint8_t sum = 0;
  for (size_t i = 0; i < 511; ++i) sum = static_cast<uint8_t>(sum + p[i]);
  // The last byte brings the sum of all 512 bytes to 0 modulo 256. If the first 511 add up to
  // 0x30, it is 0xD0; the bad form stores 0xD1 and the total is 1.
  p[511] = static_cast<uint8_t>(-sum + (good_checksum ? 0 : 1));
  return p;
}

// Uses the same 12-byte steps as smart_data, so the two pages list the ids in the same order. No
// checksum is written, and the ATA test below expects no note about that.
Page smart_thresholds(const std::vector<Attr>& attrs) {
  Page p(512);
  for (size_t i = 0; i < attrs.size(); ++i) {
    p[2 + 12 * i] = attrs[i].id;
    p[3 + 12 * i] = attrs[i].threshold;
  }
  return p;
}

// A Device Statistics page: header (revision 1, page number) and flagged statistics.
Page devstats(uint8_t number, std::vector<std::pair<size_t, uint64_t>> stats) {
  Page p(512);
  // The page number lies in bits 16 to 23, so page 3 gives 0x30001.
  put64(p, 0, 1 | (uint64_t{number} << 16));
  // Bits 63 and 62 mark a statistic as supported and valid. The value shares the same eight bytes,
  // so it must stay clear of the top flag byte.
  for (auto [at, v] : stats) put64(p, at, v | (uint64_t{3} << 62));
  return p;
}

// Page 0 of the statistics log, which tells the reader what pages to ask for. For {1, 3, 5, 7}
// byte 8 holds the count 4 and bytes 9 to 12 hold the numbers.
Page devstats_list(std::vector<uint8_t> pages) {
  Page p(512);
  put64(p, 0, 1);
  p[8] = static_cast<uint8_t>(pages.size());
  for (size_t i = 0; i < pages.size(); ++i) p[9 + i] = pages[i];
  return p;
}

// The result points into the list, so the list must outlive it. Calls on a temporary list are fine
// as long as the entry is used or copied within the same expression. A missing key gives null.
const IndicatorEntry* find(const std::vector<IndicatorEntry>& list, std::string_view key) {
  for (const auto& e : list)
    if (e.key == key) return &e;
  return nullptr;
}

// Takes the same merge step as the program's own types do, so descriptor fields such as model and
// masked serial are checked after the merge and not in their raw form.
PhysicalDiskInfo disk_from(const DeviceData& data) {
  PhysicalDiskInfo d;
  d.device_id = "sdx";
  merge_device_data(d, data);
  return d;
}

// A solid-state drive without seek penalty that answers log page 2 from the given log. The other
// log pages are left unset.
FakeHealthDevice nvme_device(const NvmeLog& log) {
  FakeHealthDevice dev;
  dev.descriptor_answer = platform::DiskDescriptor{{}, "Samsung SSD 980 PRO 2TB", "5B2QGXA7", "S6B0NL0T123456X", platform::kBusNvme, false};
  dev.seek_penalty = false;
  dev.trim = true;
  dev.nvme_logs[2] = log.page();
  return dev;
}

TEST(DeviceHealth, HealthyNvmeDrive) {
  auto dev = nvme_device({});
  auto data = read_device_health(dev, true);
  EXPECT_TRUE(data.notes.empty());
  // The log counts in kelvin: 313 - 273 = 40.
  EXPECT_EQ(data.readings.temperature_c, 40u);
  // One data unit stands for 1000 blocks of 512 bytes, so 1000 units are 512,000,000 bytes.
  EXPECT_EQ(data.readings.data_read_bytes, 512000000u);
  EXPECT_EQ(data.readings.sources, std::vector<std::string>{"nvme.health_log"});
  EXPECT_EQ(dev.asked, std::vector<std::string>{"nvme log 2"});  // no SMART command for NVMe
  auto disk = disk_from(data);
  EXPECT_EQ(disk.serial_masked, "****456X");
  EXPECT_EQ(disk.bus_type, "NVMe");
  EXPECT_EQ(disk.media_type, "SSD");
  // The 7 is the time of the check, passed in so that the result does not depend on the clock. The
  // empty readings stand for "no earlier reading to compare with".
  auto d = build_detailed_health(disk, disk.readings, {}, 7, std::nullopt);
  EXPECT_EQ(d.report.overall, HealthStatus::Ok);
  EXPECT_EQ(d.overall_reason_key, "explain.overall.ok");
  EXPECT_EQ(d.overall_action_key, "action.keep_backups");
  EXPECT_EQ(d.report.recommendations, (std::vector<std::string>{"advice.ok_but_backup", "advice.ssd_trim_limits"}));
  const auto* pf = find(d.report.indicators, "smart.predict_failure");
  ASSERT_NE(pf, nullptr);
  // For NVMe this entry is derived from the critical warning byte, so it is shown but marked as no
  // evidence of its own.
  EXPECT_TRUE(pf->informational);
  EXPECT_EQ(pf->status, HealthStatus::Ok);
  const auto* pending = find(d.report.indicators, "smart.pending_sectors");
  EXPECT_FALSE(pending->applicable);
  EXPECT_EQ(pending->reason_key, "explain.not_applicable.nvme");
  // The degree sign literal ends before the C, because C is a hex digit and would otherwise be
  // read as part of the escape.
  EXPECT_EQ(find(d.report.indicators, "smart.temperature")->value, "40 \xC2\xB0" "C");
}

TEST(DeviceHealth, NvmeReadingsEdgeValues) {
  // An empty optional means that the reading must be absent, not zero. Temperatures of 0 °C (273
  // K) and 150 °C (423 K) are dropped as implausible, while 300 K gives 27. A spare of 255 drops
  // the spare and its threshold together. Wear of 120 is kept and not cut to 100, since a drive
  // may outlive its rating.
  struct Case {
    NvmeLog log;
    std::optional<uint64_t> temp, spare, threshold, wear;
  } cases[] = {
      {{.kelvin = 273}, std::nullopt, 100, 10, 5},
      {{.kelvin = 300}, 27, 100, 10, 5},
      {{.kelvin = 423}, std::nullopt, 100, 10, 5},
      {{.spare = 255}, 40, std::nullopt, std::nullopt, 5},
      {{.used = 120}, 40, 100, 10, 120},
  };
  for (const auto& c : cases) {
    auto r = nvme_health_to_readings(c.log.page());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->temperature_c, c.temp);
    EXPECT_EQ(r->available_spare, c.spare);
    EXPECT_EQ(r->available_spare_threshold, c.threshold);
    EXPECT_EQ(r->wear_percent, c.wear);
  }
  Page big = NvmeLog{}.page();
  // Byte 136 is the lowest byte of the upper half, so the counter exceeds 64 bits. The reading
  // must stop at the maximum; keeping the lower half would report a harmless 1200 hours.
  big[128 + 8] = 1;  // the upper half of the power-on hours counter
  EXPECT_EQ(nvme_health_to_readings(big)->power_on_hours, UINT64_MAX);
  // A page shorter than the log is refused as a whole, with no partial readings.
  EXPECT_FALSE(nvme_health_to_readings(Page(100)));
}

TEST(DeviceHealth, WornAndFailingNvmeDrives) {
  // Each row departs from the healthy log in one field, so the overall reason must come from that
  // field. For example 273 + 71 K is 71 °C, above the critical bound of 70, and a spare of 5 lies
  // below the drive's own threshold of 10.
  struct Case {
    NvmeLog log;
    HealthStatus overall;
    std::string reason;
  } cases[] = {
      {{.used = 85}, HealthStatus::Caution, "explain.wear_level.high"},
      {{.used = 100}, HealthStatus::Danger, "explain.wear_level.exhausted"},
      {{.critical_warning = 0x04}, HealthStatus::Danger, "explain.critical_warning.reliability"},
      {{.spare = 5}, HealthStatus::Danger, "explain.available_spare.below_threshold"},
      {{.kelvin = 273 + 71}, HealthStatus::Danger, "explain.temperature.critical"},
      {{.media_errors = 60}, HealthStatus::Danger, "explain.media_errors.many"},
  };
  for (auto& c : cases) {
    auto dev = nvme_device(c.log);
    auto data = read_device_health(dev, false);
    auto disk = disk_from(data);
    auto d = build_detailed_health(disk, disk.readings, {}, 0, std::nullopt);
    EXPECT_EQ(d.report.overall, c.overall) << c.reason;
    EXPECT_EQ(d.overall_reason_key, c.reason);
  }
}

TEST(DeviceHealth, AtaDriveWithAdvancedSmart) {
  // The raw value of 188 packs several counters. Its low 16 bits are the timeouts, so 0x10002 must
  // read as 2 and not 65538.
  const std::vector<Attr> attrs = {
      {5, 0x33, 100, 100, 0, 36},     {9, 0x32, 98, 98, 8000, 0},      {12, 0x32, 99, 99, 700, 0},
      {194, 0x22, 64, 50, 36, 0},     {197, 0x12, 100, 100, 3, 0},     {198, 0x10, 100, 100, 0, 0},
      {188, 0x32, 100, 100, 0x10002, 0}, {5, 0x33, 1, 1, 999, 36},  // a repeated id: the first wins
  };
  FakeHealthDevice dev;
  dev.descriptor_answer = platform::DiskDescriptor{"ATA", "ST3500320AS", "SD15", "0000", platform::kBusSata, false};
  dev.seek_penalty = true;
  dev.smart_data = smart_data(attrs);
  dev.smart_thresholds = smart_thresholds(attrs);
  auto data = read_device_health(dev, true);
  EXPECT_EQ(data.notes.size(), 1u);  // the device statistics log is missing
  // rfind with start position 0 is a prefix test, which leaves the error text after the prefix
  // open.
  EXPECT_EQ(data.notes[0].rfind("ata.devstats: ", 0), 0u);
  EXPECT_EQ(data.readings.reallocated_sectors, 0u);
  EXPECT_EQ(data.readings.pending_sectors, 3u);
  EXPECT_EQ(data.readings.temperature_c, 36u);
  EXPECT_EQ(data.readings.command_timeouts, 2u);
  // Eight entries go in and seven come out, as the second entry with id 5 is dropped. Its raw 999
  // must not replace the 0 read first.
  EXPECT_EQ(data.readings.attributes.size(), 7u);
  EXPECT_FALSE(data.descriptor->serial);  // only zeros
  for (const auto& q : dev.asked) EXPECT_TRUE(q.starts_with("ata log") || q.starts_with("smart")) << q;

  auto disk = disk_from(data);
  EXPECT_EQ(disk.model, "ATA ST3500320AS");
  EXPECT_EQ(disk.media_type, "HDD");
  // Three pending sectors are enough for Caution but below the 10 that mean Danger. The final true
  // says that advanced SMART was switched on.
  auto d = build_detailed_health(disk, disk.readings, {}, 0, true);
  EXPECT_EQ(d.report.overall, HealthStatus::Caution);
  EXPECT_EQ(d.overall_reason_key, "explain.pending_sectors.present");
  EXPECT_EQ(d.overall_action_key, "action.image_first");
  EXPECT_EQ(d.sources, std::vector<std::string>{"ata.smart"});
  const auto* thr = find(d.report.indicators, "smart.attribute_threshold");
  ASSERT_NE(thr, nullptr);
  EXPECT_EQ(thr->status, HealthStatus::Ok);
  EXPECT_EQ(find(d.report.indicators, "smart.critical_warning")->reason_key, "explain.not_applicable.ata");

  // A bad checksum is noted and the data kept.
  dev.smart_data = smart_data(attrs, false);
  auto kept = read_device_health(dev, true);
  // The mismatch is the last note because the missing statistics log is noted before it.
  EXPECT_EQ(kept.notes.back(), "ata.smart: checksum mismatch (kept)");
  EXPECT_EQ(kept.readings.pending_sectors, 3u);
}

TEST(DeviceHealth, AttributeThresholdCases) {
  // Runs the whole chain from raw page to indicator for one set of attributes. The entry is
  // returned by value, since the list it is found in ends with the return statement.
  auto eval = [](std::vector<Attr> attrs, bool with_thresholds) {
    auto raw = parse_smart_attributes(smart_data(attrs));
    std::optional<std::vector<std::pair<uint8_t, uint8_t>>> t;
    if (with_thresholds) t = *parse_smart_thresholds(smart_thresholds(attrs));
    DiskReadings r = smart_attributes_to_readings(name_smart_attributes(raw->attributes, t));
    return *find(evaluate_health_indicators(r, {}, BusClass::Ata, true), "smart.attribute_threshold");
  };
  auto none = eval({{1, 0x0F, 100, 100, 0, 6}}, false);
  EXPECT_FALSE(none.supported);
  EXPECT_EQ(none.reason_key, "explain.attribute_threshold.no_thresholds");
  // The value is a long dash, the display form for "nothing to show", although raw still carries a
  // 0.
  EXPECT_EQ(none.value, "\xE2\x80\x94");
  EXPECT_EQ(none.raw, 0u);
  // Bit 0 of the flags separates the two kinds: 0x33 has it set and warns of failure, 0x32 has it
  // clear and marks mere ageing. A current value equal to the threshold already counts as tripped.
  EXPECT_EQ(eval({{5, 0x33, 10, 10, 0, 10}}, true).status, HealthStatus::Danger);  // prefail at threshold
  EXPECT_EQ(eval({{5, 0x32, 10, 10, 0, 10}}, true).reason_key, "explain.attribute_threshold.oldage_tripped");
  // The current value of 100 is fine again, but the worst value of 5 lies below the threshold of
  // 10, so the trip happened earlier.
  EXPECT_EQ(eval({{5, 0x33, 100, 5, 0, 10}}, true).reason_key, "explain.attribute_threshold.failed_in_past");
  // Thresholds 0, 254 and 255 never trip, whatever the value.
  for (uint8_t t : {uint8_t{0}, uint8_t{254}, uint8_t{255}}) EXPECT_EQ(eval({{5, 0x33, 100, 100, 0, t}}, true).status, HealthStatus::Ok);
  // The same three numbers are special as current and worst values. Here 0 against a threshold of
  // 10 must stay Ok although it is lower.
  for (uint8_t t : {uint8_t{0}, uint8_t{254}, uint8_t{255}}) EXPECT_EQ(eval({{5, 0x33, t, t, 0, 10}}, true).status, HealthStatus::Ok);
  // 194 present with raw 0: no temperature, 190 is not consulted.
  auto raw = parse_smart_attributes(smart_data({{194, 0x22, 100, 100, 0, 0}, {190, 0x22, 60, 60, 40, 0}}));
  EXPECT_FALSE(smart_attributes_to_readings(name_smart_attributes(raw->attributes, {})).temperature_c);
  // Wear: 231 with current 0 is skipped, 233 with 97 gives 3 %.
  raw = parse_smart_attributes(smart_data({{231, 0x13, 0, 0, 0, 0}, {233, 0x32, 97, 97, 0, 0}}));
  // The attribute counts down from 100, so 97 left means 100 - 97 = 3 used. Taking the 0 of id 231
  // at its word would report a fully worn drive.
  EXPECT_EQ(smart_attributes_to_readings(name_smart_attributes(raw->attributes, {})).wear_percent, 3u);
}

TEST(DeviceHealth, DeviceStatisticsWithoutAdvancedSmart) {
  FakeHealthDevice dev;
  dev.descriptor_answer = platform::DiskDescriptor{"ATA", "CT2000MX500SSD1", "M3CR046", "2040E4E1A2B3", platform::kBusSata, false};
  // The key is the log address and the page within it. Page 7 is announced here but given no
  // content, which makes its read fail.
  dev.ata_logs[{4, 0}] = devstats_list({1, 3, 5, 7});
  dev.ata_logs[{4, 1}] = devstats(1, {{8, 321}, {16, 9000}, {24, 1000}});
  dev.ata_logs[{4, 3}] = devstats(3, {{32, 2}, {56, 0}});
  dev.ata_logs[{4, 5}] = devstats(5, {{8, 0x80}, {88, 70}});  // a negative temperature is dropped
  auto data = read_device_health(dev, false);
  // One failed page leaves a note and does not stop the others, whose readings are checked next.
  EXPECT_EQ(data.notes, std::vector<std::string>{"ata.devstats page 7: Inappropriate ioctl for device (os error 25)"});
  EXPECT_EQ(data.readings.power_cycles, 321u);
  // The statistic counts sectors: 1000 * 512 = 512,000 bytes.
  EXPECT_EQ(data.readings.data_written_bytes, 512000u);
  EXPECT_EQ(data.readings.reallocated_sectors, 2u);
  EXPECT_FALSE(data.readings.temperature_c);
  EXPECT_EQ(data.readings.temperature_max_c, 70u);
  EXPECT_EQ(data.readings.sources, std::vector<std::string>{"ata.devstats"});
  // With advanced SMART off, the reader must not send a single SMART command, even though the
  // statistics lack some readings.
  for (const auto& q : dev.asked) EXPECT_FALSE(q.starts_with("smart")) << q;

  auto disk = disk_from(data);
  // Passing false means that advanced SMART is known to be off, so a missing reading can be
  // explained by that and the user told to enable it. Compare the std::nullopt call below, where
  // the setting is unknown.
  auto d = build_detailed_health(disk, disk.readings, {}, 0, false);
  EXPECT_EQ(d.report.overall, HealthStatus::Caution);  // two reallocated sectors
  const auto* unc = find(d.report.indicators, "smart.uncorrectable");
  EXPECT_EQ(unc->reason_key, "explain.needs_advanced_smart");
  EXPECT_EQ(unc->action_key, "action.enable_advanced_smart");
  // Through the plain form (advanced not given) the reason stays that of an unsupported entry.
  auto plain = build_device_health(disk, disk.readings, 0);
  (void)plain;
  auto plain_detail = build_detailed_health(disk, disk.readings, {}, 0, std::nullopt);
  EXPECT_EQ(find(plain_detail.report.indicators, "smart.uncorrectable")->reason_key, "explain.uncorrectable.unsupported");
}

// A device that answers nothing (a virtio or loop disk): notes, every indicator Unknown, and
// never Ok.
TEST(DeviceHealth, DeviceWithoutHealthData) {
  FakeHealthDevice dev;
  dev.descriptor_answer = platform::DiskDescriptor{};
  // Advanced reading is requested on purpose: even then the failed queries must end in notes and
  // not in readings.
  auto data = read_device_health(dev, true);
  EXPECT_EQ(data.notes.size(), 2u);
  auto disk = disk_from(data);
  auto d = build_detailed_health(disk, disk.readings, {}, 0, true);
  EXPECT_EQ(d.report.overall, HealthStatus::Unknown);
  EXPECT_EQ(d.overall_reason_key, "explain.overall.insufficient_evidence");
  EXPECT_EQ(d.report.recommendations, std::vector<std::string>{"advice.indicators_unavailable"});
  for (const auto& e : d.report.indicators) EXPECT_EQ(e.status, HealthStatus::Unknown) << e.key;
}

TEST(HealthEvaluation, IndicatorThresholds) {
  struct Case {
    std::string key;
    DiskReadings r;
    HealthStatus status;
    std::string reason;
  };
  // Takes a pointer to a member and sets that one reading, leaving the others absent. One lambda
  // thus serves all rows of the table.
  auto with = [](auto field, uint64_t v) {
    DiskReadings r;
    r.*field = v;
    return r;
  };
  // 69 is under the fixed critical bound of 70, but over the 65 that the drive gives as its
  // maximum, so the drive's own limit decides.
  DiskReadings hot_max = with(&DiskReadings::temperature_c, 69);
  hot_max.temperature_max_c = 65;
  // A maximum of 0 has to be ignored. Taken literally, 54 would exceed it and every such drive
  // would be in Danger.
  DiskReadings zero_max = with(&DiskReadings::temperature_c, 54);
  zero_max.temperature_max_c = 0;
  // Without a threshold a spare of 40 is normal; measured against the drive's own 50 it is too
  // low.
  DiskReadings spare_t = with(&DiskReadings::available_spare, 40);
  spare_t.available_spare_threshold = 50;
  // Rows sit on both sides of the bounds: wear turns to Caution between 79 and 80, reallocated
  // sectors to Danger between 99 and 100. Without a device threshold a spare of 10 is Danger and
  // 11 Caution. The timeouts near the 64-bit maximum stay at Caution, so that indicator has no
  // Danger level and its comparison must not wrap.
  const Case cases[] = {
      {"smart.temperature", hot_max, HealthStatus::Danger, "explain.temperature.critical"},
      {"smart.temperature", with(&DiskReadings::temperature_c, 70), HealthStatus::Danger, "explain.temperature.critical"},
      {"smart.temperature", with(&DiskReadings::temperature_c, 55), HealthStatus::Caution, "explain.temperature.high"},
      {"smart.temperature", zero_max, HealthStatus::Ok, "explain.temperature.normal"},
      {"smart.wear_level", with(&DiskReadings::wear_percent, 79), HealthStatus::Ok, "explain.wear_level.normal"},
      {"smart.wear_level", with(&DiskReadings::wear_percent, 80), HealthStatus::Caution, "explain.wear_level.high"},
      {"smart.wear_level", with(&DiskReadings::wear_percent, 120), HealthStatus::Danger, "explain.wear_level.exhausted"},
      {"smart.available_spare", with(&DiskReadings::available_spare, 10), HealthStatus::Danger, "explain.available_spare.below_threshold"},
      {"smart.available_spare", with(&DiskReadings::available_spare, 11), HealthStatus::Caution, "explain.available_spare.low"},
      {"smart.available_spare", with(&DiskReadings::available_spare, 31), HealthStatus::Ok, "explain.available_spare.normal"},
      {"smart.available_spare", spare_t, HealthStatus::Danger, "explain.available_spare.below_threshold"},
      {"smart.critical_warning", with(&DiskReadings::critical_warning, 0x02), HealthStatus::Danger, "explain.critical_warning.temperature"},
      {"smart.critical_warning", with(&DiskReadings::critical_warning, 0x08), HealthStatus::Danger, "explain.critical_warning.read_only"},
      {"smart.reallocated_sectors", with(&DiskReadings::reallocated_sectors, 0), HealthStatus::Ok, "explain.reallocated_sectors.none"},
      {"smart.reallocated_sectors", with(&DiskReadings::reallocated_sectors, 1), HealthStatus::Caution, "explain.reallocated_sectors.present"},
      {"smart.reallocated_sectors", with(&DiskReadings::reallocated_sectors, 99), HealthStatus::Caution, "explain.reallocated_sectors.present"},
      {"smart.reallocated_sectors", with(&DiskReadings::reallocated_sectors, 100), HealthStatus::Danger, "explain.reallocated_sectors.many"},
      {"smart.pending_sectors", with(&DiskReadings::pending_sectors, 10), HealthStatus::Danger, "explain.pending_sectors.many"},
      {"smart.command_timeouts", with(&DiskReadings::command_timeouts, 4), HealthStatus::Ok, "explain.command_timeouts.none"},
      {"smart.command_timeouts", with(&DiskReadings::command_timeouts, 5), HealthStatus::Caution, "explain.command_timeouts.present"},
      {"smart.command_timeouts", with(&DiskReadings::command_timeouts, UINT64_MAX - 1), HealthStatus::Caution, "explain.command_timeouts.present"},
      {"smart.read_error_rate", with(&DiskReadings::read_errors_total, UINT64_MAX), HealthStatus::Danger, "explain.read_error_rate.high"},
  };
  for (const auto& c : cases) {
    // With the neutral bus class no row is answered with "not applicable", as pending sectors are
    // for NVMe and the critical warning is for ATA.
    auto list = evaluate_health_indicators(c.r, {}, BusClass::Other, std::nullopt);
    const auto* e = find(list, c.key);
    ASSERT_NE(e, nullptr) << c.key;
    EXPECT_EQ(e->status, c.status) << c.key << " " << c.reason;
    EXPECT_EQ(e->reason_key, c.reason) << c.key;
  }
  // The temperature-only warning bit does not trip the derived failure prediction.
  auto nvme = evaluate_health_indicators(with(&DiskReadings::critical_warning, 0x02), {}, BusClass::Nvme, std::nullopt);
  // The warning indicator itself still turns to Danger for the same bit, as the table above shows.
  EXPECT_EQ(find(nvme, "smart.predict_failure")->status, HealthStatus::Ok);
  // Counters that rise since an earlier reading.
  auto rising = evaluate_health_indicators(with(&DiskReadings::reallocated_sectors, 3),
                                           with(&DiskReadings::reallocated_sectors, 2), BusClass::Ata, true);
  // Three sectors alone would be Caution. The step from 2 in the earlier reading to 3 is what
  // raises it to Danger.
  EXPECT_EQ(find(rising, "smart.reallocated_sectors")->status, HealthStatus::Danger);
  EXPECT_EQ(find(rising, "smart.reallocated_sectors")->reason_key, "explain.reallocated_sectors.rising");
  EXPECT_EQ(find(rising, "smart.reallocated_sectors")->action_key, "action.image_first");
}

TEST(HealthEvaluation, TwoIndependentIndicatorsForOk) {
  PhysicalDiskInfo disk;
  DiskReadings r;
  r.health_status = "Healthy";
  // One good sign is not enough; the temperature added next is the second and tips the result to
  // Ok.
  EXPECT_EQ(build_device_health(disk, r, 0).overall, HealthStatus::Unknown);
  r.temperature_c = 40;
  EXPECT_EQ(build_device_health(disk, r, 0).overall, HealthStatus::Ok);
  // The text is compared without trimming, so the trailing blank makes it unknown. That leaves the
  // temperature as the sole good sign and the result falls back to Unknown.
  r.health_status = "Healthy ";  // unrecognised: supported but neither Ok nor a problem
  auto e = build_device_health(disk, r, 0);
  EXPECT_EQ(e.overall, HealthStatus::Unknown);
  EXPECT_EQ(find(e.indicators, "smart.os_health")->reason_key, "explain.os_health.unrecognized");
  // Informational readings never count.
  DiskReadings info;
  info.power_on_hours = 10;
  info.power_cycles = 3;
  info.data_written_bytes = 1500000000000ull;
  auto ir = build_device_health(disk, info, 0);
  EXPECT_EQ(ir.overall, HealthStatus::Unknown);
  // Sizes use decimal units: 1.5 * 10^12 bytes are 1.5 TB.
  EXPECT_EQ(find(ir.indicators, "smart.data_written")->value, "1.5 TB");
  EXPECT_EQ(find(ir.indicators, "smart.power_on_hours")->value, "10 h");
  EXPECT_EQ(find(ir.indicators, "smart.error_log_entries"), nullptr);  // optional and absent
  // The later of two Danger entries gives the reason; a Caution after them does not.
  DiskReadings two;
  // Twenty pending sectors and the warning bit both mean Danger, and one CRC error means Caution.
  // The expected reason is the warning's, although the pending sectors were found as well.
  two.pending_sectors = 20;
  two.critical_warning = 0x01;
  two.crc_errors = 1;
  auto d = build_detailed_health(disk, two, {}, 0, std::nullopt);
  EXPECT_EQ(d.overall_reason_key, "explain.critical_warning.spare");
  EXPECT_EQ(d.report.recommendations, (std::vector<std::string>{"advice.stop_and_image", "advice.consider_professional"}));
}

TEST(HealthEvaluation, ByteSizesAndSerialMasks) {
  DiskReadings r;
  // 999 is the last value without a unit step. PB is the largest unit, so 2 * 10^18 bytes grow to
  // 2000.0 PB instead of moving on.
  for (auto [v, text] : {std::pair{999ull, "999 B"}, std::pair{2000000000000000000ull, "2000.0 PB"}}) {
    r.data_read_bytes = v;
    EXPECT_EQ(find(evaluate_health_indicators(r, {}, BusClass::Other, {}), "smart.data_read")->value, text);
  }
  // Outer blanks are removed before the last four characters are kept. A serial of four characters
  // or fewer would be shown in full that way, so it is masked entirely.
  EXPECT_EQ(mask_overview_serial("  S6B0NL0T123456X "), "****456X");
  EXPECT_EQ(mask_overview_serial("ABCD"), "****");
  EXPECT_EQ(mask_overview_serial(""), "****");
}

TEST(HealthEvaluation, JsonForms) {
  PhysicalDiskInfo disk;
  disk.device_id = "nvme0n1";
  disk.bus_type = "NVMe";
  auto dev = nvme_device({});
  auto data = read_device_health(dev, false);
  merge_device_data(disk, data);
  json::Writer w;
  write_detailed_health_report(w, build_detailed_health(disk, disk.readings, {}, 99, false));
  // This refers to the writer's own buffer, so w must stay alive while j is used.
  const std::string& j = w.text();
  // A prefix comparison, so the order of the keys is fixed as well as their values. Absent
  // readings must appear as null and not be left out.
  EXPECT_EQ(j.rfind("{\"report\":{\"device\":{\"device_id\":\"nvme0n1\",\"model\":\"Samsung SSD 980 PRO 2TB\","
                    "\"serial_masked\":\"****456X\",\"bus_type\":\"NVMe\",\"media_type\":\"SSD\",\"capacity_bytes\":null,"
                    "\"removable\":false,\"trim_supported\":true,\"partitions\":[]},\"overall\":\"Ok\",\"indicators\":[{\"key\":"
                    "\"smart.os_health\",\"value\":null,\"raw\":null,\"status\":\"Unknown\",\"supported\":false,\"applicable\":true}",
                    0),
            0u)
      << j;
  // The time passed as 99 closes the report object, and the explanations follow as a separate list
  // whose first entry has the same key as the first indicator.
  EXPECT_NE(j.find("\"checked_at\":99},\"explanations\":[{\"key\":\"smart.os_health\",\"status\":\"Unknown\",\"reason_key\":"
                   "\"explain.os_health.unsupported\",\"action_key\":\"action.none\",\"informational\":false,\"applicable\":true}"),
            std::string::npos)
      << j;
  EXPECT_NE(j.find("\"attributes\":[],\"sources\":[\"nvme.health_log\"]}"), std::string::npos) << j;
}

// This machine's own disks: every one gets a report, and none is called healthy without the
// device saying so (virtio and loop disks answer no health query).
TEST(DeviceHealth, ThisMachinesDisks) {
  // The disks differ from machine to machine, so the checks are rules that hold for any of them
  // and not expected values.
  auto reports = collect_disk_health_detailed(false);
  ASSERT_TRUE(reports);
  for (const auto& d : *reports) {
    SCOPED_TRACE(d.report.device.device_id);
    // Without a source nothing vouches for the drive, and the overall result may not be better
    // than Unknown.
    if (d.sources.empty()) {
      EXPECT_EQ(d.report.overall, HealthStatus::Unknown);
    }
    for (const auto& e : d.report.indicators)
      if (!e.supported) {
        EXPECT_EQ(e.status, HealthStatus::Unknown);
      }
  }
  auto disks = collect_physical_disks(true);
  for (const auto& disk : disks)
    if (disk.device_id.starts_with("vd") || disk.device_id.starts_with("loop")) {
      EXPECT_FALSE(disk.notes.empty()) << disk.device_id;
      EXPECT_TRUE(disk.readings.sources.empty()) << disk.device_id;
    }
}

// A loop device answers no health query: the reader leaves notes, reads nothing, and the
// report says Unknown.
TEST(DeviceHealth, LoopDeviceGivesNotesAndUnknown) {
  // The process id keeps test runs that share the build directory from using the same file.
  const auto path = std::filesystem::path(VL_BINARY_DIR) / ("health-" + std::to_string(::getpid()) + ".img");
  // The comma expression first creates the file by opening a stream and then yields the path,
  // because resize_file needs an existing file. The size is 8 MiB.
  std::filesystem::resize_file((std::ofstream(path), path), 8 << 20);
  // Declared before Detach, so it is destroyed after it: the loop device is released first and its
  // backing file removed second. Both also run when the test is skipped or an assertion ends it
  // early.
  struct Remove {
    std::filesystem::path p;
    ~Remove() { std::filesystem::remove(p); }
  } remove{path};
  if (!vl::test::have_tool("losetup")) GTEST_SKIP() << "losetup missing";
  // Prints the device it picked, followed by a newline that is trimmed below. Error text is
  // discarded, so an empty result means that no device was set up.
  std::string loop = vl::test::command_output("losetup --find --show --read-only '" + path.string() + "' 2>/dev/null");
  while (!loop.empty() && (loop.back() == '\n' || loop.back() == ' ')) loop.pop_back();
  if (loop.empty()) GTEST_SKIP() << "setting up a loop device is not permitted here";
  struct Detach {
    std::string dev;
    ~Detach() { (void)vl::test::run_quiet("losetup -d '" + dev + "' 2>/dev/null"); }
  } detach{loop};
  const DeviceData data = read_ata_smart(loop, true);
  ASSERT_FALSE(data.notes.empty());
  EXPECT_TRUE(data.readings.sources.empty());
  // How far the reader gets depends on the rights of the process, so notes from opening,
  // statistics and SMART are all accepted.
  for (const auto& n : data.notes)
    EXPECT_TRUE(n.starts_with("open(query): ") || n.starts_with("ata.devstats: ") || n.starts_with("ata.smart: ")) << n;
  PhysicalDiskInfo disk;
  // The report uses the bare device name: /dev/loop3 becomes loop3.
  disk.device_id = std::filesystem::path(loop).filename().string();
  merge_device_data(disk, data);
  const auto report = build_detailed_health(disk, disk.readings, {}, 0, true);
  EXPECT_EQ(report.report.overall, HealthStatus::Unknown);
  EXPECT_EQ(report.report.recommendations.front(), "advice.indicators_unavailable");
}

}  // namespace
}  // namespace vl::diagnostics
