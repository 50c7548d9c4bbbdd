// The one error value of the NTFS on-disk parsers and its conversion to a DomainError.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "domain/error.h"

namespace vl::fs::ntfs {

enum class NtfsErrorKind : uint8_t {
  TooShort,                // "buffer too short"
  BadSignature,            // "bad signature"
  InvalidField,            // "invalid field: " + detail
  UpdateSequenceMismatch,  // "update sequence mismatch in sector " + sector
  InvalidDataRun,          // "invalid data run: " + detail
  LimitExceeded,           // "limit exceeded: " + detail
};

struct NtfsFormatError {
  NtfsErrorKind kind = NtfsErrorKind::TooShort;
  std::string_view detail;  // a static identifier
  uint64_t sector = 0;      // zero-based, for UpdateSequenceMismatch

  static NtfsFormatError too_short() { return {NtfsErrorKind::TooShort, {}, 0}; }
  static NtfsFormatError bad_signature() { return {NtfsErrorKind::BadSignature, {}, 0}; }
  static NtfsFormatError invalid_field(std::string_view f) { return {NtfsErrorKind::InvalidField, f, 0}; }
  static NtfsFormatError mismatch(uint64_t s) { return {NtfsErrorKind::UpdateSequenceMismatch, {}, s}; }
  static NtfsFormatError invalid_run(std::string_view r) { return {NtfsErrorKind::InvalidDataRun, r, 0}; }
  static NtfsFormatError limit(std::string_view r) { return {NtfsErrorKind::LimitExceeded, r, 0}; }

  std::string text() const;
  // As ntfs_error_to_domain: a parser's error passes up through VL_TRY as the caller's.
  operator DomainError() const;
  friend bool operator==(const NtfsFormatError&, const NtfsFormatError&) = default;
};

template <typename T>
using NtfsResult = std::expected<T, NtfsFormatError>;

inline std::unexpected<NtfsFormatError> ntfs_fail(NtfsFormatError e) { return std::unexpected(e); }

// "ntfs: " + text; kind LimitExceeded for limit errors, InvalidData otherwise.
DomainError ntfs_error_to_domain(const NtfsFormatError& error);

// A DomainError of kind InvalidData with the message "ntfs: " + what.
DomainError ntfs_invalid(std::string_view what);

}  // namespace vl::fs::ntfs
