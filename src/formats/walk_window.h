// The windows of walks over a large mapped input, forwards and backwards.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "formats/common.h"
#include "storage/inflate.h"

namespace vl::formats {

// Lets whoever holds a large input know how far a walk over it has got, so that the pages
// behind the walk need not stay in the process. The holder of the bytes (the one who mapped
// them) sets a WalkedScope over them on the walking thread; a walk that reads them forwards
// tells its WalkWindow where it is, and each time it has gone a step further the bytes more
// than a step behind it are handed to the scope's let_go, to do with as it likes (the walk
// never reads them again; reading them again would still be correct, only slower). Without a
// scope over the walk's bytes, a window does nothing. Scopes nest; the innermost one holding
// the walk's bytes is used.
class WalkedScope {
 public:
  // offset and length are within bytes.
  using LetGo = std::function<void(uint64_t offset, uint64_t length)>;
  WalkedScope(Bytes bytes, LetGo let_go);
  ~WalkedScope();
  WalkedScope(const WalkedScope&) = delete;
  WalkedScope& operator=(const WalkedScope&) = delete;

  // The innermost scope on this thread whose bytes hold all of `bytes`; null if none.
  static const WalkedScope* holding(Bytes bytes);
  const uint8_t* data() const { return bytes_.data(); }
  void let_go(uint64_t offset, uint64_t length) const { let_go_(offset, length); }

 private:
  Bytes bytes_;
  LetGo let_go_;
  const WalkedScope* outer_;
};

class WalkWindow {
 public:
  // What is handed back at once, and what stays behind the walk.
  static constexpr uint64_t kStep = uint64_t{4} << 20;

  explicit WalkWindow(Bytes bytes);
  // A walk's last steps go back with it: what it kept behind the furthest position it told.
  // A walk that searched on to the end of its bytes tells the end.
  ~WalkWindow();
  WalkWindow(const WalkWindow&) = delete;
  WalkWindow& operator=(const WalkWindow&) = delete;
  // The walk is at pos of its bytes and reads nothing before pos - kStep again. The first
  // position told is where the walk starts: nothing before it is handed back.
  void at(uint64_t pos) {
    if (pos > furthest_) furthest_ = pos;
    if (pos >= next_) [[unlikely]] pass(pos);
  }

 private:
  void pass(uint64_t pos);
  const WalkedScope* scope_ = nullptr;
  uint64_t base_ = 0;  // where the walk's bytes start in the scope's
  uint64_t size_ = 0;
  uint64_t furthest_ = 0;
  uint64_t done_ = 0;  // handed back: [start, done_) of the walk's bytes
  uint64_t next_ = ~uint64_t{0};
  bool started_ = false;
};

// The same for a walk that goes backwards, from the end of its bytes towards their start.
class BackwardWalkWindow {
 public:
  explicit BackwardWalkWindow(Bytes bytes);
  // As a forward walk's: what it kept after the lowest position it told.
  ~BackwardWalkWindow();
  BackwardWalkWindow(const BackwardWalkWindow&) = delete;
  BackwardWalkWindow& operator=(const BackwardWalkWindow&) = delete;
  // The walk is at pos and reads nothing after pos + WalkWindow::kStep again. The first
  // position told is where the walk starts: nothing after the step it lies in is handed back.
  void at(uint64_t pos) {
    if (pos < lowest_) lowest_ = pos;
    if (pos < next_) [[unlikely]] pass(pos);
  }

 private:
  void pass(uint64_t pos);
  const WalkedScope* scope_ = nullptr;
  uint64_t base_ = 0;
  uint64_t size_ = 0;
  uint64_t lowest_ = ~uint64_t{0};
  uint64_t done_ = 0;  // handed back: from done_ to the end of the step the walk started in
  uint64_t next_ = 0;
  bool started_ = false;
};

// find_bytes (formats/common.h) as a step of a forward walk: the window is told where the
// search is at least once a step, so a long stretch without a hit is handed back as the search
// goes, and told the end when nothing more is found.
std::optional<size_t> find_bytes_walked(Bytes haystack, Bytes needle, size_t start, WalkWindow& window);

// Bytes a walk has read and will not read again soon: handed to the scope holding them, if
// one does (see WalkedScope), as a window hands back what lies behind it.
void let_go_read(Bytes bytes);

// For a decode of a long stream (storage::inflate_tolerant's `passed`): what it has gone past
// is handed back as let_go_read hands it.
const storage::InflatePassed& let_go_passed();

// Whether the bytes hold the needle anywhere, the search handing back as it goes (see
// find_bytes_walked).
bool contains_walked(Bytes haystack, std::string_view needle);

}  // namespace vl::formats
