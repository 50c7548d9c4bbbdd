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

namespace vl::lostwork {

// Where one item's bytes come from, and its name under the destination (a relative path for
// folders and recycled files).
struct RestoreSource {
  enum class Way : uint8_t { File, Tree, Bytes, Refused };
  Way way = Way::Refused;
  std::string path;  // File, Tree: the item where it lies now
  std::string name;
  std::function<Result<std::vector<uint8_t>>()> produce;  // Bytes
  DomainError refusal{ErrorKind::Internal, ""};           // Refused
};

// What became of one item. A folder that was not copied whole names no output (the error
// says what is missing) but counts what was written.
struct RestoredItem {
  std::optional<std::string> output_path;
  uint64_t bytes = 0;
  uint64_t files = 0;
  std::optional<DomainError> error;
  std::vector<uint8_t> produced;  // what a Bytes source wrote
};

RestoredItem restore_item(const std::string& destination, const RestoreSource& source);

// Restores every item in order: produce(item) gives its source, done(item, restored) takes
// what became of it.
template <class Item, class Produce, class Done>
void restore_each(const std::string& destination, const std::vector<Item>& items, Produce&& produce, Done&& done) {
  for (const Item& item : items) done(item, restore_item(destination, produce(item)));
}

// The producers of each kind.
RestoreSource recycle_restore_source(const RecycleEntry& entry, const std::string& relative_name);
RestoreSource thumbnail_restore_source(const ThumbnailEntry& entry);
RestoreSource unsaved_restore_source(const UnsavedItem& item);

}  // namespace vl::lostwork
