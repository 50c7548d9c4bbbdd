// Writing the documents of this area: created new beside nothing they could replace,
// written whole or removed, and the shared helpers of their checks.
#pragma once

#include <string>
#include <string_view>
#include <system_error>

#include "app/app.h"
#include "domain/error.h"

namespace vl::reporting {

// The short description of an I/O error's kind ("permission denied", "entity not found",
// "no storage space", "write zero" ...), as a DestinationInvalid error.
DomainError io_error_to_destination_error(std::error_code error);
std::error_code write_zero_error();

// A path as text; anything that is not valid UTF-8 becomes U+FFFD.
std::string path_to_text(std::string_view path);

// The text without Unicode White_Space at either end.
std::string trim_white_space(std::string_view text);

// The folder of a destination path: its parent, or "." when it has none.
std::string destination_folder(std::string_view dest_path);
// The last component of a destination path, empty when it has none.
std::string destination_name(std::string_view dest_path);

// Writes every byte, retrying interrupted writes; a write of nothing is "write zero".
std::error_code write_all(int fd, std::string_view bytes);

// Creates folder/name exclusively through the safe output naming (numbered when taken),
// writes the bytes (flushed to the device when asked) and closes it. On any failure after
// the file was created it is removed again: a failed write never leaves a partial file.
// Returns the created file's full path.
[[nodiscard]]
Result<std::string> write_new_document(const std::string& folder, const std::string& name, std::string_view bytes,
                                       bool flush);

}  // namespace vl::reporting
