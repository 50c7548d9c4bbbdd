// The members of a possibly damaged ZIP package as far as they can be read: every local
// header found in the bytes first (so members behind a lost or wrong central directory are
// found), then the directory's entries the walk did not reach; each with its bytes (possibly
// only their start) and whether they are known to be whole. Inflating is bounded per member
// and per call. The package check and the document salvage read packages through it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "domain/error.h"
#include "formats/zip/records.h"

namespace vl::formats::zip {

inline constexpr uint64_t kMaxPartBytes = 50'331'648;        // per member
inline constexpr uint64_t kMaxPartsKeptBytes = 402'653'184;  // all members of one call
inline constexpr uint64_t kPartsInflateBudget = 1'073'741'824;
inline constexpr uint64_t kMaxLocalHeadersExamined = 100'000;

struct MemberFacts;

struct ZipPart {
  std::string name;  // invalid UTF-8 replaced
  std::vector<uint8_t> data;
  bool complete = false;
  // Set, with the data left empty, when the caller took an earlier decode's facts instead.
  const MemberFacts* facts = nullptr;
  // Whole but not kept: the member decoded to its end with the size and CRC-32 the archive
  // gives, but was longer than a part may keep, so `data` holds only its start (and
  // `complete` stays false).
  bool oversized = false;

  uint64_t size() const;
};

struct PartReadBudget {
  uint64_t inflate_allowance = kPartsInflateBudget;
  uint64_t kept_total = 0;
};

struct PartData {
  std::vector<uint8_t> data;
  bool complete = false;
  bool oversized = false;  // see ZipPart
  uint64_t consumed = 0;
  uint32_t crc32 = 0;      // of the whole output counted, kept or not
};

using PartFilter = std::function<bool(std::string_view name)>;
// Whether the facts kept from an earlier whole decode of a member's bytes (member_facts.h)
// stand in for its data.
using PartFactsFilter = std::function<bool(std::string_view name, const MemberFacts& facts)>;

// Called with each part that becomes the one kept for its name, before it is kept: it may take
// what it needs of the data and empty it, so that a caller reading large members once does
// not hold them all (the choice between copies of one name still goes by their full length).
using PartDigest = std::function<void(ZipPart& part)>;

// Asked, with its name, for a reader of a deflated member the moment its output passes what a
// part keeps; the reader it answers (if any) is given every byte of the member's output in
// order, the start that is kept first, then the rest as it is decoded. Whether the member
// ended whole is its part's `oversized`.
using PartBytesReader = std::function<void(std::span<const uint8_t> bytes)>;
using OversizedReader = std::function<PartBytesReader(std::string_view name)>;

// Fails only with the cancellation error. Folder entries and encrypted members never appear;
// one part per name: a complete copy over a whole one not kept, either over a damaged one, then
// the longer; on a tie the first found.
[[nodiscard]]
Result<std::vector<ZipPart>> read_zip_parts(Bytes archive, const PartFilter& accept, const CancelFlag& cancel,
                                            const PartDigest& digest = nullptr,
                                            const PartFactsFilter& facts_suffice = nullptr,
                                            const OversizedReader& oversized = nullptr);

// Nothing when the member cannot be read. A deflated member longer than a part may keep is
// decoded on to its end without keeping more, within the call's inflate allowance, so that a
// sound one is told from a damaged one.
[[nodiscard]]
Result<std::optional<PartData>> read_part_data(Bytes archive, uint64_t data_start, uint64_t data_end, uint16_t method,
                                               std::optional<uint32_t> crc, std::optional<uint64_t> expected_size,
                                               PartReadBudget& budget, const CancelFlag& cancel,
                                               const OversizedReader& oversized = nullptr, std::string_view name = {});

}  // namespace vl::formats::zip
