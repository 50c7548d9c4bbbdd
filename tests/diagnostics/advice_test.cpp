/*
 * Checks how known facts about a drive become an ordered list of advice, each item with a key, a
 * priority and the reasons behind it. Each test fills only some fields of a request and compares
 * the whole list, so order, priorities and reasons are all fixed, and an extra item fails as well.
 * The last two tests cover the merging of repeated items and the JSON form.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "diagnostics/advice.h"
#include "domain/json/report_json.h"

namespace vl::diagnostics {
namespace {

using P = AdvicePriority;
using Items = std::vector<AdviceItem>;

TEST(DriveAdvice, NothingKnownAsksForAScan) {
  EXPECT_EQ(build_drive_advice({}), (Items{{"advice.no_action_needed", P::Info, {"health.unknown_insufficient_data"}},
                                           {"advice.run_surface_scan", P::Info, {}}}));
  // An overall status that is set to Unknown differs from one that is not set: the reason for
  // missing data and the advice to scan both go away.
  AdviceRequest unknown;
  unknown.overall = HealthStatus::Unknown;
  EXPECT_EQ(build_drive_advice(unknown), (Items{{"advice.no_action_needed", P::Info, {}}}));
}

// The Critical items all carry the health reason, while the pending recovery and the TRIM support
// each add an item with a reason of their own. Trimming is offered only as something for after the
// recovery.
TEST(DriveAdvice, DangerPendingAndSsdWithTrim) {
  AdviceRequest q;
  q.overall = HealthStatus::Danger;
  q.recovery_pending = true;
  q.media = MediaKind::Ssd;
  q.trim_supported = true;
  EXPECT_EQ(build_drive_advice(q), (Items{{"advice.stop_using_drive", P::Critical, {"health.danger"}},
                                          {"advice.image_drive_before_recovery", P::Critical, {"health.danger"}},
                                          {"advice.backup_first", P::Critical, {"health.danger"}},
                                          {"advice.do_not_write_to_source", P::High, {"recovery.pending"}},
                                          {"advice.retrim_available_after_recovery", P::Info, {"ssd.trim_supported"}},
                                          {"advice.monitor_regularly", P::Info, {}}}));
}

TEST(DriveAdvice, SurfaceAbortOnARemovableStick) {
  AdviceRequest q;
  q.removable = true;
  // The leading true is the advice to abort the scan. It alone brings the same three Critical
  // items as a drive in danger, with another reason, though no overall health is set. Being
  // removable adds the hint to try another port.
  q.surface = SurfaceSummary{true, 0, 0, 0, 0};
  EXPECT_EQ(build_drive_advice(q), (Items{{"advice.stop_using_drive", P::Critical, {"surface.abort_recommended"}},
                                          {"advice.image_drive_before_recovery", P::Critical, {"surface.abort_recommended"}},
                                          {"advice.backup_first", P::Critical, {"surface.abort_recommended"}},
                                          {"advice.try_other_port_or_reader", P::Normal, {"removable.read_errors"}},
                                          {"advice.monitor_regularly", P::Info, {}}}));
}

TEST(DriveAdvice, LikelyFakeCapacity) {
  AdviceRequest q;
  q.capacity = CapacitySummary{8589934592ull, CapacityVerdict::LikelyFake};
  // All four items share these two reasons; the suspected real size is given in plain bytes, here
  // 8 GiB. Neither the scan nor the regular monitoring is advised in this case.
  const std::vector<std::string> r{"capacity.verdict:LikelyFake", "capacity.suspected_real_bytes:8589934592"};
  EXPECT_EQ(build_drive_advice(q), (Items{{"advice.backup_first", P::High, r},
                                          {"advice.do_not_store_beyond_real_capacity", P::High, r},
                                          {"advice.replace_counterfeit_media", P::Normal, r},
                                          {"advice.confirm_with_destructive_capacity_test_after_backup", P::Normal, r}}));
}

TEST(DriveAdvice, HddCounters) {
  AdviceRequest q;
  q.media = MediaKind::Hdd;
  q.reallocated_sectors = 5;
  EXPECT_EQ(build_drive_advice(q), (Items{{"advice.backup_first", P::High, {"health.degraded"}},
                                          {"advice.plan_replacement", P::Normal, {"smart.reallocated_sectors:5"}},
                                          {"advice.monitor_regularly", P::Info, {}}}));
  // The reallocated count of 5 is still set. The pending sectors take over: they become the reason
  // for the backup in place of the general one, and the advice to plan a replacement disappears.
  q.pending_sectors = 3;
  auto items = build_drive_advice(q);
  // Fatal, so that items[0] is not read from an empty list.
  ASSERT_EQ(items.size(), 4u);
  EXPECT_EQ(items[0].reasons, std::vector<std::string>{"smart.pending_sectors:3"});
  for (const auto& i : items) EXPECT_NE(i.key, "advice.plan_replacement");
}

// The wear limit is 90 and includes 90 itself. At 89 the answer is the same as for a request with
// nothing known, so wear below the limit does not count as a sign of good health.
TEST(DriveAdvice, SsdWearThreshold) {
  AdviceRequest q;
  q.media = MediaKind::Ssd;
  q.ssd_percent_used = 89;
  EXPECT_EQ(build_drive_advice(q), (Items{{"advice.no_action_needed", P::Info, {"health.unknown_insufficient_data"}},
                                          {"advice.run_surface_scan", P::Info, {}}}));
  q.ssd_percent_used = 90;
  EXPECT_EQ(build_drive_advice(q), (Items{{"advice.backup_first", P::High, {"health.degraded"}},
                                          {"advice.plan_replacement", P::High, {"ssd.percent_used:90"}},
                                          {"advice.monitor_regularly", P::Info, {}}}));
  // The same wear value on a hard disk still leads to a backup, but the replacement advice that
  // quotes SSD wear is left out.
  q.media = MediaKind::Hdd;
  EXPECT_EQ(build_drive_advice(q), (Items{{"advice.backup_first", P::High, {"health.degraded"}},
                                          {"advice.monitor_regularly", P::Info, {}}}));
}

TEST(DriveAdvice, MergingKeepsFirstPositionAndRaisesPriority) {
  Items items;
  add_advice(items, "a", P::Info, {"x"});
  add_advice(items, "b", P::Normal, {});
  // The second "a" adds no item: the first one stays in front, rises from Info to High, and gains
  // "y" while "x" is not repeated.
  add_advice(items, "a", P::High, {"x", "y"});
  EXPECT_EQ(items, (Items{{"a", P::High, {"x", "y"}}, {"b", P::Normal, {}}}));
}

// The priority is written in lower case, and the reasons stay an array even when there is just
// one.
TEST(DriveAdvice, ItemsAsJson) {
  EXPECT_EQ(json::write_recommendations({{"advice.backup_first", P::High, {"health.degraded"}}}).dump(),
            R"([{"key":"advice.backup_first","priority":"high","reasons":["health.degraded"]}])");
}

}  // namespace
}  // namespace vl::diagnostics
