/*
 * Offers the signature carver as a recovery engine, from probing through scanning to copying finds
 * out. A scan builds fresh carve options for its mode, adds a check of reassembled JPEG data when
 * the validator supports one, and passes each candidate through a step that completes its source
 * and kind before the caller's sink gets it. Verdicts that accept bytes go into the shared memo.
 * Copying out works from the candidate and its source alone, with no state left by a scan.
 */
#include "engine/native/carve.h"
#include "domain/version.h"

#include "carving/carve.h"
#include "domain/kind_lookup.h"
#include "engine/extent_copy.h"
#include "engine/native/meta.h"

namespace vl::engine::native {

namespace {

class CarveEngine final : public RecoveryEngine {
 public:
  CarveEngine(carving::SignatureCatalog catalogue, StructureValidatorPtr validator,
              std::shared_ptr<VerdictMemo> verdicts)
      : catalogue_(std::move(catalogue)), validator_(std::move(validator)) {
    // The memo is taken only when it was built on this very validator object; otherwise verdicts_
    // stays null and scans remember nothing. The test reads the member validator_, since the
    // parameter has already been moved from.
    if (verdicts && validator_ && &verdicts->validator() == validator_.get()) verdicts_ = std::move(verdicts);
  }

  std::string_view id() const override { return kCarveEngineId; }
  std::string version() const override { return std::string(vl::kVersion); }
  EngineTrack track() const override { return EngineTrack::C; }

  EngineCapabilities capabilities() const override {
    EngineCapabilities c;
    for (size_t code = 0; code < kFileKindCount; ++code) {
      const auto kind = static_cast<FileKind>(code);
      if (kind != FileKind::Unknown) c.file_kinds.push_back(kind);
    }
    c.finds_by_signature = true;
    c.recovers_deleted = true;
    c.native = true;
    return c;
  }

  [[nodiscard]]
  Result<ProbeReport> probe(const BlockSource& source, const ScanOptions&, const CancelFlag&) const override {
    ProbeReport r;
    r.supported = !source.is_empty();
    return r;
  }

  [[nodiscard]]
  Result<ScanSummary> run(const BlockSource& source, const ScanOptions& options, ProgressSink& progress,
                          const CancelFlag& cancel, const CandidateSink& sink) const override {
    // This mode succeeds with a warning and no candidates before anything is read, so only the
    // warning tells it from a scan that found nothing.
    if (options.mode == ScanMode::MetadataFirst) {
      ScanSummary s;
      s.engine_id = std::string(kCarveEngineId);
      s.warnings.emplace_back(kCarvingSkippedMetadataMode);
      return s;
    }
    const std::string description = source.description();
    // The catalogue is copied, not moved, because a later run of the same engine needs it again.
    carving::CarveOptions carve = native_carve_options(options.mode, catalogue_);
    // A fragment search can only be accepted by a verdict that says Validated.
    if (validator_ && validator_->checks_structure(FileKind::Jpeg)) {
      // The callback captures these local shared pointers by value, so it keeps validator and memo
      // alive without referring to the engine object.
      StructureValidatorPtr validator = validator_;
      std::shared_ptr<VerdictMemo> verdicts = verdicts_;
      // The bytes a verdict accepts become the candidate's, so that verdict is kept for
      // the read-back of its copy.
      carve.validator = std::make_shared<const carving::CarvedBytesValidator>(
          [validator, verdicts](std::span<const uint8_t> bytes) {
            // The check gets a fresh flag, so cancelling the scan does not reach a check already
            // under way.
            const ValidationReport report = validator->validate(bytes, FileKind::Jpeg, CancelFlag());
            const bool accepted = report.status == IntegrityStatus::Validated;
            if (accepted && verdicts) verdicts->remember(bytes, FileKind::Jpeg, report);
            return accepted;
          });
    }
    // Holds this call's description and sink by reference, so it must not be used after run
    // returns. A source id already set stays, and the detected type is replaced only when the
    // reasons name a kind.
    const CandidateSink forward = [&](RecoveryCandidate&& c) {
      if (c.source_target_id.empty()) c.source_target_id = description;
      if (auto kind = kind_from_tags(c.confidence_reasons)) c.detected_type = *kind;
      sink(std::move(c));
    };
    return carving::carve_source(carve, source, 0, source.len(), options, std::string(kCarveEngineId), {}, progress,
                                 cancel, forward);
  }

  [[nodiscard]]
  Result<uint64_t> extract(const BlockSource& source, const RecoveryCandidate& candidate, ByteWriter& out,
                           const CancelFlag& cancel) const override {
    return copy_extents_to_writer(source, candidate, out, cancel);
  }

  [[nodiscard]]
  Result<RecoverCopy> recover(const BlockSource& source, const RecoveryCandidate& candidate, ByteWriter& out,
                              const CancelFlag& cancel) const override {
    // Not tolerant: extent parts past the source's end still become counted zeros, but unreadable
    // blocks are not zero-filled.
    return copy_within_source(source, candidate, out, cancel, false);
  }

  [[nodiscard]]
  Status validate() const override { return fail(ErrorKind::NotSupported, std::string(kUseIndependentValidator)); }

  EngineDescriptor describe() const override {
    return native_engine_descriptor(kCarveEngineId, {std::to_string(catalogue_.size()) + " signatures"});
  }

 private:
  carving::SignatureCatalog catalogue_;
  StructureValidatorPtr validator_;
  std::shared_ptr<VerdictMemo> verdicts_;
};

}  // namespace

carving::CarveOptions native_carve_options(ScanMode mode, carving::SignatureCatalog catalogue) {
  carving::CarveOptions o;
  o.threads.reset();
  o.sector_size = 512;
  o.chunk_size = 4ull << 20;
  o.task_span = 32ull << 20;
  o.reassembly_step = 4096;
  o.gap_window = 2ull << 20;
  o.attempt_budget_ms = 2000;
  o.reassembly_budget_ms = 120'000;
  o.max_reassembly_window = 32ull << 20;
  o.max_gap_steps = 16'384;
  o.max_validator_tries = 32;
  // Every byte is a scan position in the deep mode; in both modes a header inside a file
  // whose end was found is part of that file.
  o.align_to_sectors = mode != ScanMode::DeepSignature;
  o.skip_found_files = true;
  o.propose_names = true;
  o.catalogue = std::move(catalogue);
  o.validator.reset();
  return o;
}

bool validate_carved_bytes(const StructureValidator& validator, std::span<const uint8_t> bytes) {
  return validator.validate(bytes, FileKind::Jpeg, CancelFlag()).status == IntegrityStatus::Validated;
}

bool validate_carved_bytes(std::span<const uint8_t> bytes) {
  // Built on the first call and shared by later ones; the language makes this initialisation
  // thread-safe.
  static const StructureValidatorPtr validator = make_default_validator();
  return validate_carved_bytes(*validator, bytes);
}

EnginePtr make_carve_engine(std::optional<carving::CarveOptions> options, StructureValidatorPtr validator,
                            std::shared_ptr<VerdictMemo> verdicts) {
  // A catalogue in given options is used even when it is empty; the built-in one serves only when
  // no options are given.
  carving::SignatureCatalog catalogue =
      options ? std::move(options->catalogue) : carving::build_signature_catalog();
  return std::make_shared<CarveEngine>(std::move(catalogue), std::move(validator), std::move(verdicts));
}

EnginePtr make_carve_engine(std::optional<carving::CarveOptions> options) {
  return make_carve_engine(std::move(options), make_default_validator());
}

}  // namespace vl::engine::native
