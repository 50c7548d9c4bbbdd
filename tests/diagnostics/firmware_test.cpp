/*
 * Tests the firmware advisor: loading and validating the tool and advisory catalogues, matching a
 * drive's model and revision against them, and reading the revision from a device. The catalogue
 * tests start from one valid JSON row, change a single member, wrap the row into a document and
 * compare the parser's error text. The advisor tests feed model and revision pairs to the built-in
 * catalogues, so they change when that data changes. The query tests decode an NVMe firmware slot
 * log from a fake device and follow it into the JSON report. One test asks the machine it runs on,
 * and the last checks the addresses in the catalogues.
 */
#include <gtest/gtest.h>

#include <map>

#include <nlohmann/json.hpp>

#include "diagnostics/firmware_advisor.h"
#include "platform/fake/fake_health_device.h"

namespace vl::diagnostics {
namespace {

// A tool row that passes validation as it stands. The optional lists exe_names and install_hints
// are left out, so the cases below can add them.
const std::string kTool =
    R"({"id":"xyz","vendor":"V","name":"N","official_url":"https://example.com/t","updates_firmware":true,)"
    R"("model_patterns":["ABC"],"registry_display_names":["Tool"],"checked_at":"2026-10-17"})";
// An advisory row that passes as it stands. Its single affected revision, R1, is what the
// fixed_revision case below collides with.
const std::string kAdvisory =
    R"({"id":"a-b","vendor":"V","model_patterns":["ABC"],"affected_revisions":["R1"],"severity":"high",)"
    R"("summary_en":"e","summary_ko":"k","sources":["https://"],"source_kind":"vendor","checked_at":"2026-10-17"})";

std::string tools_doc(const std::vector<std::string>& rows, int version = 1) {
  std::string d = "{\"schema_version\":" + std::to_string(version) + ",\"notes\":\"n\",\"tools\":[";
  for (size_t i = 0; i < rows.size(); ++i) d += (i ? "," : "") + rows[i];
  return d + "]}";
}
std::string advisory_doc(const std::vector<std::string>& rows) {
  std::string d = R"({"schema_version":1,"notes":"n","advisories":[)";
  for (size_t i = 0; i < rows.size(); ++i) d += (i ? "," : "") + rows[i];
  return d + "]}";
}
// The row with one member replaced (or added, or removed when value is empty).
std::string with(const std::string& row, const std::string& key, const std::string& value) {
  // The ordered form keeps the members in the row's order. value is JSON text, so a string carries
  // its own quotes: "\"\"" sets an empty string, while a truly empty value removes the member.
  auto j = nlohmann::ordered_json::parse(row);
  if (value.empty())
    j.erase(key);
  else
    j[key] = nlohmann::ordered_json::parse(value);
  return j.dump();
}

// Gives "" for an accepted row, so that success and failure can be compared in the same table of
// cases.
std::string tool_error(const std::string& row) {
  auto r = parse_tools_file(tools_doc({row}));
  return r ? "" : r.error();
}
std::string advisory_error(const std::string& row) {
  auto r = parse_advisory_file(advisory_doc({row}));
  return r ? "" : r.error();
}

TEST(FirmwareCatalogue, BuiltInDocumentsLoad) {
  const auto& tools = load_tools_catalogue();
  ASSERT_TRUE(tools) << tools.error();
  // The exact counts must be raised together with the built-in data.
  EXPECT_EQ(tools->size(), 10u);
  const auto& adv = load_advisory_catalogue();
  ASSERT_TRUE(adv) << adv.error();
  EXPECT_EQ(adv->size(), 13u);
  // The same address on a second call shows that the catalogue is held once and handed out by
  // reference.
  EXPECT_EQ(&load_tools_catalogue(), &tools);
  // The embedded text keeps its CRLF line ends.
  EXPECT_NE(kVendorToolsJson.find("\r\n  \"schema_version\": 1,"), std::string_view::npos);
}

TEST(FirmwareCatalogue, ToolRowsAreValidated) {
  EXPECT_EQ(tool_error(kTool), "");
  EXPECT_EQ(parse_tools_file(tools_doc({kTool}, 2)).error(), "unsupported schema_version 2");
  EXPECT_NE(tool_error(with(kTool, "homepage", "\"https://x.example\"")).find("unknown field `homepage`"), std::string::npos);
  EXPECT_NE(tool_error(with(kTool, "checked_at", "")).find("missing field `checked_at`"), std::string::npos);
  // A null is not the same as a missing member: it fails in parsing, with a position, although
  // exe_names may be left out.
  EXPECT_NE(tool_error(with(kTool, "exe_names", "null")).find(" at line 1 column "), std::string::npos);
  // An empty error means the row is accepted, and the part before the colon is the row's id. The
  // long addresses probe the limit: 8 + 503 = 511 characters pass, 8 + 504 = 512 do not. Hints may
  // use either slash, and a component is refused when it is exactly "..", so "..." passes.
  struct Case {
    std::string key, value, error;
  } cases[] = {
      {"id", "\"Samsung\"", "Samsung: bad id"},
      {"id", "\"a-b\"", "a-b: bad id"},
      {"id", "\"\"", ": bad id"},
      {"official_url", "\"http://example.com/\"", "xyz: official_url must be a plain https URL"},
      {"official_url", "\"https://abc\"", "xyz: official_url must be a plain https URL"},
      {"official_url", "\"https://a b.com\"", "xyz: official_url must be a plain https URL"},
      {"official_url", "\"https://" + std::string(504, 'a') + "\"", "xyz: official_url must be a plain https URL"},
      {"official_url", "\"https://" + std::string(503, 'a') + "\"", ""},
      {"model_patterns", "[\"^*\"]", "xyz: invalid model pattern"},
      {"registry_display_names", "[\"---\"]", "xyz: invalid registry display name"},
      {"registry_display_names", "[\"(TM)\"]", ""},
      {"exe_names", "[\"Tool.EXE\", \".exe\"]", ""},
      {"exe_names", "[\"tool\"]", "xyz: exe_names must be bare .exe names"},
      {"exe_names", "[\"bin/tool.exe\"]", "xyz: exe_names must be bare .exe names"},
      {"install_hints", R"(["Maker\\Tool\\tool.exe", "a/.../b.exe"])", ""},
      {"install_hints", R"(["\\Maker\\tool.exe"])", "xyz: install_hints must be relative without '..'"},
      {"install_hints", R"(["C:\\Maker\\tool.exe"])", "xyz: install_hints must be relative without '..'"},
      {"install_hints", R"(["Maker/..\\tool.exe"])", "xyz: install_hints must be relative without '..'"},
      {"install_hints", R"([""])", "xyz: install_hints must be relative without '..'"},
  };
  for (const auto& c : cases) EXPECT_EQ(tool_error(with(kTool, c.key, c.value)), c.error) << c.key << "=" << c.value;
  // Both rows are valid alone; the id must be unique across the document.
  EXPECT_EQ(parse_tools_file(tools_doc({kTool, kTool})).error(), "xyz: duplicate id");
  auto ok = parse_tools_file(tools_doc({kTool}));
  // A list that is left out reads as empty.
  EXPECT_TRUE(ok->front().exe_names.empty());
}

TEST(FirmwareCatalogue, AdvisoryRowsAreValidated) {
  EXPECT_EQ(advisory_error(kAdvisory), "");
  // Advisory ids take hyphens where tool ids take underscores, so "a_b" fails here and "a-b" fails
  // above. A revision may hold a space inside but not at its ends. The date check looks at the
  // shape alone, which is why 2026-13-45 passes.
  struct Case {
    std::string key, value, error;
  } cases[] = {
      {"id", "\"a_b\"", "a_b: bad id"},
      {"affected_revisions", "[\"3b2qgxa7\"]", "a-b: revision must be non-empty, trimmed, upper-case"},
      {"affected_revisions", "[\" 3B2QGXA7\"]", "a-b: revision must be non-empty, trimmed, upper-case"},
      {"affected_revisions", "[\"3B2Q GXA7\"]", ""},
      {"fixed_revision", "\"R1\"", "a-b: revision listed as both affected and good"},
      {"sources", "[]", "a-b: sources must be non-empty https URLs"},
      {"sources", "[\"http://example.com\"]", "a-b: sources must be non-empty https URLs"},
      {"summary_ko", "\"  \"", "a-b: missing summary"},
      {"checked_at", "\"2026-1-17\"", "a-b: checked_at must be YYYY-MM-DD"},
      {"checked_at", "\"2026/10/17\"", "a-b: checked_at must be YYYY-MM-DD"},
      {"checked_at", "\"2026-13-45\"", ""},
      {"exclude_patterns", "[\"*\"]", "a-b: invalid exclude pattern"},
      {"model_patterns", "[]", "a-b: empty/invalid model pattern"},
  };
  for (const auto& c : cases) EXPECT_EQ(advisory_error(with(kAdvisory, c.key, c.value)), c.error) << c.key << "=" << c.value;
  // Severity names are case-sensitive. The message lists the accepted names among other text, so
  // the test searches for a part of it.
  const std::string sev = advisory_error(with(kAdvisory, "severity", "\"Critical\""));
  EXPECT_NE(sev.find("`medium`, `high`, `critical`"), std::string::npos) << sev;
  // The first failing row ends validation.
  auto two = parse_advisory_file(advisory_doc({with(kAdvisory, "id", "\"x_1\""), with(kAdvisory, "summary_en", "\"\"")}));
  EXPECT_EQ(two.error(), "x_1: bad id");
}

TEST(FirmwareCatalogue, Normalisations) {
  // A model is upper-cased and loses what is neither letter nor digit, so spaces and underscores
  // cannot hinder a match. A revision is trimmed and upper-cased.
  EXPECT_EQ(normalize_model("Samsung SSD 980 PRO 2TB"), "SAMSUNGSSD980PRO2TB");
  EXPECT_EQ(normalize_model("WD_BLACK SN770 2TB"), "WDBLACKSN7702TB");
  EXPECT_EQ(normalize_revision(" 3b2qgxa7 "), "3B2QGXA7");
  auto p = parse_model_pattern("SANDISK*EXTREME*M2*2TB");
  EXPECT_FALSE(p.anchored);
  EXPECT_EQ(p.parts, (std::vector<std::string>{"SANDISK", "EXTREME", "M2", "2TB"}));
  EXPECT_TRUE(parse_model_pattern("^MZV8P").anchored);
  // The star separates parts and the hyphen is dropped, so no part is left. The catalogue parser
  // refuses such a pattern, as the "^*" case shows.
  EXPECT_TRUE(parse_model_pattern("^*-").parts.empty());
}

FirmwareDeviceInfo disk(std::string model, std::string revision) {
  FirmwareDeviceInfo d;
  d.device_id = "nvme0n1";
  d.model = std::move(model);
  d.current_revision = std::move(revision);
  return d;
}

// Reduces a report to id and status pairs in report order, so comparing the result also checks the
// order and that no further advisory matched.
std::vector<std::pair<std::string, AdvisoryStatus>> statuses(const FirmwareReport& r) {
  std::vector<std::pair<std::string, AdvisoryStatus>> out;
  for (const auto& m : r.advisories) out.emplace_back(m.advisory_id, m.status);
  return out;
}

TEST(FirmwareAdvisor, BuiltInAdvisories) {
  using S = AdvisoryStatus;
  // The lower case and the trailing space check that the revision is normalised before it is
  // compared.
  auto r = advise_firmware(disk("Samsung SSD 980 PRO 2TB", "3b2qgxa7 "));
  EXPECT_EQ(statuses(r), (std::vector<std::pair<std::string, S>>{{"samsung-980pro-3b2qgxa7-failure", S::Affected}}));
  EXPECT_EQ(r.advisories[0].current_revision, "3B2QGXA7");
  ASSERT_TRUE(r.vendor_tool);
  EXPECT_EQ(r.vendor_tool->id, "samsung_magician");
  EXPECT_EQ(r.disclaimer_key, "firmware.advisory.absence_is_not_up_to_date");
  EXPECT_EQ(statuses(advise_firmware(disk("Samsung SSD 980 PRO 2TB", "5B2QGXA7")))[0].second, S::KnownGood);
  // The model matches but the revision is neither among the affected nor the good ones, which is a
  // status of its own and not a clean result.
  EXPECT_EQ(statuses(advise_firmware(disk("Samsung SSD 980 PRO 2TB", "2B2QGXA7")))[0].second, S::RevisionUnlisted);

  // Two advisories cover this model and each judges the revision by its own lists, so one revision
  // can be affected in the first and unlisted in the second.
  EXPECT_EQ(statuses(advise_firmware(disk("Samsung SSD 990 PRO 2TB", "0B2QJXD7"))),
            (std::vector<std::pair<std::string, S>>{{"samsung-990pro-0b2qjxd7-health-drop", S::Affected},
                                                    {"samsung-990pro-7b2qjxd7-non-recognition-bsod", S::RevisionUnlisted}}));
  EXPECT_EQ(statuses(advise_firmware(disk("Samsung SSD 990 PRO 2TB", "7B2QJXD7"))),
            (std::vector<std::pair<std::string, S>>{{"samsung-990pro-0b2qjxd7-health-drop", S::RevisionUnlisted},
                                                    {"samsung-990pro-7b2qjxd7-non-recognition-bsod", S::KnownGood}}));
  // An unknown revision still brings up the advisories for the model.
  EXPECT_EQ(statuses(advise_firmware(disk("Samsung SSD 990 PRO 2TB", ""))).size(), 2u);

  EXPECT_TRUE(advise_firmware(disk("SanDisk Extreme PRO M.2 2TB", "X")).advisories.empty());
  EXPECT_EQ(statuses(advise_firmware(disk("ST3500320AS", "SD15")))[0].second, S::Affected);
  // The same revision as above on another model is not listed as affected: the status rests on
  // model and revision together.
  EXPECT_EQ(statuses(advise_firmware(disk("ST3750330AS", "SD15")))[0].second, S::RevisionUnlisted);

  auto hpe = advise_firmware(disk("HPE MO0400JFFCF", "HPD5"));
  EXPECT_EQ(statuses(hpe)[0].first, "hpe-sas-ssd-32768h-hpd8");
  EXPECT_FALSE(hpe.vendor_tool);
  
}

TEST(FirmwareAdvisor, ToolChoiceAndPatterns) {
  EXPECT_EQ(advise_firmware(disk("CT2000P3SSD8", "X")).vendor_tool->id, "crucial_storage_executive");
  EXPECT_EQ(advise_firmware(disk("Samsung SSD 870 EVO", "X")).vendor_tool->id, "samsung_magician");
  // An empty model must match nothing; otherwise a drive that gives no name would collect
  // advisories and a tool.
  auto empty = advise_firmware(disk("", ""));
  EXPECT_TRUE(empty.advisories.empty());
  EXPECT_FALSE(empty.vendor_tool);
  EXPECT_FALSE(empty.advisory_db_error);
  EXPECT_TRUE(match_model_pattern("^MZV8P", "MZV8P2T0HBLU"));
  // An anchored pattern may also match behind one leading maker or bus prefix, here and in the
  // next case. Two prefixes in a row are not skipped, so the "^MZ" case fails while the unanchored
  // "MZ" finds its text further in.
  EXPECT_TRUE(match_model_pattern("^MZV8P", "SAMSUNGMZV8P2T0"));
  EXPECT_TRUE(match_model_pattern("^CT", "ATACT2000P3SSD8"));
  EXPECT_FALSE(match_model_pattern("^MZ", "ATASAMSUNGMZ7L3"));
  EXPECT_TRUE(match_model_pattern("MZ", "ATASAMSUNGMZ7L3"));
  // A known-good advisory does not lend its tool; a failed advisory catalogue is reported.
  const AdvisoriesResult broken = std::unexpected(std::string("x: bad id"));
  // The catalogues are passed in here. The broken one yields no advisories but its error is kept
  // in the report, and the tool is still found through the model.
  auto r = advise_firmware(disk("Samsung SSD 980 PRO", "3B2QGXA7"), broken, load_tools_catalogue());
  EXPECT_TRUE(r.advisories.empty());
  EXPECT_EQ(r.advisory_db_error, "x: bad id");
  EXPECT_EQ(r.vendor_tool->id, "samsung_magician");
}

TEST(FirmwareQuery, SlotLogAndMasking) {
  std::vector<uint8_t> log(512);
  // The low three bits give the active slot and bits 4 to 6 the slot for the next reset. Slot n
  // has its 8-character revision at byte 8 * n.
  log[0] = 0x21;  // active slot 1, slot 2 at the next reset
  std::memcpy(&log[8], "4B2QGXA7", 8);
  std::memcpy(&log[16], "5B2QGXA7", 8);
  auto s = parse_firmware_slot_log(log);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->active_slot, 1u);
  EXPECT_EQ(s->pending_activate, true);
  // Slots without a revision are left out, so two remain. The empty middle field means that
  // nothing is known about read-only, shown as null in the JSON below.
  EXPECT_EQ(s->slots, (std::vector<FirmwareSlot>{{1, {}, "4B2QGXA7"}, {2, {}, "5B2QGXA7"}}));
  // The next slot equals the active one, so no change is pending.
  log[0] = 0x11;
  EXPECT_EQ(parse_firmware_slot_log(log)->pending_activate, false);
  log[0] = 0x51;  // slot 5 holds nothing
  EXPECT_EQ(parse_firmware_slot_log(log)->pending_activate, false);

