// exFAT candidates: the cluster runs of each offered file (FAT chain, NoFatChain, or for a
// deleted file whose chain is gone a contiguous or a skip plan chosen by a content check),
// the allocation checks, the rating and the extents; deleted files leave in batches after
// the plan registry marked collisions between them.
#include <algorithm>

#include "domain/bytes.h"
#include "domain/candidate_helpers.h"
#include "fs/common/codes.h"
#include "fs/common/fat_core.h"
#include "fs/common/fragcheck.h"
#include "fs/exfat/scan.h"

namespace vl::fs::exfat {

namespace {

// How a deleted file's runs came about, which decides what happens when its plan collides with
// another one. Firm runs did not come from the contiguous fallback. SkipValidated is a fallback
// carrying the reason exfat.skip_plan_validated, and Assumed is any other fallback.
// flush_deleted_entries derives the kind after the candidate is built.
enum class PlanKind { Assumed, Firm, SkipValidated };

// What the allocation bitmap and the walked directories say of a cluster.
ClusterUse cluster_use(ExfatScanState& st, uint64_t c) {
  // Heap clusters are numbered from 2, so bit 0 of the bitmap stands for cluster 2 and a smaller
  // number would wrap the subtraction. Cluster 13 has index 11, which is bit 3 of byte 1.
  if (!st.bitmap || c < 2) return ClusterUse::Unknown;
  auto byte = st.bitmap->read_byte(st.reader, (c - 2) / 8);
  // An unreadable byte gives Unknown and not Free, so that a read error cannot pass as evidence
  // for a deleted file.
  if (!byte) return ClusterUse::Unknown;
  if ((*byte >> ((c - 2) % 8)) & 1) return ClusterUse::Allocated;
  // Directories are looked up only once the bit is clear; a cluster that is both allocated and a
  // directory counts as Allocated.
  return st.directory_clusters.count(c) != 0 ? ClusterUse::DirectoryData : ClusterUse::Free;
}

// Relies on Confidence being declared from weaker to stronger.
Confidence min_conf(Confidence a, Confidence b) { return a < b ? a : b; }

// The remainder test replaces the usual n + d - 1, which could overflow for a damaged 64-bit
// length. 10 over 4 gives 2 + 1 = 3, and 8 over 4 gives 2. d must not be zero.
uint64_t ceil_div(uint64_t n, uint64_t d) { return n / d + (n % d != 0 ? 1 : 0); }

// Erases every copy of the code and does nothing when it is absent.
void remove_reason(RecoveryCandidate& c, std::string_view code) {
  auto& r = c.confidence_reasons;
  r.erase(std::remove(r.begin(), r.end(), code), r.end());
}

bool has_reason(const RecoveryCandidate& c, std::string_view code) {
  return std::find(c.confidence_reasons.begin(), c.confidence_reasons.end(), code) != c.confidence_reasons.end();
}

// Byte runs of cluster runs covering at most size bytes, cut at the end of the source so
// that sampling never reads past it; nothing for a cluster outside the heap.
std::optional<std::vector<ClusterRun>> byte_runs(const ExfatScanState& st, const ClusterRuns& runs, uint64_t size) {
  std::vector<ClusterRun> out;
  uint64_t left = size;
  for (const auto& [c, n] : runs) {
    if (left == 0) break;
    auto at = st.layout.cluster_abs_offset(st.partition_offset, c);
    if (!at) return std::nullopt;
    // The last run is trimmed to the bytes still wanted: with size 10000 and one run of three
    // 4096-byte clusters, len is 10000 and not 12288.
    const uint64_t len = std::min(left, uint64_t{n} * st.layout.bytes_per_cluster);
    const uint64_t have = st.reader.available(*at, len);
    if (have > 0) out.push_back(ClusterRun{*at, have});
    // Going on with the next run after a short one would shift all later bytes against their place
    // in the file; stopping keeps the result a prefix of it.
    if (have < len) break;
    left -= len;
  }
  return out;
}

// Judges by content whether the runs can hold a file of this kind. An empty result means that no
// verdict was possible, because of a cluster outside the heap or a failed sample, and not that the
// plan is bad.
std::optional<PlanCheck> check_plan(ExfatScanState& st, const ClusterRuns& runs, uint64_t size, FileKind kind) {
  auto br = byte_runs(st, runs, size);
  if (!br) return std::nullopt;
  auto sample = read_plan_sample(*br, st.reader.counts, size, st.layout.bytes_per_cluster);
  if (!sample) return std::nullopt;
  return check_fragment_plan(kind, *sample);
}

// The runs stay beside the candidate because the plan registry compares clusters, while the
// candidate itself carries byte extents. They are empty when the start cluster was rejected.
struct Built {
  RecoveryCandidate candidate;
  ClusterRuns runs;
  // Stays true even after assumed_chain has replaced the runs with a skip plan; the reason codes
  // tell the two apart.
  bool contiguous_fallback = false;
};

// The deleted file whose chain was assumed contiguous: check the assumed clusters against
// the bitmap and, where some are in use, try the plan that skips them.
void assumed_chain(ExfatScanState& st, const PendingEntry& e, uint64_t vdl, Built& b, Confidence& level) {
  RecoveryCandidate& cand = b.candidate;
  // The best level the plan at hand may keep. apply takes the minimum, so a level already lowered
  // for an incomplete chain is not raised again.
  Confidence cap = Confidence::Medium;
  auto apply = [&] { level = min_conf(level, cap); };
  if (!st.bitmap) {
    add_candidate_warning(cand, "allocation_unknown");
    level = min_conf(level, Confidence::Medium);
    return;
  }
  uint64_t total = 0;
  for (const auto& r : b.runs) total += r.second;
  if (total == 0) {
    add_candidate_reason(cand, "clusters_free_in_bitmap");
    apply();
    return;
  }
  const uint64_t first = e.set.first_cluster;
  auto use = [&](uint64_t c) { return cluster_use(st, c); };
  const RangeSurvey survey = survey_clusters(first, total, st.cancel, use);
  // Tested before the other findings: a range that was surveyed only in part proves neither that
  // it is free nor that it is taken.
  if (survey.unknown) {
    add_candidate_warning(cand, "allocation_unknown");
    level = min_conf(level, Confidence::Medium);
    return;
  }
  if (!survey.allocated && !survey.directory) {
    add_candidate_reason(cand, "clusters_free_in_bitmap");
    apply();
    return;
  }
  add_candidate_warning(cand, "exfat.contiguous_conflict");
  if (survey.directory) add_candidate_warning(cand, "exfat.directory_clusters_in_range");
  // The entry names this cluster as the start of the file. If it is in use, the head of the file
  // is already lost and a plan that skips later clusters would not bring it back.
  if (survey.first_taken) {
    add_candidate_warning(cand, "clusters_reallocated");
    cap = Confidence::Low;
    apply();
    return;
  }
  auto skip = skip_plan(first, total, st.layout.geometry(st.partition_offset), st.skip_plan_budget, st.cancel, use);
  if (!skip) {
    add_candidate_warning(cand, "clusters_reallocated");
    add_candidate_warning(cand, "exfat.skip_plan_unavailable");
    cap = Confidence::Low;
    apply();
    return;
  }
  // Both plans are sampled over the same valid data length, so that their results can be compared.
  const auto contiguous_check = check_plan(st, b.runs, vdl, e.kind);
  const auto skip_check = check_plan(st, *skip, vdl, e.kind);
  const PlanNotes notes = build_plan_notes("exfat", contiguous_check, skip_check);
  // Done before the notes are added, because the assumption no longer describes the runs that will
  // be used.
  if (notes.use_skip_plan) remove_reason(cand, "contiguous_assumed");
  for (const auto& r : notes.reasons) add_candidate_reason(cand, r);
  for (const auto& w : notes.warnings) add_candidate_warning(cand, w);
  // The swap has to follow both checks, since the contiguous one reads b.runs.
  if (notes.use_skip_plan) b.runs = std::move(*skip);
  // Medium needs a skip plan that is both used and validated. If the contiguous plan is kept, it
  // stays Low whatever its content check said, because some of its clusters are known to be taken.
  cap = notes.use_skip_plan && notes.skip_plan_validated ? Confidence::Medium : Confidence::Low;
  apply();
}

// Two ratings run side by side: level for the chain and the allocation, problems for damage in the
// entry's own fields. They are merged near the end. With an invalid start cluster the candidate is
// returned early, without extents and with Confidence::Unknown.
Built build_exfat_candidate(ExfatScanState& st, const PendingEntry& e, bool deleted_mode) {
  const ExfatLayout& l = st.layout;
  Built b;
  // Built from the entry's position, since names can repeat among deleted files. Partition offset
  // 1048576, directory cluster 5 and slot 12 give exfat:1048576:5:12.
  const std::string id = "exfat:" + std::to_string(st.partition_offset) + ":" + std::to_string(e.directory_cluster) +
                         ":" + std::to_string(e.slot);
  RecoveryCandidate& cand = b.candidate =
      new_candidate(id, std::string(kEngineTag), e.kind, DiscoveryMethod::FilesystemMetadata);
  cand.source_target_id = st.source.description();
  cand.original_path = e.path;
  cand.original_name = e.set.name;
  cand.size_estimate = e.set.data_length;
  cand.is_deleted = deleted_mode;
  cand.modified = e.set.modified;
  cand.created = e.set.created;
  cand.partition_offset = st.partition_offset;
  cand.confidence = Confidence::Unknown;
  int problems = 0;
  // The entry's own set is not marked deleted; it is handled as such because of the directory it
  // was found in.
  if (deleted_mode && !e.set.deleted) add_candidate_reason(cand, "parent_directory_deleted");
  uint64_t vdl = e.set.valid_data_length;
  if (e.set.data_length < vdl) {
    add_candidate_warning(cand, "valid_data_length_exceeds_data_length");
    // Keeps vdl at or below data_length, which the later subtraction data_length - vdl depends on.
    vdl = e.set.data_length;
    ++problems;
  }
  if (e.set.checksum_ok) {
    add_candidate_reason(cand, "set_checksum_ok");
  } else {
    add_candidate_warning(cand, "set_checksum_mismatch");
    ++problems;
  }
  if (!e.set.allocation_possible() || !l.valid_cluster(e.set.first_cluster)) {
    add_candidate_warning(cand, "start_cluster_invalid");
    return b;
  }
  // Only the valid data is followed, as the rest is zero-filled and not read. The minimum of 1
  // byte gives a file without valid data its first cluster.
  auto chain = follow_cluster_chain(st.fat, st.reader, l, st.cancel, e.set.first_cluster, std::max<uint64_t>(vdl, 1),
                                    e.set.no_fat_chain(), deleted_mode);
  for (const auto& w : chain.warnings) add_candidate_warning(cand, w);
  Confidence level = Confidence::High;
  switch (chain.kind) {
    case ChainKind::FatChain: add_candidate_reason(cand, "fat_chain_followed"); break;
    case ChainKind::FatChainIntact:
      add_candidate_reason(cand, "fat_chain_intact_after_delete");
      level = Confidence::Medium;
      break;
    case ChainKind::ContiguousFallback:
      add_candidate_reason(cand, "contiguous_assumed");
      add_candidate_warning(cand, "fat_chain_unavailable_may_be_fragmented");
      level = Confidence::Medium;
      break;
    case ChainKind::NoFatChain: add_candidate_reason(cand, "no_fat_chain_contiguous"); break;
  }
  if (!chain.complete) level = Confidence::Low;
  // exFAT has no sparse files: every cluster up to DataLength is allocated. A DataLength
  // that the heap cannot hold from the first cluster on, or that runs past a chain that
  // ended right after the valid data, is damaged (one flipped high bit turns 120 KB into
  // terabytes): the valid data length and the chain are believed instead, and nothing is
  // zero-filled past them.
  uint64_t data_length = e.set.data_length;
  // The heap's last cluster is cluster_count + 1, so with 100 clusters and first cluster 90 there
  // is room for 102 - 90 = 12 clusters. The start was validated above, so the subtraction cannot
  // wrap.
  const uint64_t heap_room = sat_mul(uint64_t{l.cluster_count} + 2 - e.set.first_cluster, l.bytes_per_cluster);
  // Only a chain read from the FAT marks where a file ends; the two contiguous kinds say nothing
  // about it.
  const bool chain_ended_at_vdl = (chain.kind == ChainKind::FatChain || chain.kind == ChainKind::FatChainIntact) &&
                                  chain.complete &&
                                  std::find(chain.warnings.begin(), chain.warnings.end(), "chain_longer_than_size") ==
                                      chain.warnings.end();
  if (data_length > heap_room) {
    add_candidate_warning(cand, kDataLengthExceedsVolume);
    // The valid length may itself be larger than the heap, hence the second bound.
    data_length = std::min(vdl, heap_room);
    ++problems;
  } else if (chain_ended_at_vdl && ceil_div(data_length, l.bytes_per_cluster) >
                                       ceil_div(std::max<uint64_t>(vdl, 1), l.bytes_per_cluster)) {
    add_candidate_warning(cand, kDataLengthExceedsAllocation);
    // With 4096-byte clusters, a valid length of 5000 needs 2 clusters and a data length of 20000
    // needs 5. If the chain ended after 2, the length becomes 5000.
    data_length = vdl;
    ++problems;
  }
  vdl = std::min(vdl, data_length);
  cand.size_estimate = data_length;
  b.runs = std::move(chain.runs);
  b.contiguous_fallback = chain.kind == ChainKind::ContiguousFallback;

  // A live file's clusters are expected to be in use, so the bitmap is asked only about deleted
  // ones.
  if (deleted_mode) {
    if (b.contiguous_fallback) {
      assumed_chain(st, e, vdl, b, level);
    } else if (!st.bitmap) {
      add_candidate_warning(cand, "allocation_unknown");
      level = min_conf(level, Confidence::Medium);
    } else {
      bool unknown = false, any_set = false;
      for (const auto& [c0, n] : b.runs) {
        if (st.cancel.is_cancelled() || c0 < 2) {
          unknown = true;
          break;
        }
        for (uint64_t i = 0; i < n; ++i) {
          // The start of each run was already polled above, so i = 0 is left out.
          if (i != 0 && i % kCancelPollClusters == 0 && st.cancel.is_cancelled()) {
            unknown = true;
            break;
          }
          const uint64_t c = uint64_t{c0} + i;
          auto byte = st.bitmap->read_byte(st.reader, (c - 2) / 8);
          if (!byte) {
            unknown = true;
            break;
          }
          // The loop goes on after a set bit, so an unreadable byte further along still makes the
          // whole verdict unknown.
          if ((*byte >> ((c - 2) % 8)) & 1) any_set = true;
        }
        if (unknown) break;
      }
      if (unknown) {
        add_candidate_warning(cand, "allocation_unknown");
        level = min_conf(level, Confidence::Medium);
      } else if (any_set) {
        add_candidate_warning(cand, "clusters_reallocated");
        level = Confidence::Low;
      } else {
        add_candidate_reason(cand, "clusters_free_in_bitmap");
      }
    }
  }
  // One problem costs a High level one step; on a level that is already Medium it leads to Low, as
  // do two or more problems.
  if (problems == 0) {
    cand.confidence = level;
  } else if (problems == 1 && level == Confidence::High) {
    cand.confidence = Confidence::Medium;
  } else {
    cand.confidence = Confidence::Low;
  }

  cand.source_extents = cluster_extents(l.geometry(st.partition_offset), b.runs, vdl);
  uint64_t remaining = vdl;
  for (const Extent& x : cand.source_extents) remaining -= x.length;
  // The zero tail is added only when the extents cover all valid data, because after a gap it
  // would sit at the wrong file offset. Valid length 5000 and data length 8000 give a sparse
  // extent of 3000 bytes.
  if (remaining == 0 && vdl < data_length) {
    cand.source_extents.push_back(Extent{0, data_length - vdl, true});
    add_candidate_warning(cand, "zero_filled_beyond_valid_data_length");
  }
  cand.preview_available = std::any_of(cand.source_extents.begin(), cand.source_extents.end(),
                                       [](const Extent& x) { return !x.sparse; });
  for (const Extent& x : cand.source_extents) {
    if (!x.sparse && st.reader.available(x.source_offset, x.length) < x.length) {
      add_candidate_warning(cand, "volume_truncated");
      break;
    }
  }
  return b;
}

}  // namespace

// Live files go to the sink at once. Deleted ones wait in the queue, because collisions show only
// when several plans are compared; a true result from queue_deleted asks for the flush.
void emit_or_queue_entry(ExfatScanState& st, PendingEntry entry) {
  if (entry.queue_as_deleted) {
    if (st.queue_deleted(std::move(entry))) flush_deleted_entries(st);
    return;
  }
  Built b = build_exfat_candidate(st, entry, false);
  st.sink(std::move(b.candidate));
  ++st.candidates_emitted;
}

// Works in two callbacks: plan builds a candidate and hands its runs to the registry, and the
// second one rates and emits it with the registry's flags. built and kinds are parallel arrays, so
// index i has to follow the order in which plan was called.
void flush_deleted_entries(ExfatScanState& st) {
  std::vector<RecoveryCandidate> built;
  std::vector<PlanKind> kinds;
  auto plan = [&](PendingEntry& e) {
    Built b = build_exfat_candidate(st, e, true);
    // A format emptied the root in this case, so the loss is not put down to a deleted parent
    // directory.
    if (e.lost_by_quick_format) {
      remove_reason(b.candidate, "parent_directory_deleted");
      add_candidate_reason(b.candidate, "quick_format_lost_directory");
    }
    if (e.from_lost_directory) b.candidate.confidence = min_conf(b.candidate.confidence, Confidence::Medium);
    const PlanKind kind = !b.contiguous_fallback                                 ? PlanKind::Firm
                          : has_reason(b.candidate, "exfat.skip_plan_validated") ? PlanKind::SkipValidated
                                                                                  : PlanKind::Assumed;
    kinds.push_back(kind);
    built.push_back(std::move(b.candidate));
    // The runs can be moved away because the candidate already holds its extents. A validated skip
    // plan is registered as firm, just like a followed chain.
    return RecoveryPlan{std::move(b.runs), e.set.first_cluster, kind != PlanKind::Assumed};
  };
  st.flush_deleted(plan, [&](size_t i, PendingEntry&, const RecoveryPlan&, const PlanFlags& f) {
    RecoveryCandidate& c = built[i];
    const PlanKind k = kinds[i];
    bool mark = false, lower = false, both = false;
    // Tested first, as a collision with a firm plan outweighs the other flags. A validated skip
    // plan is marked but keeps its level, since its content was checked.
    if (f.overlap_firm) {
      mark = true;
      lower = k != PlanKind::SkipValidated;
    } else if (k == PlanKind::Firm && f.shared_start) {
      both = true;
      lower = true;
    } else if (k == PlanKind::SkipValidated && f.overlap) {
      mark = true;
    } else if (k == PlanKind::SkipValidated && f.shared_start) {
      both = true;
    } else if (k == PlanKind::Assumed && f.overlap) {
      mark = true;
      lower = true;
    } else if (k == PlanKind::Assumed && f.shared_start) {
      both = true;
      lower = true;
    }
    if (mark || both) {
      add_candidate_warning(c, "exfat.deleted_plan_overlap");
      if (both || f.shared_start) add_candidate_warning(c, "exfat.shared_start_cluster");
    }
    // Unknown means that the candidate was not rated, so it is not turned into Low.
    if (lower && c.confidence != Confidence::Unknown) c.confidence = Confidence::Low;
    st.sink(std::move(c));
    ++st.candidates_emitted;
  });
}

}  // namespace vl::fs::exfat
