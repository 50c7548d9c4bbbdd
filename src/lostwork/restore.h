// Bringing lost-work items back into a destination the safety policy accepted: one restore
// for every kind of item, fed by a producer per kind that says where the item's bytes come
// from (a file copied as it is, a folder copied whole, or bytes a reader made).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "domain/error.h"
#include "lostwork/recyclebin.h"
#include "lostwork/thumbcache.h"
#include "lostwork/unsaved.h"
#include "safety/output.h"

namespace vl::lostwork {

// Where one item's bytes come from, and its name under the destination (a relative path for
// folders and recycled files).
struct RestoreSource {
  enum class Way : uint8_t { File, Tree, Bytes, Refused };
  Way way = Way::Refused;
  std::string path;  // File, Tree: the item where it lies now
  std::string name;
  // Bytes: the item's bytes; a note it adds says what the bytes may lack.
  std::function<Result<std::vector<uint8_t>>(std::vector<std::string>& notes)> produce;
  DomainError refusal{ErrorKind::Internal, ""};           // Refused
};

// What became of one item. A folder names its output folder also when it was not copied
// whole (the error says what is missing) and counts what was written.
struct RestoredItem {
  std::optional<std::string> output_path;
  uint64_t bytes = 0;
  uint64_t files = 0;
  std::optional<DomainError> error;
  std::vector<uint8_t> produced;   // what a Bytes source wrote
  std::vector<std::string> notes;  // what its producer noted of it
};

// A cancel stops a copy between its writes; that item then fails with "operation cancelled".
RestoredItem restore_item(const std::string& destination, const RestoreSource& source,
                          const CancelFlag& cancel = CancelFlag());

// restore_item up to the naming: a file or bytes item written whole under its partial name
// (output set, restored filled but for output_path), or an item already finished (folders,
// refusals, failures; no output).
struct StagedItem {
  RestoredItem restored;
  std::optional<safety::PendingOutput> output;
};
StagedItem stage_item(const std::string& destination, const RestoreSource& source, const CancelFlag& cancel);

// At most this many written files wait for their common flush.
inline constexpr size_t kRestoreBatchFiles = 64;

// Takes a staged item's naming answer: its path, or its failure (then nothing of it was kept).
void settle_staged(RestoredItem& restored, Result<std::string> named);

// Restores every item in order: produce(item) gives its source, done(item, restored) takes
// what became of it. Files are made durable a batch at a time (safety::OutputBatch: one flush
// of the file system for the batch, not one per file); an item is handed to done only once
// its file and name are durable, and always in the items' order. Once cancel is set, the items
// not yet named fail as cancelled, their files removed without being flushed.
template <class Item, class Produce, class Done>
void restore_each(const std::string& destination, const std::vector<Item>& items, Produce&& produce, Done&& done,
                  const CancelFlag& cancel) {
  std::optional<safety::OutputBatch> batch;
  std::vector<const Item*> waiting;
  std::vector<RestoredItem> restored;
  std::vector<safety::PendingOutput> outputs;
  auto finish = [&] {
    if (!outputs.empty()) {
      std::vector<Result<std::string>> named;
      if (cancel.is_cancelled()) {
        named.assign(outputs.size(), std::unexpected(cancelled_error()));
        for (safety::PendingOutput& output : outputs) output.discard();
      } else {
        named = batch->commit(outputs);
      }
      for (size_t i = 0; i < waiting.size(); ++i) {
        settle_staged(restored[i], std::move(named[i]));
        done(*waiting[i], std::move(restored[i]));
      }
    }
    waiting.clear();
    restored.clear();
    outputs.clear();
    batch.reset();
  };
  for (const Item& item : items) {
    // Made before the batch's first file is written, so that its flush reports their errors.
    if (!batch) batch.emplace(destination);
    StagedItem staged = stage_item(destination, produce(item), cancel);
    if (!staged.output) {
      finish();
      done(item, std::move(staged.restored));
      continue;
    }
    waiting.push_back(&item);
    restored.push_back(std::move(staged.restored));
    outputs.push_back(std::move(*staged.output));
    if (outputs.size() >= kRestoreBatchFiles) finish();
  }
  finish();
}

// The producers of each kind.
RestoreSource recycle_restore_source(const RecycleEntry& entry, const std::string& relative_name);
RestoreSource thumbnail_restore_source(const ThumbnailEntry& entry);
RestoreSource unsaved_restore_source(const UnsavedItem& item);

}  // namespace vl::lostwork
