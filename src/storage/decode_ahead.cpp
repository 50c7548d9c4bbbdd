#include "storage/decode_ahead.h"

#include <algorithm>
#include <thread>

#include "platform/executor.h"

namespace vl::storage {
namespace {

// Inflating is the slow step of a compressed container; a few workers take it off the reader,
// more only compete with the reader and its consumer (hashing, carving) for the cores.
constexpr unsigned kMaxDecodeWorkers = 6;

}  // namespace

DecodeAhead::DecodeAhead(uint64_t unit_bytes)
    : window_units_(std::max<uint64_t>(2, kDecodeAheadWindowBytes / std::max<uint64_t>(1, unit_bytes))),
      min_run_(std::max<uint64_t>(kDecodeAheadMinRun, 2 * unit_bytes)),
      max_workers_(std::clamp(std::thread::hardware_concurrency(), 1u, kMaxDecodeWorkers)),
      stopper_(std::make_shared<Stopper>()) {
  stopper_->owner = this;
}

DecodeAhead::~DecodeAhead() {
  stop();
  {
    std::unique_lock lock(mu_);
    idle_cv_.wait(lock, [&] { return workers_ == 0; });
  }
  std::lock_guard lock(stopper_->mu);
  stopper_->owner = nullptr;
}

// Idle workers end; one decoding finishes that unit first. Units not started are decoded by
// the reader itself.
void DecodeAhead::stop() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  job_cv_.notify_all();
}

bool DecodeAhead::note_read(uint64_t offset, uint64_t n) {
  std::lock_guard lock(mu_);
  const bool continues = have_last_ && offset == last_end_;
  if (!continues) run_start_ = offset;
  have_last_ = true;
  last_end_ = offset + n;
  return continues && offset - run_start_ >= min_run_;
}

uint64_t DecodeAhead::begin_schedule(uint64_t first_key) {
  std::lock_guard lock(mu_);
  const uint64_t end_key = first_key + window_units_;
  std::erase_if(units_, [&](const auto& kv) { return kv.first < first_key || kv.first >= end_key; });
  if (scheduled_until_ < first_key || scheduled_until_ > end_key) scheduled_until_ = first_key;
  return scheduled_until_;
}

bool DecodeAhead::submit(uint64_t key, uint64_t tag, Decode decode) {
  {
    std::lock_guard lock(mu_);
    if (units_.contains(key)) return true;
    if (units_.size() >= window_units_) return false;
    units_.emplace(key, Unit{tag, false, false, nullptr});
    queue_.push_back(Job{key, std::move(decode)});
    if (!stop_ && workers_ < max_workers_ && workers_ < queue_.size()) {
      ++workers_;
      auto spawned = platform::Executor::process().spawn(
          "vl-decode",
          [this] {
            work();
            std::lock_guard done(mu_);
            if (--workers_ == 0) idle_cv_.notify_all();
          },
          [stopper = stopper_] {
            std::lock_guard held(stopper->mu);
            if (stopper->owner != nullptr) stopper->owner->stop();
          });
      if (!spawned) --workers_;  // the process is ending: the reader decodes for itself
    }
  }
  job_cv_.notify_one();
  return true;
}

void DecodeAhead::end_schedule(uint64_t next_key) {
  std::lock_guard lock(mu_);
  scheduled_until_ = std::max(scheduled_until_, next_key);
}

DecodeAhead::Bytes DecodeAhead::take(uint64_t key, uint64_t tag) {
  std::unique_lock lock(mu_);
  auto it = units_.find(key);
  if (it == units_.end()) return nullptr;
  if (it->second.tag != tag || !it->second.started) {
    units_.erase(it);  // a queued job finds its unit gone and is skipped
    return nullptr;
  }
  done_cv_.wait(lock, [&] {
    it = units_.find(key);
    return it == units_.end() || it->second.done;
  });
  if (it == units_.end()) return nullptr;
  Bytes bytes = std::move(it->second.bytes);
  units_.erase(it);
  return bytes;
}

void DecodeAhead::work() {
  std::unique_lock lock(mu_);
  for (;;) {
    job_cv_.wait(lock, [&] { return stop_ || !queue_.empty(); });
    if (stop_) return;
    Job job = std::move(queue_.front());
    queue_.pop_front();
    auto it = units_.find(job.key);
    if (it == units_.end() || it->second.started) continue;
    it->second.started = true;
    const uint64_t tag = it->second.tag;
    lock.unlock();
    auto decoded = job.decode();
    job.decode = nullptr;
    lock.lock();
    it = units_.find(job.key);
    if (it == units_.end() || it->second.tag != tag || it->second.done) continue;
    if (decoded) {
      it->second.started = true;
      it->second.done = true;
      it->second.bytes = std::move(*decoded);
    } else {
      units_.erase(it);  // the reader decodes it again and reports the error itself
    }
    done_cv_.notify_all();
  }
}

}  // namespace vl::storage
