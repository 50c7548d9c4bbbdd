// The windows of media walks: what a walk hands back to the holder of its bytes, and when.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "formats/media/media_common.h"

namespace vl::formats::media {
namespace {

constexpr uint64_t kStep = WalkWindow::kStep;

struct Given {
  uint64_t offset, length;
  uint64_t walk_at;  // where the walk was when it was handed back
};

// A scope over bytes that records what it is given, and the walk's position at the time.
struct Recorder {
  std::vector<Given> given;
  uint64_t at = 0;
  WalkedScope::LetGo let_go() {
    return [this](uint64_t offset, uint64_t length) { given.push_back({offset, length, at}); };
  }
};

// A large span that is never read: the windows only compare positions.
Bytes large_bytes(uint64_t size) {
  static std::vector<uint8_t> storage(64 << 20);
  return Bytes(storage.data(), static_cast<size_t>(std::min<uint64_t>(size, storage.size())));
}

TEST(WalkWindow, ForwardWalksHandBackWholeStepsWellBehindThemAndNothingBeforeTheirStart) {
  const Bytes bytes = large_bytes(64 << 20);
  struct Case {
    const char* name;
    uint64_t from, to, stride;
  };
  const Case cases[] = {
      {"whole, frame by frame", 0, bytes.size(), 417},
      {"from inside a step", 5 * kStep / 2, bytes.size(), 4096},
      {"in leaps larger than a step", 0, bytes.size(), 3 * kStep + 5},
      {"shorter than two steps", 100, 2 * kStep - 1, 4096},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder r;
    const WalkedScope scope(bytes, r.let_go());
    WalkWindow window(bytes);
    for (uint64_t pos = c.from; pos < c.to; pos += c.stride) {
      r.at = pos;
      window.at(pos);
    }
    uint64_t next = c.from / kStep * kStep;
    for (const Given& g : r.given) {
      EXPECT_EQ(g.offset, next) << "in order, without a hole or an overlap";
      EXPECT_EQ(g.offset % kStep, 0u);
      EXPECT_EQ(g.length % kStep, 0u);
      EXPECT_GT(g.length, 0u);
      EXPECT_LE(g.offset + g.length + kStep, g.walk_at) << "the step behind the walk stays";
      next = g.offset + g.length;
    }
    // What is left is at most the two steps before the walk's last position.
    const uint64_t last = c.from + (c.to - 1 - c.from) / c.stride * c.stride;
    if (last >= 2 * kStep + c.from / kStep * kStep) {
      EXPECT_GE(next + 2 * kStep, last);
    } else {
      EXPECT_TRUE(r.given.empty());
    }
  }
}

TEST(WalkWindow, BackwardWalksHandBackWholeStepsWellAfterThemAndNothingAfterTheirStart) {
  const Bytes bytes = large_bytes(64 << 20);
  const uint64_t starts[] = {bytes.size() - 1, 5 * kStep + 123};
  for (const uint64_t start : starts) {
    SCOPED_TRACE(start);
    Recorder r;
    const WalkedScope scope(bytes, r.let_go());
    BackwardWalkWindow window(bytes);
    uint64_t pos = start;
    for (;; pos -= std::min<uint64_t>(pos, 1000)) {
      r.at = pos;
      window.at(pos);
      if (pos == 0) break;
    }
    uint64_t next = std::min<uint64_t>(bytes.size(), (start / kStep + 1) * kStep);
    for (const Given& g : r.given) {
      EXPECT_EQ(g.offset + g.length, next) << "in order, without a hole or an overlap";
      EXPECT_EQ(g.offset % kStep, 0u);
      EXPECT_GT(g.length, 0u);
      EXPECT_GE(g.offset, g.walk_at + kStep) << "the step after the walk stays";
      next = g.offset;
    }
    EXPECT_LE(next, 2 * kStep) << "all but the last steps walked were handed back";
  }
}

// When a walk ends, what its window kept goes back too: together with what it handed back
// on the way, the steps from its start to the furthest position it told, each byte once.
TEST(WalkWindow, AWalkThatEndsHandsBackWhatItKeptUpToWhereItGot) {
  const Bytes bytes = large_bytes(64 << 20);
  struct Case {
    const char* name;
    uint64_t from, to;  // the walk's first and furthest positions
  };
  const Case cases[] = {
      {"long, ending inside a step", 0, 5 * kStep + kStep / 3},
      {"from inside a step", 3 * kStep / 2, 6 * kStep},
      {"shorter than two steps", 100, kStep + 7},
      {"to the end", 0, bytes.size()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder forward;
    {
      const WalkedScope scope(bytes, forward.let_go());
      WalkWindow window(bytes);
      for (uint64_t pos = c.from; pos < c.to; pos += 4096) window.at(pos);
      window.at(c.to);
    }
    uint64_t next = c.from / kStep * kStep;
    for (const Given& g : forward.given) {
      EXPECT_EQ(g.offset, next) << "in order, without a hole or an overlap";
      next = g.offset + g.length;
    }
    EXPECT_EQ(next, c.to) << "up to where the walk got, and nothing past it";

    // The same walk backwards, from its furthest position down to its first.
    Recorder backward;
    const uint64_t start = std::min<uint64_t>(c.to, bytes.size() - 1);
    {
      const WalkedScope scope(bytes, backward.let_go());
      BackwardWalkWindow window(bytes);
      for (uint64_t pos = start; pos > c.from; pos -= std::min<uint64_t>(pos - c.from, 4096)) window.at(pos);
      window.at(c.from);
    }
    uint64_t low = std::min<uint64_t>(bytes.size(), (start / kStep + 1) * kStep);
    for (const Given& g : backward.given) {
      EXPECT_EQ(g.offset + g.length, low) << "in order, without a hole or an overlap";
      low = g.offset;
    }
    EXPECT_EQ(low, c.from);
  }

  // A walk that never told a position hands back nothing.
  Recorder idle;
  {
    const WalkedScope scope(bytes, idle.let_go());
    const WalkWindow forward(bytes);
    const BackwardWalkWindow backward(bytes);
  }
  EXPECT_TRUE(idle.given.empty());
}

// A search as a step of a walk finds what find_bytes finds, across the stretches it searches
// in, and the stretches it has searched through are handed back as it goes.
TEST(WalkWindow, SearchesInAWalkFindWhatFindBytesFindsAndHandBackAsTheyGo) {
  std::vector<uint8_t> bytes(40 << 20, 0);
  const uint8_t needle[] = {'P', 'K', 3, 4};
  for (const size_t at : {size_t{kStep - 2}, size_t{3 * kStep + 1}, size_t{0}, bytes.size() - 4}) {
    std::copy_n(needle, 4, bytes.begin() + static_cast<std::ptrdiff_t>(at));
  }
  Recorder r;
  const WalkedScope scope(Bytes(bytes), r.let_go());
  std::vector<size_t> found, expected;
  {
    WalkWindow window{Bytes(bytes)};
    for (size_t pos = 0;;) {
      r.at = pos;
      const auto hit = find_bytes_walked(Bytes(bytes), Bytes(needle), pos, window);
      if (!hit) break;
      found.push_back(*hit);
      pos = *hit + 1;
    }
    EXPECT_GE(r.given.size(), 1u) << "the long stretch without a hit was handed back during the search";
  }
  for (size_t pos = 0;;) {
    const auto hit = find_bytes(Bytes(bytes), Bytes(needle), pos);
    if (!hit) break;
    expected.push_back(*hit);
    pos = *hit + 1;
  }
  EXPECT_EQ(found, expected);
  EXPECT_EQ(found.size(), 4u);
  uint64_t next = 0;
  for (const Given& g : r.given) {
    EXPECT_EQ(g.offset, next);
    next = g.offset + g.length;
  }
  EXPECT_EQ(next, bytes.size()) << "a search that found nothing more tells the end";
}

TEST(WalkWindow, OnlyTheInnermostScopeHoldingTheWalksBytesIsTold) {
  const Bytes bytes = large_bytes(64 << 20);
  const Bytes part = bytes.subspan(3 * kStep, 4 * kStep);
  Recorder outer, inner, elsewhere;
  const WalkedScope a(bytes, outer.let_go());
  {
    const WalkedScope b(part, inner.let_go());
    {
      // A scope over other bytes, innermost, does not hold the walk's.
      std::vector<uint8_t> other(16);
      const WalkedScope c(Bytes(other), elsewhere.let_go());
      WalkWindow window(part);
      for (uint64_t pos = 0; pos < part.size(); pos += 4096) window.at(pos);
    }
    // A walk over all the bytes is not held by the inner scope, which covers a part.
    WalkWindow whole(bytes);
    for (uint64_t pos = 0; pos < bytes.size(); pos += 4096) whole.at(pos);
  }
  EXPECT_TRUE(elsewhere.given.empty());
  ASSERT_FALSE(inner.given.empty());
  EXPECT_EQ(inner.given.front().offset, 0u) << "offsets are the inner scope's own";
  ASSERT_FALSE(outer.given.empty());
  EXPECT_EQ(outer.given.front().offset, 0u);
  EXPECT_GT(outer.given.back().offset + outer.given.back().length, part.size());

  // Without a scope, a window does nothing (and needs nothing).
  Recorder none;
  {
    const WalkedScope gone(bytes, none.let_go());
  }
  WalkWindow window(bytes);
  ReadAhead ahead(bytes);
  for (uint64_t pos = 0; pos < bytes.size(); pos += kStep) window.at(pos), ahead.at(pos);
  EXPECT_TRUE(none.given.empty());
}

}  // namespace
}  // namespace vl::formats::media
