// A rebuilt file that is mostly the input's own bytes, handed back as pieces so that it can be
// written straight from the input instead of being assembled in memory first: a few bytes the
// rebuild made (headers, tables) and ranges of the damaged input, in file order.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "domain/error.h"
#include "domain/validation.h"
#include "formats/common.h"

namespace vl::repair {

struct SplicedPiece {
  bool from_input = false;  // a range of the damaged input, else of the output's own bytes
  uint64_t offset = 0;
  uint64_t length = 0;
};

struct SplicedOutput;

struct SplicedStructureJudge {
  std::string method;
  std::function<Result<std::vector<std::string>>(const ValidationReport& report, const CancelFlag&)> judge;
};

// The bytes of a copy as they are written, in order; an error stops the write.
using SplicedSink = std::function<Status(formats::Bytes)>;
// A writer of the engine's own: it reads the file the pieces make (see SplicedReader) and
// writes the copy through the sink in its place, giving the copy's length. Nothing, with
// nothing written, leaves the pieces to be written as they are. It may add to the actions.
using SplicedRewrite = std::function<Result<std::optional<uint64_t>>(SplicedOutput& out, formats::Bytes input,
                                                                     const SplicedSink& sink, const CancelFlag&)>;

struct SplicedOutput {
  std::vector<uint8_t> own;
  std::vector<SplicedPiece> pieces;
  std::vector<std::string> actions;
  // Judges the whole file once it is written and before it gets its name: an error removes
  // the file and is the outcome; the texts it gives are added to the actions.
  std::function<Result<std::vector<std::string>>(formats::Bytes file, const CancelFlag&)> check;
  // When set, check reads the written file with the structure check whose reports name
  // `method` and judges only its report: a caller that runs that check of the written file
  // anyway hands its report to `judge` in place of calling check, so that the file is not
  // read twice.
  std::optional<SplicedStructureJudge> structure_judge;
  // The engine read the input's ranges through the mapping as it made the pieces (a walk of
  // every frame), so their pages are in: the ranges are written from the mapping in long
  // writes. Otherwise they are copied inside the kernel, without faulting them in.
  bool input_pages_read = false;
  // When set, what is written in place of the pieces.
  SplicedRewrite rewrite;
};

// Reads the file the pieces make without assembling it.
class SplicedReader {
 public:
  // The pieces must be valid for the input (see spliced_pieces_valid) and outlive the reader.
  SplicedReader(const SplicedOutput& out, formats::Bytes input);
  uint64_t size() const { return starts_.empty() ? 0 : starts_.back(); }
  // Up to `length` bytes at `offset` into `into`: fewer only at the end of the file.
  size_t read(uint64_t offset, uint8_t* into, size_t length) const;
  // The ranges of the input that the file's bytes [offset, offset + length) were read from.
  void input_ranges(uint64_t offset, uint64_t length, const std::function<void(formats::Bytes)>& each) const;

 private:
  const SplicedOutput& out_;
  formats::Bytes input_;
  std::vector<uint64_t> starts_;  // where each piece starts in the file, and the file's end
};

using SplicedReferenceRoutine =
    std::function<Result<SplicedOutput>(formats::Bytes damaged, formats::Bytes reference, const CancelFlag&)>;

// The file's length; the pieces must lie inside their sources (see spliced_pieces_valid).
uint64_t spliced_size(const SplicedOutput& out);
bool spliced_pieces_valid(const SplicedOutput& out, uint64_t input_size);
// The whole file in memory, for callers that want it as one buffer.
std::vector<uint8_t> assemble_spliced(const SplicedOutput& out, formats::Bytes input);

}  // namespace vl::repair
