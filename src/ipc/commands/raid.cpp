// Rebuilding a RAID set from its members: proposing geometries, and defining one as a virtual
// source ("raid://...") the other commands accept like a disk.

#include <array>

#include "app/raid_json.h"
#include "app/sources.h"
#include "domain/json/raid_json.h"
#include "ipc/commands/registry.h"

namespace vl::ipc {

namespace {

// Keep these texts in step with json::raid_level_from_text: one accepted here but unknown there
// would pass the reader and then turn into Raid0 in raid_config_of. The request table holds only a
// span over the array, so the array needs static storage.
constexpr std::array<std::string_view, 6> kLevelTexts{"raid0", "raid1", "raid5", "raid6", "raid10", "jbod"};
constexpr std::array<std::string_view, 4> kLayoutTexts{"left-symmetric", "left-asymmetric", "right-symmetric",
                                                       "right-asymmetric"};

// Plain strings, unlike the members of RaidConfigReq: detection takes no null entries, as the
// field type is TextList and not OptionalTextList.
struct RaidDetectReq {
  std::vector<std::string> members;
};
constexpr auto kRaidDetectReq = request<RaidDetectReq>("RaidDetectReq", field<&RaidDetectReq::members>("members"));

// The RaidConfig record as the page sends it; the defaults are the record's own.
struct RaidConfigReq {
  // A null element becomes an empty optional and keeps its place: ["a", null, "c"] gives three
  // entries with the second empty, so the later members do not move up a position.
  std::vector<std::optional<std::string>> members;
  std::string level;
  uint64_t stripeSize = kDefaultRaidStripeSize;
  // Stays empty when not sent, which tells raid_config_of to leave the geometry's own initial
  // layout alone.
  std::optional<std::string> layout;
  uint32_t copies = kDefaultRaidCopies;
  std::vector<uint64_t> offsets;
  std::optional<uint64_t> memberSize;
  std::optional<std::string> label;
};
// Defaulted members may be left out, while Optional ones may also be null. In both cases
// bind_request stores nothing and the initial value in RaidConfigReq stands, so a default is
// changed there and not in this table.
constexpr auto kRaidConfigRecord = request<RaidConfigReq>(
    "RaidConfig", field<&RaidConfigReq::members>("members"),
    field<&RaidConfigReq::level>("level", Presence::Required, kLevelTexts),
    field<&RaidConfigReq::stripeSize>("stripeSize", Presence::Defaulted),
    field<&RaidConfigReq::layout>("layout", Presence::Defaulted, kLayoutTexts),
    field<&RaidConfigReq::copies>("copies", Presence::Defaulted),
    field<&RaidConfigReq::offsets>("offsets", Presence::Defaulted),
    field<&RaidConfigReq::memberSize>("memberSize", Presence::Optional),
    field<&RaidConfigReq::label>("label", Presence::Optional));

// Wraps the record because the page sends it under a "config" member. store_nested reads it
// through the address of kRaidConfigRecord, so that table must be a namespace-scope constant
// declared before this one.
struct RaidDefineReq {
  RaidConfigReq config;
};
constexpr auto kRaidDefineReq =
    request<RaidDefineReq>("RaidDefineReq", record_field<&RaidDefineReq::config, &kRaidConfigRecord>("config"));

// The reader has checked the texts of level and layout against the accepted ones.
RaidConfig raid_config_of(const RaidConfigReq& req) {
  // The conversion has no error path: the numbers, offsets and member list are copied as sent, and
  // a refusal of the geometry can come only from app::define_raid.
  RaidConfig config;
  config.members = req.members;
  // The fallback only satisfies the optional; with a checked text such as "raid5" the lookup
  // supplies the level.
  config.geometry.level = json::raid_level_from_text(req.level).value_or(RaidLevel::Raid0);
  config.geometry.stripeSize = req.stripeSize;
  if (req.layout) config.geometry.layout = json::raid_layout_from_text(*req.layout).value_or(RaidLayout::LeftSymmetric);
  config.geometry.copies = req.copies;
  config.geometry.offsets = req.offsets;
  config.geometry.memberSize = req.memberSize;
  config.label = req.label;
  return config;
}

// Passes the task's cancel flag down, so a detection under way can see the shell's shutdown.
[[nodiscard]] Result<std::string> raid_detect(const app::AppPtr& app, const RaidDetectReq& req,
                                              const CancelFlag& cancel) {
  VL_TRY(auto result, app::detect_raid(*app, req.members, cancel));
  return written([&](json::Writer& w) { app::write_raid_detection(w, result); });
}

[[nodiscard]] Result<std::string> raid_define(const app::AppPtr& app, const RaidDefineReq& req,
                                              const CancelFlag& cancel) {
  VL_TRY(auto definition, app::define_raid(*app, raid_config_of(req.config), cancel));
  return written([&](json::Writer& w) { app::write_raid_definition(w, definition); });
}

const CommandRegistration kRaidDetect{async_command("raid_detect", kRaidDetectReq, raid_detect)};
const CommandRegistration kRaidDefine{async_command("raid_define", kRaidDefineReq, raid_define)};

}  // namespace

}  // namespace vl::ipc
