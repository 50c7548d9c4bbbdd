// Helpers that keep a candidate's reason and warning lists free of repeats, and the
// name cleaner the file-system drivers share.
#pragma once

#include <string>
#include <string_view>

#include "domain/records.h"

namespace vl {

// Appends code to confidence_reasons unless an equal text is there; no cap.
void add_candidate_reason(RecoveryCandidate& candidate, std::string_view code);
// Appends code to warnings unless an equal text is there; no cap.
void add_candidate_warning(RecoveryCandidate& candidate, std::string_view code);
// '/', '\', U+0000..U+001F and U+007F..U+009F become '_'; everything else stays.
std::string replace_unsafe_name_chars(std::string_view name);
// Appends replace_unsafe_name_chars(name) to out, with no text of its own in between.
void append_safe_name(std::string& out, std::string_view name);

}  // namespace vl
