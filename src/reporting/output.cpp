/*
 * Words I/O failures as destination errors and prepares text for the documents. Both error
 * overloads reduce a failure to its I/O category and keep only that description, not the number.
 * The text helpers return new strings, so no result depends on the caller's buffer.
 */
#include "reporting/output.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <filesystem>

#include "domain/text.h"
#include "platform/output_file.h"

namespace vl::reporting {

DomainError io_error_to_destination_error(std::error_code error) {
  return {ErrorKind::DestinationInvalid, std::string(io_category_description(io_category_from_errno(error.value())))};
}

DomainError io_error_to_destination_error(const DomainError& failure) {
  // A write the file accepted nothing of has no error number of its own.
  const IoCategory category = failure.os_code == platform::kWriteAcceptedNothing
                                  ? IoCategory::WriteZero
                                  : io_category_from_errno(failure.os_code);
  return {ErrorKind::DestinationInvalid, std::string(io_category_description(category))};
}

DomainError document_write_error(const DomainError& failure) {
  return failure.operation() == "write" ? io_error_to_destination_error(failure) : failure;
}

std::string path_to_text(std::string_view path) { return utf8_lossy(path); }

std::string trim_white_space(std::string_view text) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  int32_t begin = 0;
  while (begin < length) {
    int32_t next = begin;
    UChar32 c = 0;
    U8_NEXT(bytes, next, length, c);
    // Ill-formed UTF-8 gives a negative code point; trimming stops there and keeps the bytes.
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    begin = next;
  }
  int32_t end = length;
  while (end > begin) {
    int32_t previous = end;
    UChar32 c = 0;
    // Stepping back is bounded by begin, so the two ends cannot cross; an all-blank text has begin
    // at length already and gives an empty string.
    U8_PREV(bytes, begin, previous, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    end = previous;
  }
  return std::string(text.substr(static_cast<size_t>(begin), static_cast<size_t>(end - begin)));
}

std::string destination_name(std::string_view dest_path) {
  // "/out/a.json" gives "a.json", "/out/" gives an empty name.
  return std::filesystem::path(std::string(dest_path)).filename().string();
}

}  // namespace vl::reporting
