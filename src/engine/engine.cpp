/*
 * Forms verdicts on recovered bytes where no format check takes part, and fills in small records
 * for engines. A validator that implements only validate gets a session that gathers the leading
 * bytes and hands them to that validate on finish. The default validator looks at no content: its
 * one-shot and streamed paths end in the same function of length and cancel flag, so equal lengths
 * get equal verdicts.
 */
#include "engine/engine.h"
#include "domain/version.h"

#include <algorithm>
#include <array>

namespace vl::engine {

namespace {

// Collects the leading bytes and hands them to validate at the end.
class BufferedSession final : public ValidationSession {
 public:
  // Keeps a reference to the validator, so the session must not outlive it. Only the reservation
  // is capped at kMaxValidatedBytes; a larger keep_ still collects up to keep_ bytes and lets the
  // vector grow.
  BufferedSession(const StructureValidator& validator, FileKind kind, uint64_t keep, CancelFlag cancel)
      : validator_(validator), kind_(kind), keep_(keep), cancel_(std::move(cancel)) {
    bytes_.reserve(static_cast<size_t>(std::min<uint64_t>(keep_, kMaxValidatedBytes)));
  }
  void feed(std::span<const uint8_t> piece) override {
    // The inner min keeps the subtraction from wrapping; once keep_ bytes are held, further pieces
    // add nothing. With keep_ 10 and 8 bytes held, a piece of 5 adds its first 2.
    const uint64_t room = keep_ - std::min<uint64_t>(keep_, bytes_.size());
    const size_t take = static_cast<size_t>(std::min<uint64_t>(room, piece.size()));
    bytes_.insert(bytes_.end(), piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(take));
  }
  // The fed total is ignored: a file longer than keep_ is judged by its kept prefix alone.
  ValidationReport finish(uint64_t) override { return validator_.validate(bytes_, kind_, cancel_); }

 private:
  const StructureValidator& validator_;
  FileKind kind_;
  uint64_t keep_;
  CancelFlag cancel_;
  std::vector<uint8_t> bytes_;
};

ValidationReport report_of(std::string issue, IntegrityStatus status) {
  return ValidationReport{"independent", {std::move(issue)}, status};
}

// The verdict of the default validator depends only on the length and the flag.
ValidationReport default_verdict(uint64_t length, const CancelFlag& cancel) {
  // Cancellation is tested first, so a cancelled empty input is Unknown rather than Invalid.
  if (cancel.is_cancelled()) return report_of("cancelled", IntegrityStatus::Unknown);
  if (length > kMaxValidatedBytes) return report_of("input_too_large", IntegrityStatus::Unknown);
  if (length == 0) return report_of("empty", IntegrityStatus::Invalid);
  return report_of("structure_validator_not_available", IntegrityStatus::Unknown);
}

class LengthOnlySession final : public ValidationSession {
 public:
  explicit LengthOnlySession(CancelFlag cancel) : cancel_(std::move(cancel)) {}
  void feed(std::span<const uint8_t>) override {}
  ValidationReport finish(uint64_t fed_bytes) override { return default_verdict(fed_bytes, cancel_); }

 private:
  CancelFlag cancel_;
};

class DefaultValidator final : public StructureValidator {
 public:
  ValidationReport validate(std::span<const uint8_t> data, FileKind, const CancelFlag& cancel) const override {
    return default_verdict(data.size(), cancel);
  }
  std::unique_ptr<ValidationSession> begin(FileKind, uint64_t, uint64_t, const CancelFlag& cancel) const override {
    return std::make_unique<LengthOnlySession>(cancel);
  }
  // default_verdict gives only Unknown or Invalid, so no kind can come out as Validated.
  bool checks_structure(FileKind) const override { return false; }
};

}  // namespace

void add_risk_flag(ProbeReport& report, RiskFlag flag) {
  if (std::find(report.risk_flags.begin(), report.risk_flags.end(), flag) == report.risk_flags.end()) {
    report.risk_flags.push_back(flag);
  }
}

std::unique_ptr<ValidationSession> StructureValidator::begin(FileKind kind, uint64_t file_size, uint64_t limit,
                                                             const CancelFlag& cancel) const {
  return std::make_unique<BufferedSession>(*this, kind, std::min(file_size, limit), cancel);
}

EngineDescriptor native_engine_descriptor(std::string_view id, std::vector<std::string> detail) {
  EngineDescriptor d;
  d.engine_id = std::string(id);
  d.version = std::string(vl::kVersion);
  d.license = std::string(kProjectLicense);
  d.detail = std::move(detail);
  d.available = true;
  d.track = EngineTrack::C;
  return d;
}

StructureValidatorPtr make_default_validator() { return std::make_shared<DefaultValidator>(); }

}  // namespace vl::engine
