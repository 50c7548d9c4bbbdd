/*
 * Gives the parsers' error value its message and turns it into the program's DomainError. The
 * conversion operator and ntfs_error_to_domain share one path, so both yield the same kind and the
 * same "ntfs: " prefix.
 */
#include "fs/ntfs/format_error.h"

namespace vl::fs::ntfs {

std::string NtfsFormatError::text() const {
  switch (kind) {
    case NtfsErrorKind::TooShort: return "buffer too short";
    case NtfsErrorKind::BadSignature: return "bad signature";
    case NtfsErrorKind::InvalidField: return "invalid field: " + std::string(detail);
    case NtfsErrorKind::UpdateSequenceMismatch: return "update sequence mismatch in sector " + std::to_string(sector);
    case NtfsErrorKind::InvalidDataRun: return "invalid data run: " + std::string(detail);
    case NtfsErrorKind::LimitExceeded: return "limit exceeded: " + std::string(detail);
  }
  // Reached only if kind holds a value outside the enumeration; the switch has no default, so
  // compilers can warn about an unhandled enumerator.
  return "buffer too short";
}

NtfsFormatError::operator DomainError() const { return ntfs_error_to_domain(*this); }

DomainError ntfs_error_to_domain(const NtfsFormatError& error) {
  const ErrorKind kind = error.kind == NtfsErrorKind::LimitExceeded ? ErrorKind::LimitExceeded : ErrorKind::InvalidData;
  return DomainError(kind, "ntfs: " + error.text());
}

DomainError ntfs_invalid(std::string_view what) {
  return DomainError(ErrorKind::InvalidData, "ntfs: " + std::string(what));
}

}  // namespace vl::fs::ntfs
