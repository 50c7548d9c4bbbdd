// How the results queries reach a job's candidates and analyses.
#pragma once

#include "app/job.h"
#include "app/results/candidate_filter.h"
#include "app/results/candidate_set.h"

namespace vl::app {

// The view of the job's set for the results code. Valid only while the caller holds
// job.results_mutex (shared is enough).
results::CandidateSetView job_candidate_view(const Job& job);

// The job's last duplicate extras and damaged ids, each absent before its first analysis.
// Takes duplicates before damaged, both as a reader, and releases them before returning.
results::FilterSets snapshot_filter_sets(const Job& job);

}  // namespace vl::app
