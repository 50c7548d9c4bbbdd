// Reading a worksheet's text as a spreadsheet reader does. Beyond well-formed XML, such a
// reader requires of a worksheet's cells that their reference, style and type are what their
// attributes may hold, and that a number cell holds a number. Damaged data decoded under a
// failed checksum can stay well-formed while breaking these, and a reader then refuses the
// whole workbook.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace vl::repair::ooxml {

// The value of attribute `name` in a start tag's text (white space allowed around its `=`, as
// XML allows), or nothing.
std::optional<std::string_view> attribute_in(std::string_view tag, std::string_view name);
// A decimal number of at most nine digits, white space around it allowed.
std::optional<uint64_t> decimal(std::string_view text);

// Whether a part name is a worksheet's ("xl/worksheets/sheet1.xml").
bool is_worksheet_part(std::string_view name);

// The offset of the first row or cell element of a worksheet's text that a reader refuses, or
// nothing when every one reads.
std::optional<size_t> first_unreadable_cell(std::string_view sheet);

}  // namespace vl::repair::ooxml
