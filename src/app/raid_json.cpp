/*
 * Writes RAID detections and definitions into a json::Writer, field by field in output order. A
 * detection nests the md superblock of each member that has one, then joins every suggestion to
 * its config by position. Optional values without content are written as null so that their keys
 * stay present; only the superblock's warnings are left out when empty.
 */
#include "app/raid_json.h"

#include "app/targets.h"
#include "domain/json/raid_json.h"
#include "fs/driver.h"

namespace vl::app {

namespace {

// The key is written before the test because a JSON key needs a value in both cases.
void optional_text(json::Writer& w, std::string_view key, const std::optional<std::string>& text) {
  w.key(key);
  if (text)
    w.string(*text);
  else
    w.null();
}

void optional_uint(json::Writer& w, std::string_view key, const std::optional<uint64_t>& value) {
  w.key(key);
  if (value)
    w.uint(*value);
  else
    w.null();
}

}  // namespace

void write_md_superblock(json::Writer& w, const storage::MdSuperblock& md) {
  w.begin_object();
  w.member("version", std::string_view(md.version));
  w.member("arrayUuid", std::string_view(md.arrayUuid));
  // The raw number goes out beside the decoded level, so a level without a decoded form still
  // shows what was stored. It is written signed, since md uses negative levels, such as -1 for
  // linear.
  w.key("rawLevel");
  w.sint(md.rawLevel);
  w.key("level");
  if (md.level)
    w.string(raid_level_text(*md.level));
  else
    w.null();
  w.member("rawLayout", uint64_t{md.rawLayout});
  w.key("layout");
  if (md.layout)
    w.string(raid_layout_text(*md.layout));
  else
    w.null();
  w.member("chunkBytes", md.chunkBytes);
  w.member("raidDisks", uint64_t{md.raidDisks});
  // Widened only when present: an absent role has to stay null, because 0 is a valid role.
  optional_uint(w, "role", md.role ? std::optional<uint64_t>(*md.role) : std::nullopt);
  w.member("dataOffset", md.dataOffset);
  optional_uint(w, "dataSize", md.dataSize);
  w.member("events", md.events);
  w.member("name", std::string_view(md.name));
  if (!md.warnings.empty()) {
    w.key("warnings");
    w.begin_array();
    for (const auto& warning : md.warnings) w.string(warning);
    w.end_array();
  }
  w.end_object();
}

void write_raid_detection(json::Writer& w, const RaidDetectionResult& result) {
  const storage::RaidDetection& d = result.detection;
  w.begin_object();
  w.key("members");
  w.begin_array();
  for (const auto& member : d.members) {
    w.begin_object();
    w.member("index", member.index);
    w.member("size", member.size);
    w.key("mdadm");
    if (member.mdadm)
      write_md_superblock(w, *member.mdadm);
    else
      w.null();
    optional_text(w, "startSignature", member.startSignature);
    w.end_object();
  }
  w.end_array();
  w.key("suggestions");
  w.begin_array();
  // Suggestions and configs are parallel lists, and the shorter one ends the loop: 3 suggestions
  // with 2 configs give 2 entries, with no read past either end.
  for (size_t i = 0; i < d.suggestions.size() && i < result.configs.size(); ++i) {
    const storage::RaidSuggestion& s = d.suggestions[i];
    w.begin_object();
    w.key("config");
    json::write_raid_config(w, result.configs[i]);
    w.member("score", uint64_t{s.score});
    optional_text(w, "filesystem", s.filesystem);
    w.key("evidence");
    w.begin_array();
    for (const auto& key : s.evidence) w.string(key);
    w.end_array();
    w.member("method", std::string_view(s.method));
    w.end_object();
  }
  w.end_array();
  w.member("tried", uint64_t{d.tried});
  w.member("truncated", d.truncated);
  w.end_object();
}

void write_raid_definition(json::Writer& w, const RaidDefinition& definition) {
  w.begin_object();
  w.member("path", std::string_view(definition.path));
  w.member("displayName", std::string_view(definition.displayName));
  w.member("size", definition.size);
  w.key("config");
  json::write_raid_config(w, definition.config);
  // Both lists are written even when empty, as [], so a reader can loop over them without testing
  // for the key.
  w.key("filesystems");
  w.begin_array();
  for (const auto& probe : definition.filesystems) fs::write_volume_probe(w, probe);
  w.end_array();
  w.key("partitions");
  w.begin_array();
  for (const auto& partition : definition.partitions) write_partition_entry(w, partition);
  w.end_array();
  w.end_object();
}

}  // namespace vl::app
