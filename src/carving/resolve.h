// The family resolution frame: what resolving one hit gives, the helpers for the common
// endings, and the dispatch from a row's family byte to that family's resolver.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "carving/catalog.h"
#include "carving/reader.h"
#include "domain/records.h"

namespace vl::carving {

struct Resolution {
  std::vector<std::string> evidence;  // never empty; the first names the walk that ended the file
  std::vector<std::string> warnings;
  uint64_t length = 0;
  Confidence confidence = Confidence::Low;  // never Unknown
  FileKind kind = FileKind::Unknown;

  friend bool operator==(const Resolution&, const Resolution&) = default;
};

Resolution new_resolution(uint64_t length, Confidence confidence, FileKind kind, std::string_view first_evidence);
void add_evidence(Resolution& resolution, std::string_view text);
void add_warning(Resolution& resolution, std::string_view text);
// Appends to a hit's reasons the resolver's evidence that they do not hold yet: a resolver may
// name the signature the hit already starts with.
void append_new_evidence(std::vector<std::string>& reasons, const std::vector<std::string>& evidence);

// Low confidence with the warning "truncated".
Resolution truncated_resolution(uint64_t length, FileKind kind, std::string_view text);

// For formats whose end is marked only by a footer or cannot be found: the end of the first
// footer after the header, else the reader's limit ("max_size_guess", "length_unknown").
std::optional<Resolution> resolve_by_footer_or_limit(const SignatureRow& row, BoundedReader& reader, FileKind kind,
                                                     std::string_view text);

// The part of a found file of the given kind and length (offsets in the file) that holds only
// its pixels or samples: a bitmap's pixels, a PSD's merged picture, a TIFF's strips or tiles
// (unless they are JPEG streams), a WebP's bitstream, a WAVE file's PCM samples, a bzip2
// stream's coded blocks. No other file can lie inside it. Nothing for other kinds, or when the
// file's structure cannot be read.
std::optional<std::pair<uint64_t, uint64_t>> sample_data_span(FileKind kind, BoundedReader& reader, uint64_t length);

// Dispatches on row.family to the family's resolver and returns its result unchanged.
std::optional<Resolution> resolve_candidate(const SignatureRow& row, BoundedReader& reader);

// Shared result codes of the resolvers.
namespace codes {
inline constexpr std::string_view kTruncated = "truncated";
inline constexpr std::string_view kTruncatedOrCorrupt = "truncated_or_corrupt";
inline constexpr std::string_view kTruncatedOrTooLarge = "truncated_or_too_large";
inline constexpr std::string_view kTruncatedOrDamaged = "truncated_or_damaged";
inline constexpr std::string_view kLengthUnknown = "length_unknown";
inline constexpr std::string_view kFooterFound = "footer_found";
inline constexpr std::string_view kMaxSizeGuess = "max_size_guess";
inline constexpr std::string_view kLengthClamped = "length_clamped_to_available";
inline constexpr std::string_view kSignaturePrefix = "signature:";
}  // namespace codes

}  // namespace vl::carving
