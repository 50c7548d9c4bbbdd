/*
 * Sorts source texts by their prefix: a virtual id is looked up in the App's table and its members
 * are opened and assembled, while other text goes straight to the storage layer. Ids are
 * lower-cased both on storing and on lookup, so a caller may send either case. Defining a RAID
 * validates and opens the members before it stores the config, so a set that cannot be assembled
 * never gets an id. Detection opens its members too but stores nothing; it only hands back
 * configs.
 */
#include "app/sources.h"

#include <mutex>
#include <shared_mutex>
#include <unordered_set>

#include <fmt/format.h>

#include "app/jobs.h"
#include "carving/text_rules.h"
#include "engine/runner.h"
#include "safety/destination.h"
#include "storage/source.h"

namespace vl::app {

namespace {

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string ascii_lowercase(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

// Serves only to compare paths: "/Images/A.img" and "\images\a.img" both give "\images\a.img". The
// path that gets opened keeps its own spelling.
std::string member_key(const std::string& path) {
  std::string key = path;
  for (char& c : key) c = c == '/' ? '\\' : ascii_lower(c);
  return key;
}

std::string_view raid_level_display(RaidLevel level) {
  switch (level) {
    case RaidLevel::Raid0: return "RAID 0";
    case RaidLevel::Raid1: return "RAID 1";
    case RaidLevel::Raid5: return "RAID 5";
    case RaidLevel::Raid6: return "RAID 6";
    case RaidLevel::Raid10: return "RAID 10";
    case RaidLevel::Jbod: return "JBOD";
  }
  return "RAID";
}

// True when the text holds only Unicode white space (or nothing). A byte that does not start
// a valid UTF-8 character counts as a visible one.
bool is_blank_text(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    const auto b0 = static_cast<unsigned char>(text[i]);
    uint32_t cp = b0;
    size_t n = 1;
    if (b0 >= 0x80) {
      // The lead byte gives the length and the first bits, and each following byte adds six more.
      // For E3 80 80, cp goes 0x3, 0xC0, 0x3000, the ideographic space, so the text still counts
      // as blank.
      if ((b0 & 0xE0) == 0xC0) n = 2, cp = b0 & 0x1Fu;
      else if ((b0 & 0xF0) == 0xE0) n = 3, cp = b0 & 0x0Fu;
      else return false;  // no white space lies beyond the three-byte forms
      // A character cut off by the end of the text counts as visible; the check also keeps the
      // inner loop inside the text.
      if (i + n > text.size()) return false;
      for (size_t k = 1; k < n; ++k) {
        const auto b = static_cast<unsigned char>(text[i + k]);
        if ((b & 0xC0) != 0x80) return false;
        cp = (cp << 6) | (b & 0x3Fu);
      }
    }
    if (!carving::is_unicode_white_space(cp)) return false;
    i += n;
  }
  return true;
}

DomainError invalid(std::string_view text) { return DomainError(ErrorKind::InvalidData, std::string(text)); }

ScanOptions probe_options(const App& app) {
  ScanOptions options;
  options.executor = &app.executor;
  options.max_candidates = kDefaultMaxCandidates;
  options.candidate_size_cap = kDefaultCandidateSizeCap;
  options.max_consecutive_read_errors = kDefaultMaxConsecutiveReadErrors;
  options.include_live = false;
  options.mode = ScanMode::Recommended;
  return options;
}

}  // namespace

bool is_virtual_source_id(std::string_view text) {
  if (text.size() < kVirtualSourcePrefix.size()) return false;
  if (text.size() > kVirtualSourcePrefix.size() &&
      (static_cast<unsigned char>(text[kVirtualSourcePrefix.size()]) & 0xC0) == 0x80)
    return false;
  // The prefix constant is already lower case, so only the text is folded; the size check above
  // keeps the index in range.
  for (size_t i = 0; i < kVirtualSourcePrefix.size(); ++i)
    if (ascii_lower(text[i]) != kVirtualSourcePrefix[i]) return false;
  return true;
}

// load_session_file relies on this failing for an unknown id: only then does it store the config
// saved in the session.
Result<RaidConfig> resolve_virtual_source(const App& app, std::string_view id) {
  auto config = app.virtual_source(ascii_lowercase(id));
  if (!config) return fail(invalid(codes::kVirtualSourceUnknown));
  return std::move(*config);
}

Result<std::unique_ptr<storage::RaidSource>> open_virtual_raid(const App& app, const RaidConfig& config) {
  std::vector<BlockSourcePtr> members;
  members.reserve(config.members.size());
  for (const auto& member : config.members) {
    // A missing member keeps its slot as a null pointer, since dropping it would shift the later
    // members away from their places in the geometry.
    if (!member) {
      members.push_back(nullptr);
      continue;
    }
    VL_TRY(auto opened, storage::open_source(app.host, *member, app.executor));
    members.push_back(BlockSourcePtr(std::move(opened)));
  }
  return storage::assemble_raid(std::move(members), config.geometry);
}

Result<BlockSourcePtr> resolve_source(const App& app, const std::string& source) {
  if (is_virtual_source_id(source)) {
    VL_TRY(auto config, resolve_virtual_source(app, source));
    VL_TRY(auto raid, open_virtual_raid(app, config));
    return BlockSourcePtr(std::move(raid));
  }
  VL_TRY(auto opened, storage::open_source(app.host, source, app.executor));
  return BlockSourcePtr(std::move(opened));
}

// The count is checked last, so 33 entries with a repeated path report the duplicate, not the
// count. Missing entries skip the path checks but still count towards the limit.
Status validate_raid_members(const std::vector<std::optional<std::string>>& members) {
  std::unordered_set<std::string> keys;
  for (const auto& member : members) {
    if (!member) continue;
    if (is_blank_text(*member)) return fail(invalid(codes::kRaidMemberPathEmpty));
    if (is_virtual_source_id(*member)) return fail(invalid(codes::kRaidNestedUnsupported));
    if (!keys.insert(member_key(*member)).second) return fail(invalid(codes::kRaidDuplicateMember));
  }
  if (members.empty() || members.size() > kMaxRaidDefinitionMembers)
    return fail(invalid(codes::kRaidMemberCountInvalid));
  return {};
}

void store_virtual_source(App& app, std::string_view id, const RaidConfig& config) {
  app.put_virtual_source(ascii_lowercase(id), config);
}

std::string raid_display_name(const RaidConfig& config) {
  // The size includes missing members: a RAID 5 of four slots with one absent still reads "4
  // disks".
  if (config.label) return *config.label;
  return fmt::format("{} \u00B7 {} disks", raid_level_display(config.geometry.level), config.members.size());
}

Result<RaidDefinition> define_raid(App& app, const RaidConfig& config, const CancelFlag& cancel) {
  VL_TRY_STATUS(validate_raid_members(config.members));
  // The set stays open to the end of the function, because its length and the probe below are read
  // from it.
  VL_TRY(auto raid, open_virtual_raid(app, config));

  std::optional<std::string> id;
  for (const auto& [key, stored] : app.virtual_sources()) {
    if (stored == config) {
      id = key;
      break;
    }
  }
  if (!id) {
    id = std::string(kVirtualSourcePrefix) + next_job_id(app, "raid");
    store_virtual_source(app, *id, config);
  }

  RaidDefinition definition;
  definition.path = *id;
  definition.displayName = raid_display_name(config);
  definition.size = raid->len();
  definition.config = config;
  // Without engines the definition still succeeds, with its file system and partition lists left
  // empty.
  if (app.engines) {
    engine::ProbeReport report = engine::probe_with_all_engines(*app.engines, *raid, probe_options(app), cancel);
    definition.filesystems = std::move(report.filesystems);
    definition.partitions = std::move(report.partitions);
  }
  return definition;
}

Result<RaidDetectionResult> detect_raid(const App& app, const std::vector<std::string>& member_paths,
                                        const CancelFlag& cancel) {
  std::vector<std::optional<std::string>> as_members(member_paths.begin(), member_paths.end());
  VL_TRY_STATUS(validate_raid_members(as_members));
  std::vector<BlockSourcePtr> opened;
  opened.reserve(member_paths.size());
  // Opened in the order given, so opened[i] belongs to member_paths[i]; the slot numbers in the
  // suggestions are turned back into paths on that basis.
  for (const auto& path : member_paths) {
    VL_TRY(auto source, storage::open_source(app.host, path, app.executor));
    opened.push_back(BlockSourcePtr(std::move(source)));
  }
  const storage::RaidDetectOptions options;  // 60 s, permutations up to 5 members, 8 kept, 20,000 tries
  RaidDetectionResult result;
  result.detection = storage::detect_raid_layout(opened, options, cancel);
  for (const auto& suggestion : result.detection.suggestions) {
    RaidConfig config;
    config.geometry = suggestion.config;
    // A slot holds an index into member_paths. With paths {a, b}, the slots {1, none, 0} become
    // the members {b, missing, a}; an index out of range also becomes a missing member.
    for (const auto& slot : suggestion.members) {
      if (slot && *slot < member_paths.size())
        config.members.emplace_back(member_paths[*slot]);
      else
        config.members.emplace_back(std::nullopt);
    }
    result.configs.push_back(std::move(config));
  }
  return result;
}

std::vector<std::string> raid_member_paths(const RaidConfig& config) {
  std::vector<std::string> out;
  for (const auto& member : config.members)
    if (member) out.push_back(*member);
  return out;
}

std::vector<std::string> source_safety_paths(const App& app, const std::string& source) {
  if (is_virtual_source_id(source)) {
    if (auto config = resolve_virtual_source(app, source)) return raid_member_paths(*config);
  }
  return {source};
}

bool path_on_source_volume(const App& app, const std::string& source, const std::string& path) {
  // A question only: the folder asked about is never written to. An image file's source is the
  // file systems mounted from it, as a device's is its own.
  return safety::folder_on_sources(app.host, path, source_safety_paths(app, source));
}

}  // namespace vl::app