  platform::fake::FakeHealthDevice dev;
  // The descriptor names a different revision from slot 2, which lets the test see which source
  // wins.
  dev.descriptor_answer = platform::DiskDescriptor{{}, "Samsung SSD 980 PRO 2TB", "3B2QGXA7", "S6B0NL0T123456X", platform::kBusNvme, false};
  log[0] = 0x02;  // slot 2 active: its revision is the one in use
  dev.nvme_logs[3] = log;
  auto info = read_firmware_device("nvme0n1", dev);
  EXPECT_EQ(info.current_revision, "5B2QGXA7");
  EXPECT_EQ(info.serial_masked, "****456X");
  EXPECT_EQ(info.bus_type, "NVMe");
  // This tests that the optional is empty, not that it holds false; the JSON below shows null.
  EXPECT_FALSE(info.supports_update);

  // Up to four characters become one star each. Longer serials show the last four behind four
  // stars, whatever their length. Spaces are dropped first, so "AB 12" counts as four.
  EXPECT_EQ(mask_serial("ABCD"), "****");
  EXPECT_EQ(mask_serial("ABCDE"), "****BCDE");
  EXPECT_EQ(mask_serial("A"), "*");
  EXPECT_EQ(mask_serial("AB 12"), "****");
  EXPECT_EQ(mask_serial("  "), "");

