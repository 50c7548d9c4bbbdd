/*
 * Finds candidates with equal content and picks the copy to keep in each group. Candidates are
 * first bucketed by size and kind, which costs no reads; each bucket of two or more is then split
 * by the hash of its members' heads and, for larger files, by the hash of their whole content. One
 * Run carries the read count, the totals and the groups from bucket to bucket. Cancelling fails
 * the whole search, whereas reaching the read limit ends it early with the groups found so far.
 */
#include "app/results/duplicates.h"

#include <algorithm>
#include <array>
#include <map>
#include <memory>

#include "domain/file_kind.h"
#include "domain/sha256.h"

namespace vl::app::results {
namespace {

using Digest = std::array<uint8_t, 32>;

// Hashes a candidate's data as it streams by, up to its size; stops on cancel.
class HashingSink final : public ByteSink {
 public:
  HashingSink(uint64_t cap, const CancelFlag& cancel) : cap_(cap), cancel_(cancel) {}
  [[nodiscard]] Result<size_t> write(std::span<const uint8_t> bytes) override {
    // Checked on each write, so a long read can stop partway through a file.
    if (cancel_.is_cancelled()) return fail(cancelled_error());
    if (seen_ >= cap_) return fail(ErrorKind::LimitExceeded, std::string(kCapMessage));
    // Takes only what is left below the cap: with a cap of 100 and 90 bytes seen, a write of 64
    // takes 10 and the next one is refused.
    const size_t n = static_cast<size_t>(std::min<uint64_t>(bytes.size(), cap_ - seen_));
    hash_.update(bytes.first(n));
    seen_ += n;
    return n;
  }
  uint64_t seen() const { return seen_; }
  Digest finish() { return hash_.digest(); }

 private:
  uint64_t cap_;
  uint64_t seen_ = 0;
  const CancelFlag& cancel_;
  Sha256 hash_;
};

bool has_path(const RecoveryCandidate& c) { return !is_blank_path(c.original_path); }

// The test for zero also guards the division.
uint64_t mul_saturating(uint64_t a, uint64_t b) { return (a != 0 && b > UINT64_MAX / a) ? UINT64_MAX : a * b; }
uint64_t add_saturating(uint64_t a, uint64_t b) { return b > UINT64_MAX - a ? UINT64_MAX : a + b; }

// The state of one search. It refers to the caller's candidates, reader and flag, which must
// outlive it; members are positions in candidates.
struct Run {
  Run(std::span<const RecoveryCandidate> c, const CandidateReader& r, const CancelFlag& f)
      : candidates(c), reader(r), cancel(f) {}

  std::span<const RecoveryCandidate> candidates;
  const CandidateReader& reader;
  const CancelFlag& cancel;
  uint64_t reads = 0;
  DuplicateAnalysis analysis;
  std::shared_ptr<CandidateIdSet> extra_ids = std::make_shared<CandidateIdSet>();
  std::vector<DuplicateGroup> all_groups;

  // The SHA-256 of the whole content of a member larger than the head, or nothing when it
  // could not be read to its end.
  [[nodiscard]] Result<std::optional<Digest>> whole_digest(const RecoveryCandidate& c, uint64_t size) {
    HashingSink sink(size, cancel);
    const Status status = reader(c, sink);
    // Comes before the status check because the sink reports a cancel as a write error, which
    // would otherwise pass for an unreadable member.
    if (cancel.is_cancelled()) return fail(cancelled_error());
    // The sink refuses bytes beyond size, so the reader may return an error after a complete read.
    // Only an error with fewer bytes seen leaves the member without a digest.
    if (!status && sink.seen() < size) return std::optional<Digest>();
    return std::optional<Digest>(sink.finish());
  }

  // Needs at least one member. The totals are added here, so they also count groups that later
  // fall outside the top list.
  void form_group(const std::vector<uint32_t>& members, uint64_t size) {
    uint32_t keep = members.front();
    for (uint32_t m : members) {
      if (better_keep(candidates[m], candidates[keep])) keep = m;
    }
    DuplicateGroup g;
    g.file_type = std::string(extension_of_kind(candidates[keep].detected_type));
    g.keep = candidates[keep].candidate_id;
    g.size = size;
    for (uint32_t m : members) {
      if (m != keep) g.extras.push_back(candidates[m].candidate_id);
    }
    std::sort(g.extras.begin(), g.extras.end());
    analysis.groups += 1;
    analysis.extra_count += g.extras.size();
    analysis.extra_bytes = add_saturating(analysis.extra_bytes, mul_saturating(size, g.extras.size()));
    for (const auto& id : g.extras) extra_ids->insert(id);
    all_groups.push_back(std::move(g));
  }

