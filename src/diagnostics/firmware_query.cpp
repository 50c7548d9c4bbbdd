/*
 * Builds the firmware record of each whole disk: identity from its storage descriptor, slots from
 * NVMe log page 03h. query_firmware_inventory walks the machine inventory and hands each disk it
 * can open to read_firmware_device, which borrows merge_device_data for the model text and
 * parse_firmware_slot_log for the slots. Model and revision text passes through clean_text and
 * serials through mask_serial before they are stored. A disk that cannot be opened still gets an
 * entry, with little more than its id and model.
 */
#include "diagnostics/firmware_query.h"

#include <algorithm>

#include "diagnostics/health.h"
#include "platform/inventory.h"

namespace vl::diagnostics {

namespace {

// Unicode White_Space or a control character (C0, DEL, C1), as UTF-8: its byte length, or 0.
size_t skipped_at(std::string_view s) {
  // The first byte is read unchecked, so callers must pass a non-empty view.
  const auto b = static_cast<uint8_t>(s[0]);
  if (b < 0x20 || b == 0x7F || b == ' ') return 1;
  if (s.size() >= 2 && b == 0xC2) {
    const auto c = static_cast<uint8_t>(s[1]);
    if ((c >= 0x80 && c <= 0x9F) || c == 0xA0) return 2;
  }
  if (s.size() >= 3 && (b & 0xF0) == 0xE0) {
    // Joins the payload bits of a three-byte sequence: E2 80 83 gives 0x2003, an em space, so 3
    // bytes are skipped.
    const uint32_t cp = ((b & 0x0Fu) << 12) | ((static_cast<uint8_t>(s[1]) & 0x3Fu) << 6) | (static_cast<uint8_t>(s[2]) & 0x3Fu);
    if (cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
        cp == 0x3000)
      return 3;
  }
  return 0;
}

// Length from the UTF-8 lead byte: 0xE2 gives 3. A stray continuation or invalid byte counts as 1,
// so the loops below always move forward.
size_t char_len(uint8_t b) { return b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 1; }

// Trimmed, control characters dropped, at most 256 characters kept.
std::string clean_text(std::string_view s) {
  std::vector<std::string_view> chars;
  for (size_t i = 0; i < s.size();) {
    // The clamp keeps a sequence cut off at the end of the text from running past it.
    const size_t n = std::min(char_len(static_cast<uint8_t>(s[i])), s.size() - i);
    chars.push_back(s.substr(i, n));
    i += n;
  }
  // Controls are dropped anyway, so trimming them with the white space changes nothing.
  auto white = [](std::string_view c) { return skipped_at(c) == c.size(); };
  size_t b = 0, e = chars.size();
  while (b < e && white(chars[b])) ++b;
  while (e > b && white(chars[e - 1])) --e;
  std::string out;
  size_t kept = 0;
  // The limit counts characters, not bytes, and dropped controls do not use it up.
  for (size_t i = b; i < e && kept < kMaxFirmwareText; ++i) {
    const auto c0 = static_cast<uint8_t>(chars[i][0]);
    // The two-byte case covers U+0080 to U+009F. A no-break space (C2 A0) lies just above and is
    // kept inside the text, as ordinary spaces are.
    const bool control = (chars[i].size() == 1 && (c0 < 0x20 || c0 == 0x7F)) ||
                         (chars[i].size() == 2 && c0 == 0xC2 && static_cast<uint8_t>(chars[i][1]) <= 0x9F);
    if (control) continue;
    out += chars[i];
    ++kept;
  }
  return out;
}

}  // namespace

// "AB 1234" keeps six characters and gives "****1234". In a serial of more than 256 kept
// characters the four shown are numbers 253 to 256, not its real end.
std::string mask_serial(std::string_view serial) {
  std::vector<std::string_view> kept;
  for (size_t i = 0; i < serial.size() && kept.size() < kMaxFirmwareText;) {
    if (size_t n = skipped_at(serial.substr(i))) {
      i += n;
      continue;
    }
    const size_t n = std::min(char_len(static_cast<uint8_t>(serial[i])), serial.size() - i);
    kept.push_back(serial.substr(i, n));
    i += n;
  }
  // With four or fewer characters the tail would be the whole serial, so only asterisks are given.
  if (kept.size() < 5) return std::string(kept.size(), '*');
  std::string out = "****";
  for (size_t i = kept.size() - 4; i < kept.size(); ++i) out += kept[i];
  return out;
}

Result<SlotLog> parse_firmware_slot_log(std::span<const uint8_t> page) {
  // Byte 0 holds the slot numbers and the seven 8-byte revisions fill bytes 8 to 63, so 64 bytes
  // cover every read below.
  if (page.size() < 64) return fail(ErrorKind::InvalidData, "firmware slot log: need 64 bytes");
  SlotLog log;
  const uint8_t afi = page[0];
  // Bits 0 to 2 are the active slot and bits 4 to 6 the next one: 0x21 means slot 1 is active and
  // slot 2 follows at reset.
  const uint32_t active = afi & 0x07;
  const uint32_t next = (afi >> 4) & 0x07;
  if (active != 0) log.active_slot = active;
  for (uint32_t n = 1; n <= 7; ++n) {
    std::string rev(reinterpret_cast<const char*>(page.data() + 8 * n), 8);
    rev = clean_text(std::string_view(rev.c_str()));  // up to the first NUL
    // The active slot is listed even when its revision is blank, so active_slot always refers to a
    // listed entry.
    if (rev.empty() && n != active) continue;
    FirmwareSlot slot;
    slot.number = n;
    if (!rev.empty()) slot.revision = rev;
    log.slots.push_back(std::move(slot));
  }
  // Without an active slot pending_activate stays unset, meaning unknown. A next value of 0
  // matches no slot and gives false.
  if (log.active_slot && !log.slots.empty()) {
    if (next == active)
      log.pending_activate = false;
    else
      log.pending_activate = std::any_of(log.slots.begin(), log.slots.end(), [&](const FirmwareSlot& s) { return s.number == next; });
  }
  return log;
}

FirmwareDeviceInfo read_firmware_device(const std::string& device_id, const platform::HealthDevice& device) {
  FirmwareDeviceInfo info;
  info.device_id = device_id;
  std::optional<std::string> revision;
  bool nvme = false;
  if (auto d = device.descriptor()) {
    DeviceData data;
    data.descriptor = StorageDescriptorInfo{d->vendor, d->product, d->revision, d->serial, d->bus_type, d->removable};
    PhysicalDiskInfo disk;
    // Merging into an empty disk record gives the same vendor and product joining as the health
    // view; here only the model is taken from it.
    merge_device_data(disk, data);
    info.model = clean_text(disk.model.value_or(""));
    if (d->serial) info.serial_masked = mask_serial(*d->serial);
    info.bus_type = bus_type_name(d->bus_type).value_or("Unknown");
    if (d->revision) revision = clean_text(*d->revision);
    nvme = d->bus_type == platform::kBusNvme;
  }
  // A failed read or parse is not an error: the slots stay empty and the descriptor's revision
  // stands.
  if (nvme)
    if (auto page = device.nvme_log_page(0x03))
      if (auto log = parse_firmware_slot_log(*page)) {
        info.slots = std::move(log->slots);
        info.active_slot = log->active_slot;
        info.pending_activate = log->pending_activate;
      }
  // The active slot's revision, when there is one, replaces the descriptor's.
  for (const auto& s : info.slots)
    if (info.active_slot == s.number && s.revision) revision = s.revision;
  info.current_revision = revision.value_or("");
  return info;
}

Result<std::vector<FirmwareDeviceInfo>> query_firmware_inventory() {
  const auto inv = platform::read_machine_inventory();
  std::vector<FirmwareDeviceInfo> out;
  for (const auto& d : inv.devices) {
    // The cap counts disks put in the list, not devices skipped below.
    if (out.size() == kMaxFirmwareDevices) break;
    // Whole disks with hardware behind them: no partitions, stacked, loop, RAM or optical devices.
    if (d.is_partition || d.dm_name || d.is_loop || !d.slaves.empty() || d.name.starts_with("sr") ||
        d.name.starts_with("zram") || d.name.starts_with("ram") || d.name.starts_with("md") || d.size_bytes == 0)
      continue;
    auto dev = platform::open_health_device(d.dev_path);
    if (!dev) {
      // The inventory's own model is used here; the bus stays "Unknown" and the revision empty.
      FirmwareDeviceInfo info;
      info.device_id = d.name;
      info.model = clean_text(d.model.value_or(""));
      out.push_back(std::move(info));
      continue;
    }
    out.push_back(read_firmware_device(d.name, **dev));
  }
  return out;
}

// Unset optionals are written as null rather than left out, so each object has the same keys.
void write_firmware_device(json::Writer& w, const FirmwareDeviceInfo& i) {
  w.begin_object();
  w.member("device_id", i.device_id);
  w.member("model", i.model);
  w.member("serial_masked", i.serial_masked);
  w.member("bus_type", i.bus_type);
  w.member("current_revision", i.current_revision);
  w.key("supports_update");
  if (i.supports_update)
    w.boolean(*i.supports_update);
  else
    w.null();
  w.key("slots");
  w.begin_array();
  for (const auto& s : i.slots) {
    w.begin_object();
    w.member("number", uint64_t{s.number});
    w.key("read_only");
    if (s.read_only)
      w.boolean(*s.read_only);
    else
      w.null();
    w.key("revision");
    if (s.revision)
      w.string(*s.revision);
    else
      w.null();
    w.end_object();
  }
  w.end_array();
  w.key("active_slot");
  if (i.active_slot)
    w.uint(*i.active_slot);
  else
    w.null();
  w.key("pending_activate");
  if (i.pending_activate)
    w.boolean(*i.pending_activate);
  else
    w.null();
  w.end_object();
}

}  // namespace vl::diagnostics
