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

DecodeAhead::DecodeAhead(uint64_t unit_bytes, platform::Executor& executor)
    : window_units_(std::max<uint64_t>(2, kDecodeAheadWindowBytes / std::max<uint64_t>(1, unit_bytes))),
      min_run_(std::max<uint64_t>(kDecodeAheadMinRun, 2 * unit_bytes)),
      max_workers_(std::clamp(std::thread::hardware_concurrency(), 1u, kMaxDecodeWorkers)),
      workers_(executor, "vl-decode", max_workers_, platform::TaskGroup::Idle::Stay) {}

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
  }
  // Once the executor shuts down the group takes nothing more: the reader decodes for itself.
  workers_.run([this, key, decode = std::move(decode)]() -> Status {
    this->decode(key, decode);
    return {};
  });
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

void DecodeAhead::decode(uint64_t key, const Decode& decode) {
  std::unique_lock lock(mu_);
  auto it = units_.find(key);
  if (it == units_.end() || it->second.started) return;  // taken back by the reader
  it->second.started = true;
  const uint64_t tag = it->second.tag;
  lock.unlock();
  auto decoded = decode();
  lock.lock();
  it = units_.find(key);
  if (it == units_.end() || it->second.tag != tag || it->second.done) return;
  if (decoded) {
    it->second.done = true;
    it->second.bytes = std::move(*decoded);
  } else {
    units_.erase(it);  // the reader decodes it again and reports the error itself
  }
  done_cv_.notify_all();
}

}  // namespace vl::storage
