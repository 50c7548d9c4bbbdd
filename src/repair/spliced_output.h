// A rebuilt file that is mostly the input's own bytes, handed back as pieces so that it can be
// written straight from the input instead of being assembled in memory first: a few bytes the
// rebuild made (headers, tables) and ranges of the damaged input, in file order.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "domain/error.h"
#include "formats/common.h"

namespace vl::repair {

struct SplicedPiece {
  bool from_input = false;  // a range of the damaged input, else of the output's own bytes
  uint64_t offset = 0;
  uint64_t length = 0;
};

struct SplicedOutput {
  std::vector<uint8_t> own;
  std::vector<SplicedPiece> pieces;
  std::vector<std::string> actions;
  // Judges the whole file once it is written and before it gets its name: an error removes
  // the file and is the outcome; the texts it gives are added to the actions.
  std::function<Result<std::vector<std::string>>(formats::Bytes file, const CancelFlag&)> check;
  // The engine read the input's ranges through the mapping as it made the pieces (a walk of
  // every frame), so their pages are in: the ranges are written from the mapping in long
  // writes. Otherwise they are copied inside the kernel, without faulting them in.
  bool input_pages_read = false;
};

using SplicedReferenceRoutine =
    std::function<Result<SplicedOutput>(formats::Bytes damaged, formats::Bytes reference, const CancelFlag&)>;

// The file's length; the pieces must lie inside their sources (see spliced_pieces_valid).
uint64_t spliced_size(const SplicedOutput& out);
bool spliced_pieces_valid(const SplicedOutput& out, uint64_t input_size);
// The whole file in memory, for callers that want it as one buffer.
std::vector<uint8_t> assemble_spliced(const SplicedOutput& out, formats::Bytes input);

}  // namespace vl::repair
