// The page keeps copies of a few core tables (file kinds, their extensions and categories,
// the error codes) and its demo backend answers with the core's reply shapes. Both are
// checked by the page's tests against tests/ui/core_tables.json; this test checks that file
// against the core itself, so neither side can drift without a test failing.
//
// To refresh the file after a deliberate change of the core, run this test with
// VL_WRITE_CORE_TABLES=1 and commit the result.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/job_json.h"
#include "app/results/results_json.h"
#include "domain/file_kind.h"
#include "domain/json/report_json.h"
#include "domain/json/writer.h"
#include "engine/registry.h"
#include "ipc/commands/registry.h"
#include "ipc/events.h"
#include "ipc/ipc_fixture.h"

namespace vl::ipc {
namespace {

// A reply reduced to its shape: the members of objects, the first element of arrays and
// the JSON type of everything else.
nlohmann::json shape_of(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::object: {
      nlohmann::json out = nlohmann::json::object();
      // Recurses member by member. The default nlohmann object keeps its keys sorted, so the order
      // in which the core wrote them does not reach the shape.
      for (const auto& [key, member] : value.items()) out[key] = shape_of(member);
      return out;
    }
    case nlohmann::json::value_t::array: {
      nlohmann::json out = nlohmann::json::array();
      // The first element stands for the whole list: [1, 2] becomes ["number"], while an empty
      // list stays [] and tells nothing of its elements. The samples below therefore put one entry
      // in the lists they fill.
      if (!value.empty()) out.push_back(shape_of(value.front()));
      return out;
    }
    case nlohmann::json::value_t::string: return "string";
    case nlohmann::json::value_t::boolean: return "boolean";
    case nlohmann::json::value_t::null: return "null";
    default: return "number";
  }
}

template <typename Fn>
nlohmann::json written_shape(Fn&& fn) {
  // fn must leave one complete JSON value in the writer, because parse throws on text that is cut
  // short or followed by more.
  json::Writer w;
  fn(w);
  return shape_of(nlohmann::json::parse(w.take()));
}

RecoveryCandidate sample_candidate() {
  // Optional members and lists are filled on purpose: an empty list would give a shape that hides
  // the type of its elements.
  RecoveryCandidate c = new_candidate("n-1", "native.meta", FileKind::Jpeg, DiscoveryMethod::FilesystemMetadata);
  c.original_path = "Users/Demo/a.jpg";
  c.original_name = "a.jpg";
  c.size_estimate = 100;
  c.source_extents.push_back(Extent{4096, 100, false});
  c.confidence_reasons.push_back("mft_record_intact");
  c.warnings.push_back("clusters_reused");
  c.modified = 1'600'000'000;
  c.created = 1'600'000'000;
  return c;
}

nlohmann::json core_tables() {
  nlohmann::json tables;
  nlohmann::json kinds = nlohmann::json::array();
  nlohmann::json extensions = nlohmann::json::object();
  nlohmann::json categories = nlohmann::json::object();
  for (FileKind kind : all_file_kinds()) {
    const std::string name(file_kind_name(kind));
    kinds.push_back(name);
    extensions[name] = std::string(extension_of_kind(kind));
    categories[name] = std::string(file_category_name(category_of_kind(kind)));
  }
  tables["kinds"] = kinds;
  tables["extensions"] = extensions;
  tables["categories"] = categories;
  nlohmann::json codes = nlohmann::json::array();
  for (size_t k = 0; k < kErrorKindCount; ++k) codes.push_back(std::string(error_kind_code(static_cast<ErrorKind>(k))));
  tables["errorCodes"] = codes;
  tables["engineTracks"] = nlohmann::json::array();
  for (EngineTrack track : {EngineTrack::A, EngineTrack::B, EngineTrack::C})
    tables["engineTracks"].push_back(std::string(json::engine_track_letter(track)));

  // The command table and its request index, as the declarations build them.
  nlohmann::json commands = nlohmann::json::object();
  for (const CommandDecl& decl : declared_commands()) {
    nlohmann::json entry;
    entry["kind"] = decl.kind == CommandKind::Sync ? "sync" : "async";
    entry["built"] = decl.built();
    entry["request"] = decl.request.empty() ? nlohmann::json() : nlohmann::json(std::string(decl.request));
    nlohmann::json fields = nlohmann::json::array();
    for (const FieldSpec& field : decl.fields) {
      nlohmann::json f{{"name", std::string(field.name)},
                       {"type", std::string(field_type_name(field.type))},
                       {"presence", std::string(presence_name(field.presence))}};
      if (!field.choices.empty()) {
        f["choices"] = nlohmann::json::array();
        for (std::string_view choice : field.choices) f["choices"].push_back(std::string(choice));
      }
      if (field.record != nullptr) f["record"] = std::string(field.record->name);
      fields.push_back(std::move(f));
    }
    entry["fields"] = std::move(fields);
    commands[std::string(decl.name)] = std::move(entry);
  }
  tables["commandCount"] = command_count();
  tables["commands"] = std::move(commands);

  // Replies of the commands, taken from the core's own writers.
  nlohmann::json shapes;
  Fixture f(std::make_shared<const engine::EngineRegistry>(engine::build_native_registry()));
  auto reply = [&](const std::string& name, nlohmann::json req) {
    auto answer = f.call(name, nlohmann::json{{"req", std::move(req)}});
    EXPECT_TRUE(answer && answer->ok) << name;
    return shape_of(nlohmann::json::parse(answer->json));
  };
  shapes["app_info"] = reply("app_info", nullptr);
  shapes["get_settings"] = reply("get_settings", nullptr);
  shapes["check_destination"] =
      reply("check_destination", {{"sourcePath", "/nonexistent/a.img"}, {"destDir", ::testing::TempDir()}});

  const std::string job_id = app::next_job_id(*f.app, "scan");
  auto job = app::new_job(job_id, app::JobKind::Scan, "/nonexistent/a.img", std::nullopt);
  app::merge_into_job(*job, sample_candidate());
  app::register_job(*f.app, job);
  shapes["list_candidates"] = reply("list_candidates", {{"jobId", job_id}});
  shapes["result_summary"] = reply("result_summary", {{"jobId", job_id}});
  shapes["folder_children"] = reply("folder_children", {{"jobId", job_id}});

  JobProgress progress;
  progress.engine_id = "native.meta";
  shapes["event:job://progress"] = shape_of(nlohmann::json::parse(job_progress_payload(job_id, progress, 1)));
  app::JobStatus recover;
  recover.job_id = "recover-1-2";
  recover.kind = app::JobKind::Recover;
  recover.progress = progress;
  recover.summaries.push_back(ScanSummary{"native.meta", 1, 2, 0, 3, false, {"w"}, false});
  recover.engine_failures.emplace_back("adapter.photorec", DomainError(ErrorKind::EngineUnavailable, "x"));
  engine::RecoveryResult result;
  result.candidate_id = "n-1";
  result.output_path = "/out/a.jpg";
  result.validation = ValidationReport{"independent", {"issue"}, IntegrityStatus::Validated};
  result.sha256 = Sha256Digest{};
  result.error = ErrorKind::Internal;
  result.warnings.push_back("w");
  recover.results = std::make_shared<const app::RecoveryResults>(app::RecoveryResults{result});
  recover.error = "e";
  recover.finished_at = 1;
  recover.parent_job = job_id;
  recover.warnings.push_back("w");
  shapes["job_status"] = written_shape([&](json::Writer& w) { app::write_job_status(w, recover); });
  shapes["job_results"] =
      written_shape([&](json::Writer& w) { app::write_result_page(w, app::ResultPage{1, *recover.results}); });

  app::results::DuplicateAnalysis duplicates;
  duplicates.top_groups.push_back(app::results::DuplicateGroup{"jpg", "a", {"b"}, 10});
  shapes["find_duplicates"] = written_shape([&](json::Writer& w) { app::results::write_duplicate_report(w, duplicates); });
  app::results::DamageSummary damage;
  damage.top.push_back(app::results::DamagedFile{"a", "a.jpg", 10, 5});
  shapes["damaged_files"] = written_shape([&](json::Writer& w) { app::results::write_damage_summary(w, damage); });
  shapes["preview_candidate"] = written_shape(
      [&](json::Writer& w) { app::results::write_preview_payload(w, {"image/png", "AA==", false, "note"}); });
  shapes["hex_candidate"] = written_shape(
      [&](json::Writer& w) { app::results::write_hex_view(w, app::results::build_hex_view(std::vector<uint8_t>{1}, 0, 1)); });
  tables["shapes"] = shapes;
  return tables;
}

TEST(CoreTablesTest, PageCopyMatchesTheCore) {
  const std::filesystem::path file = std::filesystem::path(VL_SOURCE_DIR) / "tests/ui/core_tables.json";
  const nlohmann::json tables = core_tables();
  // The text is the same from run to run, because the keys are sorted and the shapes hold types
  // instead of values: job ids and temporary paths never reach it. The final newline is part of
  // the comparison.
  const std::string text = tables.dump(2) + "\n";
  if (std::getenv("VL_WRITE_CORE_TABLES") != nullptr) {
    // The temporary stream closes at the end of this statement, so the new text is written out
    // before the file is read below, and a refreshing run compares against its own output.
    std::ofstream(file) << text;
  }
  std::ifstream in(file);
  std::stringstream stored;
  stored << in.rdbuf();
  // A file that cannot be opened leaves stored empty, so it fails here with the same hint as an
  // outdated one.
  EXPECT_EQ(stored.str(), text) << "tests/ui/core_tables.json is out of date; run with VL_WRITE_CORE_TABLES=1";
}

}  // namespace
}  // namespace vl::ipc
