// The shared helpers of this area's documents, which are written through the output home
// (safety/output.h): the text of their failures and of their paths.
#pragma once

#include <string>
#include <string_view>
#include <system_error>

#include "domain/error.h"

namespace vl::reporting {

// The short description of an I/O error's kind ("permission denied", "entity not found",
// "no storage space", "write zero" ...), as a DestinationInvalid error: of an error number, or
// of a failed call's error number.
DomainError io_error_to_destination_error(std::error_code error);
DomainError io_error_to_destination_error(const DomainError& failure);
// The error of a document that could not be written: a failed write told as above, anything
// else (creating or naming the file) as it is.
DomainError document_write_error(const DomainError& failure);

// A path as text; anything that is not valid UTF-8 becomes U+FFFD.
std::string path_to_text(std::string_view path);

// The text without Unicode White_Space at either end.
std::string trim_white_space(std::string_view text);

// The last component of a destination path, empty when it has none.
std::string destination_name(std::string_view dest_path);

}  // namespace vl::reporting
