// "native.carve": finds files by their signatures over the whole source through the
// carving run, marking each with the source and the precise kind its evidence names.
#pragma once

#include <optional>

#include "carving/context.h"
#include "engine/engine.h"
#include "engine/verdict_memo.h"

namespace vl::engine::native {

inline constexpr std::string_view kCarveEngineId = "native.carve";
inline constexpr std::string_view kCarvingSkippedMetadataMode = "carving_skipped_metadata_mode";

// Without options the engine uses the built-in catalogue; of given options only the
// catalogue is kept, every other option is the engine's own.
EnginePtr make_carve_engine(std::optional<carving::CarveOptions> options = std::nullopt);
// Reassembled fragments are accepted by this validator's verdict on kind jpeg. The verdicts
// that accept bytes are kept in verdicts when given (and made by the same validator).
EnginePtr make_carve_engine(std::optional<carving::CarveOptions> options, StructureValidatorPtr validator,
                            std::shared_ptr<VerdictMemo> verdicts = nullptr);

// The options of one run in the given mode with the given catalogue (no fragment check).
carving::CarveOptions native_carve_options(ScanMode mode, carving::SignatureCatalog catalogue);

// True when the validator's structure check of kind jpeg calls the bytes Validated.
bool validate_carved_bytes(const StructureValidator& validator, std::span<const uint8_t> bytes);
// With the default validator.
bool validate_carved_bytes(std::span<const uint8_t> bytes);

}  // namespace vl::engine::native
