// Candidate sets for the results tests: hand-made rows and a seeded generator.
#pragma once

// The tables name only the fields a case is about; the rest keep their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "app/results/candidate_set.h"
#include "domain/records.h"

namespace vl::app::results::test {

struct Row {
  std::string id;
  std::optional<std::string> path;  // original_path
  std::optional<std::string> name;  // original_name
  FileKind kind = FileKind::Jpeg;
  std::optional<uint64_t> size;
  Confidence confidence = Confidence::Medium;
  bool deleted = false;
  std::optional<int64_t> modified;
};

inline RecoveryCandidate make(const Row& r) {
  RecoveryCandidate c = new_candidate(r.id, "test", r.kind, DiscoveryMethod::FilesystemMetadata);
  c.original_path = r.path;
  c.original_name = r.name;
  c.size_estimate = r.size;
  c.confidence = r.confidence;
  c.is_deleted = r.deleted;
  c.modified = r.modified;
  return c;
}

// A mixed set: ties on every key, absent sizes, times and paths, names in several scripts and
// names that are not UTF-8, folders at several depths, carved files.
inline std::vector<RecoveryCandidate> generated(size_t count, uint32_t seed) {
  std::mt19937 rng(seed);
  const std::vector<std::string> names = {"a.jpg", "A.jpg", "b.png", "ÄRGER.txt", "äpfel.pdf", "ΟΔΟΣ.doc",
                                          "Ωmega.txt", "zebra.JPG", "x\xff" "y.bin", "~$temp.docx", "Thumbs.db",
                                          "résumé.pdf", "İstanbul.png", "straße.mp4", "日本.jpg", ""};
  const std::vector<std::string> folders = {"Users\\Demo", "Users/Demo/x", "users/demo", "Photos",
                                            "/Users/Demo/AppData/Local/Temp", "a//b", "  ", "",
                                            "Ünïcode/Ordner", "bad\xfe" "dir"};
  std::vector<RecoveryCandidate> out;
  for (size_t i = 0; i < count; ++i) {
    Row r;
    r.id = std::string("c").append(std::to_string(i));
    const size_t f = rng() % (folders.size() + 2);
    const std::string& name = names[rng() % names.size()];
    if (rng() % 3 != 0) r.name = name;
    if (f < folders.size()) r.path = folders[f] + (folders[f].empty() ? "" : "/") + name;
    r.kind = static_cast<FileKind>(rng() % 8 == 0 ? 70 : rng() % 12);
    if (rng() % 5 != 0) r.size = (rng() % 4 == 0) ? 0 : rng() % 1000;
    r.confidence = static_cast<Confidence>(rng() % 4);
    r.deleted = rng() % 2;
    if (rng() % 4 != 0) r.modified = static_cast<int64_t>(rng() % 5) * 2'592'000 + 1'600'000'000;
    out.push_back(make(r));
  }
  return out;
}

// The view a job hands out, with the replacement log it keeps.
struct TestSet {
  std::vector<RecoveryCandidate> candidates;
  std::vector<uint32_t> replaced;
  uint64_t version = 0;
  bool track = true;

  CandidateSetView view() const {
    CandidateSetView v{candidates, version, std::nullopt};
    if (track) v.replaced = std::span<const uint32_t>(replaced);
    return v;
  }
  void add(RecoveryCandidate c) {
    candidates.push_back(std::move(c));
    ++version;
  }
  void replace(size_t pos, RecoveryCandidate c) {
    candidates[pos] = std::move(c);
    replaced.push_back(static_cast<uint32_t>(pos));
    ++version;
  }
};

}  // namespace vl::app::results::test
