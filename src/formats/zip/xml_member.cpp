#include "formats/zip/xml_member.h"

#include <algorithm>

#include "formats/zip/member_facts.h"

namespace vl::formats::zip {
namespace {

// Bytes of the UTF-8 sequence a lead byte starts; 0 for a byte that starts none.
size_t sequence_length(uint8_t c) {
  if (c < 0x80) return 1;
  if ((c & 0xE0) == 0xC0) return 2;
  if ((c & 0xF0) == 0xE0) return 3;
  if ((c & 0xF8) == 0xF0) return 4;
  return 0;
}

// Whether bytes from inside a text, ending with a whole sequence, are UTF-8. member_text_ok
// excuses bytes that start like a UTF-16 byte-order mark, which only the text's own start
// may; 0xFE and 0xFF never stand in UTF-8.
bool utf8_run_ok(std::span<const uint8_t> b) {
  if (b.empty()) return true;
  if (b[0] == 0xFE || b[0] == 0xFF) return false;
  return member_text_ok(b);
}

// Where the bytes' last whole sequence ends: before a sequence their end cuts short.
size_t whole_end(std::span<const uint8_t> b) {
  for (size_t back = 1; back <= std::min<size_t>(3, b.size()); ++back) {
    const uint8_t c = b[b.size() - back];
    if ((c & 0xC0) == 0x80) continue;  // a continuation byte: the lead is further back
    return sequence_length(c) > back ? b.size() - back : b.size();
  }
  return b.size();
}

}  // namespace

void XmlMemberStream::feed(std::span<const uint8_t> piece) {
  xml_.feed(piece);
  for (size_t i = 0; seen_ < 2 && i < piece.size(); ++i) start_[seen_++] = piece[i];
  if (!utf8_ok_) return;
  if (held_size_ > 0) {
    // Held only when cut, so its lead byte starts a sequence of 2 to 4 bytes.
    const size_t length = sequence_length(held_[0]);
    const size_t take = std::min(length - held_size_, piece.size());
    std::copy_n(piece.begin(), take, held_ + held_size_);
    held_size_ += take;
    piece = piece.subspan(take);
    if (held_size_ < length) return;
    utf8_ok_ = utf8_run_ok(std::span<const uint8_t>(held_, held_size_));
    held_size_ = 0;
    if (!utf8_ok_) return;
  }
  const size_t end = whole_end(piece);
  utf8_ok_ = utf8_run_ok(piece.first(end));
  std::copy(piece.begin() + static_cast<std::ptrdiff_t>(end), piece.end(), held_);
  held_size_ = piece.size() - end;
}

XmlMemberVerdict XmlMemberStream::finish() {
  const bool utf16 =
      seen_ == 2 && ((start_[0] == 0xFF && start_[1] == 0xFE) || (start_[0] == 0xFE && start_[1] == 0xFF));
  return XmlMemberVerdict{utf16 || (utf8_ok_ && held_size_ == 0), xml_.finish()};
}

}  // namespace vl::formats::zip
