/*
 * Checks how the engine registry describes itself, how its native engines answer describe,
 * validate and probe, which engine is picked to read a candidate, and what the default validator
 * reports. Two of the tests share a registry of the real native engines plus two scripted
 * adapters, so their results do not depend on installed tools. The native engines are reached by
 * position, native.meta first and native.carve second, so a change in build order breaks these
 * tests.
 */
#include "engine/registry.h"

#include <gtest/gtest.h>

#include "domain/version.h"
#include "engine/native/carve.h"
#include "engine/native/meta.h"
#include "engine_doubles.h"
#include "support/memory_source.h"

namespace vl::engine {
namespace {

// The adapters' scans return an empty summary and emit no candidates. The order they are added in
// is the order the description test expects.
EngineRegistry registry_without_tools() {
  EngineRegistry r = build_native_registry();
  auto none = [](const CancelFlag&, const CandidateSink&) -> Result<ScanSummary> { return ScanSummary{}; };
  r.adapter_engines.push_back(std::make_shared<test::ScriptedEngine>("adapter.photorec", none, false, EngineTrack::A));
  r.adapter_engines.push_back(std::make_shared<test::ScriptedEngine>("adapter.winfr", none, false, EngineTrack::A));
  return r;
}

TEST(Registry, DescribesItselfWithEveryEngine) {
  const auto d = describe_engine_registry(registry_without_tools());
  EXPECT_EQ(d.engine_id, "hybrid");
  EXPECT_EQ(d.track, EngineTrack::B);
  // One line per member: its id and its version.
  const std::string v(vl::kVersion);
  // The scripted adapters report no version, so their entries end at the equals sign.
  EXPECT_EQ(d.detail, (std::vector<std::string>{"native.meta=" + v, "native.carve=" + v, "adapter.photorec=",
                                                "adapter.winfr="}));
}

TEST(Registry, NativeEnginesDescribeThemselvesAndNeverValidate) {
  const auto r = build_native_registry();
  const auto meta = r.native_engines[0]->describe();
  EXPECT_EQ(meta.engine_id, "native.meta");
  // A literal, unlike the kVersion used above, so it has to be edited whenever the engine reports
  // a new version.
  EXPECT_EQ(meta.version, "1.0.13");
  EXPECT_EQ(meta.detail.front(), "ntfs");
  EXPECT_EQ(r.native_engines[1]->describe().detail, std::vector<std::string>{"68 signatures"});
  for (const auto& e : r.native_engines) {
    EXPECT_EQ(e->validate().error(), DomainError(ErrorKind::NotSupported, "use the independent validator"));
  }
  test::MemorySource empty({});
  EXPECT_FALSE(r.native_engines[1]->probe(empty, {}, {})->supported);
}

TEST(Registry, FindsTheEngineThatReadsACandidate) {
  const auto r = registry_without_tools();
  auto c = [](std::string engine, std::vector<std::string> sources, bool extents, bool inline_data, bool staged) {
    RecoveryCandidate x = new_candidate("id", std::move(engine), FileKind::Jpeg, DiscoveryMethod::FilesystemMetadata);
    // Drops any sources new_candidate put in, so a case with an empty list names its engine
    // through engine_id alone.
    x.sources.clear();
    for (auto& s : sources) x.sources.push_back({s, DiscoveryMethod::FilesystemMetadata, ""});
    if (extents) x.source_extents = {{0, 10, false}};
    if (inline_data) x.inline_data = std::vector<uint8_t>{1};
    if (staged) x.staged_path = "/stage/x";
    return x;
  };
  struct Case {
    const char* name;
    RecoveryCandidate candidate;
    const char* engine;  // nullptr: none
  };
  // No registered engine is called native.ntfs, yet a candidate with extents resolves to
  // native.meta; adding native.carve as a source sends the same extents to the carver. Without
  // extents, inline data or a staged path, even a registered id yields no engine.
  const std::vector<Case> cases = {
      {"driver tag falls back to native.meta", c("native.ntfs", {}, true, false, false), "native.meta"},
      {"inline carved data goes to native.carve", c("native.carve", {}, false, true, false), "native.carve"},
      {"merged ntfs+carve goes to native.carve", c("native.ntfs", {"native.ntfs", "native.carve"}, true, false, false),
       "native.carve"},
      {"nothing to read from", c("native.carve", {}, false, false, false), nullptr},
      {"staged file named by a source", c("x", {"adapter.winfr"}, false, false, true), "adapter.winfr"},
  };
  for (const auto& k : cases) {
    auto e = find_engine_for_candidate(r, k.candidate);
    if (k.engine == nullptr) {
      EXPECT_EQ(e, nullptr) << k.name;
    } else {
      // A null ends the whole test here, because the next line dereferences e.
      ASSERT_NE(e, nullptr) << k.name;
      EXPECT_EQ(e->id(), k.engine) << k.name;
    }
  }
}

TEST(Registry, DefaultValidatorAnswers) {
  const auto v = make_default_validator();
  const std::vector<uint8_t> bytes{1, 2, 3};
  CancelFlag cancelled;
  cancelled.cancel();
  EXPECT_EQ(v->validate({}, FileKind::Jpeg, {}),
            (ValidationReport{"independent", {"empty"}, IntegrityStatus::Invalid}));
  // The input is not empty, so the cancelled flag alone decides this answer.
  EXPECT_EQ(v->validate(bytes, FileKind::Jpeg, cancelled).issues, std::vector<std::string>{"cancelled"});
  EXPECT_EQ(v->validate(bytes, FileKind::Jpeg, {}),
            (ValidationReport{"independent", {"structure_validator_not_available"}, IntegrityStatus::Unknown}));
  EXPECT_FALSE(native::validate_carved_bytes(bytes));
}

}  // namespace
}  // namespace vl::engine
