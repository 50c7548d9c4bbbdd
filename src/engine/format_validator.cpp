/*
 * Puts the format checks behind the validator interface and decides per kind how much of a
 * streamed file is held in memory. Kinds whose check reads the content use the base class's
 * collecting session; the others use a session that keeps a short head and a byte count.
 */
#include "engine/format_validator.h"

#include <algorithm>
#include <vector>

#include "formats/validate.h"

namespace vl::engine {

namespace {

// For kinds whose verdict needs only the length and the first bytes: keeps those and counts
// the rest instead of holding the whole file.
class HeadSession final : public ValidationSession {
 public:
  HeadSession(FileKind kind, uint64_t keep, CancelFlag cancel) : kind_(kind), keep_(keep), cancel_(std::move(cancel)) {}
  void feed(std::span<const uint8_t> piece) override {
    // fed_ counts only bytes inside keep_, so room reaches zero and stays there. head_ never grows
    // past kSignatureHeadBytes, which keeps the subtraction below from wrapping.
    const uint64_t room = keep_ - std::min(keep_, fed_);
    const uint64_t take = std::min<uint64_t>(room, piece.size());
    const size_t head = std::min<size_t>(formats::kSignatureHeadBytes - head_.size(), static_cast<size_t>(take));
    head_.insert(head_.end(), piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(head));
    fed_ += take;
  }
  vl::ValidationReport finish(uint64_t) override {
    // Passes fed_, the count capped at keep_, instead of the argument: a file longer than the
    // limit is judged by the capped length.
    auto verdict = formats::validate_structure_head(head_, fed_, kind_, cancel_);
    if (!verdict) return formats::validate_structure(head_, kind_, cancel_);  // not reached
    return *std::move(verdict);
  }

 private:
  FileKind kind_;
  uint64_t keep_;
  CancelFlag cancel_;
  uint64_t fed_ = 0;
  std::vector<uint8_t> head_;
};

class IndependentValidator final : public StructureValidator {
 public:
  std::unique_ptr<ValidationSession> begin(FileKind kind, uint64_t file_size, uint64_t limit,
                                                   const CancelFlag& cancel) const override {
    if (formats::structure_check_reads(kind)) return StructureValidator::begin(kind, file_size, limit, cancel);
    return std::make_unique<HeadSession>(kind, std::min(file_size, limit), cancel);
  }
  vl::ValidationReport validate(std::span<const uint8_t> data, FileKind kind, const CancelFlag& cancel) const override {
    return formats::validate_structure(data, kind, cancel);
  }
};

}  // namespace

StructureValidatorPtr make_format_validator() { return std::make_shared<IndependentValidator>(); }

}  // namespace vl::engine