  json::Writer w;
  write_firmware_reports(w, {advise_firmware(info)});
  EXPECT_EQ(w.text().rfind("[{\"info\":{\"device_id\":\"nvme0n1\",\"model\":\"Samsung SSD 980 PRO 2TB\",\"serial_masked\":"
                           "\"****456X\",\"bus_type\":\"NVMe\",\"current_revision\":\"5B2QGXA7\",\"supports_update\":null,"
                           "\"slots\":[{\"number\":1,\"read_only\":null,\"revision\":\"4B2QGXA7\"},",
                           0),
            0u)
      << w.text();
  EXPECT_NE(w.text().find("\"status\":\"known_good\""), std::string::npos);
  // The closing "}]" in the searched text ties these members to the end of the array.
  EXPECT_NE(w.text().find("\"disclaimer_key\":\"firmware.advisory.absence_is_not_up_to_date\",\"advisory_db_error\":null}]"),
            std::string::npos);
}

// The result depends on the host, so the test fixes only what must hold for each disk found; with
// no disks the loop does nothing.
TEST(FirmwareQuery, ThisMachine) {
  auto reports = query_storage_firmware();
  ASSERT_TRUE(reports) << reports.error().message;
  for (const auto& r : *reports) {
    EXPECT_FALSE(r.info.device_id.empty());
    EXPECT_FALSE(r.advisory_db_error);
  }
}

// The host of a plain https address ("" when the address is not one): lower-case DNS labels,
// at least one dot, no user part and no port.
std::string https_host(const std::string& url) {
  if (!url.starts_with("https://")) return "";
  const std::string rest = url.substr(8);
  // The host ends at the first slash, question mark or hash. Without one, find_first_of gives npos
  // and substr takes the whole rest.
  const std::string host = rest.substr(0, rest.find_first_of("/?#"));
  if (host.empty() || host.find('.') == std::string::npos || host.front() == '.' || host.back() == '.') return "";
  // '@' and ':' are outside this set, so an address with a user part or a port gives "".
  for (char c : host)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-')) return "";
  // The path and query are checked too: blanks, control characters and bytes outside ASCII refuse
  // the address.
  for (char c : rest)
    if (static_cast<unsigned char>(c) <= ' ' || static_cast<unsigned char>(c) >= 0x7F) return "";
  return host;
}

TEST(FirmwareCatalogue, BuiltInAddressesAreWellFormedAndToolsAreTheMakersOwn) {
  // Each tool's official page lies on its maker's own domain.
  const std::map<std::string, std::string> maker_domain = {
      {"samsung_magician", "samsung.com"},      {"sandisk_dashboard", "sandisk.com"},
      {"crucial_storage_executive", "crucial.com"}, {"micron_storage_executive", "micron.com"},
      {"kingston_ssd_manager", "kingston.com"}, {"intel_mas", "intel.com"},
      {"solidigm_storage_tool", "solidigm.com"}, {"skhynix_drive_manager", "skhynix.com"},
      {"seagate_seatools", "seagate.com"},      {"sabrent_control_panel", "sabrent.com"},
  };
  const auto& tools = load_tools_catalogue();
  ASSERT_TRUE(tools) << tools.error();
  for (const auto& tool : *tools) {
    const std::string host = https_host(tool.official_url);
    ASSERT_FALSE(host.empty()) << tool.official_url;
    auto domain = maker_domain.find(tool.id);
    // A tool added to the catalogue without an entry in the map stops the test here, before the
    // iterator is used.
    ASSERT_NE(domain, maker_domain.end()) << "no maker domain listed for " << tool.id;
    // The dot in front of the domain matters: without it a longer, unrelated name that merely ends
    // in the same letters would pass.
    EXPECT_TRUE(host == domain->second || host.ends_with("." + domain->second)) << tool.id << ": " << host;
  }
  const auto& advisories = load_advisory_catalogue();
  ASSERT_TRUE(advisories) << advisories.error();
  for (const auto& a : *advisories) {
    EXPECT_FALSE(a.sources.empty()) << a.id;
    for (const auto& source : a.sources) EXPECT_FALSE(https_host(source).empty()) << a.id << ": " << source;
    if (a.vendor_tool) {
      // An advisory names its tool by id, so the id must be one of the tools listed above.
      EXPECT_TRUE(maker_domain.contains(*a.vendor_tool)) << a.id;
    }
  }
}

}  // namespace
}  // namespace vl::diagnostics
