// JSON form of a RAID definition: members, the six geometry keys, label.
#pragma once

#include <string_view>

#include "domain/error.h"
#include "domain/json/reader.h"
#include "domain/json/writer.h"
#include "domain/raid_config.h"

namespace vl::json {

// members (null for a missing member), level, stripeSize, layout, copies, offsets, then
// memberSize and label only when present.
void write_raid_config(Writer& w, const RaidConfig& config);
// The object form only (no array form); geometry refusals name the closing brace.
bool read_raid_config(Reader& r, RaidConfig& out);
// Reads a whole text holding one definition.
[[nodiscard]] Result<RaidConfig> parse_raid_config(std::string_view text);

[[nodiscard]] Result<RaidLevel> raid_level_from_text(std::string_view text);
[[nodiscard]] Result<RaidLayout> raid_layout_from_text(std::string_view text);

}  // namespace vl::json
