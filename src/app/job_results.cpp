/*
 * Gives the results queries what they read from a job: a view onto its candidate set, and the id
 * sets of its duplicate and damage analyses.
 */
#include "app/job_results.h"

#include <shared_mutex>

#include "app/results/duplicates.h"

namespace vl::app {

results::CandidateSetView job_candidate_view(const Job& job) {
  results::CandidateSetView view;
  view.candidates = job.results.set.candidates;
  view.version = job.results.version;
  view.replaced = std::span<const uint32_t>(job.results.replaced);
  return view;
}

results::FilterSets snapshot_filter_sets(const Job& job) {
  results::FilterSets sets;
  std::shared_lock duplicates(job.duplicates_mutex);
  if (job.duplicates) sets.duplicate_extras = job.duplicates->extra_ids;
  std::shared_lock damaged(job.damaged_mutex);
  // Both locks are held here, so the two sets belong to one moment.
  sets.damaged = job.damaged;
  return sets;
}

}  // namespace vl::app