  // Reads the members of one (kind, size) group. False when the read limit struck: the
  // group then contributes nothing and the run stops examining.
  [[nodiscard]] Result<bool> examine(const std::vector<uint32_t>& members, uint64_t size) {
    std::map<Digest, std::vector<uint32_t>> by_head;
    for (uint32_t m : members) {
      if (cancel.is_cancelled()) return fail(cancelled_error());
      // Tested before each read, so the count never passes the limit. The examined and skipped
      // counts gathered so far remain.
      if (reads >= kDuplicateReadLimit) return false;
      auto head = extract_candidate_bytes(reader, candidates[m], kDuplicateHeadBytes);
      reads += 1;
      // An unreadable, empty or all-zero head is no evidence of equal content, so the member is
      // left out instead of being matched with others like it.
      if (!head || head->data.empty() ||
          std::all_of(head->data.begin(), head->data.end(), [](uint8_t b) { return b == 0; })) {
        analysis.skipped += 1;
        continue;
      }
      Sha256 h;
      h.update(head->data);
      analysis.examined += 1;
      by_head[h.digest()].push_back(m);
    }
    // Groups are formed only after all reads of this bucket are done; a limit struck halfway
    // therefore leaves no partial totals behind.
    std::vector<std::vector<uint32_t>> confirmed;
    for (auto& [digest, list] : by_head) {
      if (list.size() < 2) continue;
      // At this size the head read already asked for the whole content, so no second read is
      // needed.
      if (size <= kDuplicateHeadBytes) {
        confirmed.push_back(std::move(list));
        continue;
      }
      // Equal heads prove little for large files (one template, one camera, one codec):
      // only members whose whole content agrees are grouped.
      std::map<Digest, std::vector<uint32_t>> by_whole;
      for (uint32_t m : list) {
        if (cancel.is_cancelled()) return fail(cancelled_error());
        if (reads >= kDuplicateReadLimit) return false;
        auto whole = whole_digest(candidates[m], size);
        reads += 1;
        // The only error whole_digest returns is a cancel; an unreadable member comes back as an
        // empty optional and is dropped below.
        if (!whole) return fail(std::move(whole.error()));
        if (*whole) by_whole[**whole].push_back(m);
      }
      for (auto& [d, same] : by_whole) {
        if (same.size() >= 2) confirmed.push_back(std::move(same));
      }
    }
    for (const auto& g : confirmed) form_group(g, size);
    return true;
  }
};

}  // namespace

// With distinct ids no two candidates tie, so the choice does not depend on the order of the
// members.
bool better_keep(const RecoveryCandidate& a, const RecoveryCandidate& b) {
  if (a.confidence != b.confidence) return a.confidence > b.confidence;
  if (has_path(a) != has_path(b)) return has_path(a);
  if (a.is_deleted != b.is_deleted) return !a.is_deleted;
  return a.candidate_id < b.candidate_id;
}

Result<DuplicateAnalysis> find_duplicates(std::span<const RecoveryCandidate> candidates,
                                          const CandidateReader& reader, const CancelFlag& cancel) {
  // (size, kind) ordered: smallest sizes first, so the read limit cuts off the largest files.
  std::map<std::pair<uint64_t, FileKind>, std::vector<uint32_t>> size_groups;
  for (size_t i = 0; i < candidates.size(); ++i) {
    const auto& c = candidates[i];
    // Without a known, non-zero size there is nothing to bucket by.
    if (!c.size_estimate || *c.size_estimate == 0) continue;
    size_groups[{*c.size_estimate, c.detected_type}].push_back(static_cast<uint32_t>(i));
  }
  Run run(candidates, reader, cancel);
  for (const auto& [key, members] : size_groups) {
    if (members.size() < 2) continue;
    VL_TRY(auto more, run.examine(members, key.first));
    if (!more) {
      // Groups confirmed in earlier buckets stay in the result.
      run.analysis.capped = true;
      break;
    }
  }
  auto& groups = run.all_groups;
  // Keep ids are unique (a candidate is in one group at most): the order is total.
  std::sort(groups.begin(), groups.end(), [](const DuplicateGroup& a, const DuplicateGroup& b) {
    // Ranks by the bytes the extras take up: three extras of 100 bytes (300) come before one extra
    // of 250.
    const uint64_t wa = mul_saturating(a.size, a.extras.size());
    const uint64_t wb = mul_saturating(b.size, b.extras.size());
    if (wa != wb) return wa > wb;
    return a.keep < b.keep;
  });
  if (groups.size() > kTopGroupsLimit) groups.resize(kTopGroupsLimit);
  run.analysis.top_groups = std::move(groups);
  run.analysis.extra_ids = std::move(run.extra_ids);
  // A member of a local is not moved implicitly; without std::move the analysis would be copied.
  return std::move(run.analysis);
}

}  // namespace vl::app::results
