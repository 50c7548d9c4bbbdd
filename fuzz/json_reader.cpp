// Fuzzes the strict JSON reader: generic values, sessions (whole and in pieces, which must
// agree), RAID definitions and candidates; what reads must write and read back the same.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "domain/json/raid_json.h"
#include "domain/json/reader.h"
#include "domain/json/records_json.h"
#include "domain/json/session_json.h"
#include "domain/json/writer.h"

namespace {

// Each parse in the target stands alone: rejected input skips its round trip, while a failed check
// aborts the process so the fuzzer sees a crash. Rejected sessions are still compared, by error
// message. PieceInput hands the text out in short pieces and then empty views; all share one
// buffer, so a view holds its bytes only until the following next() call.
class PieceInput final : public vl::json::Input {
 public:
  PieceInput(std::string_view text, size_t piece) : text_(text), piece_(piece) {}
  std::string_view next() override {
    const std::string_view out = text_.substr(0, piece_);
    text_.remove_prefix(out.size());
    buffer_.assign(out);  // one reused buffer, as a file reader has
    // After a short last piece this fills the tail with 0x7f, so a reader that strays past the
    // returned length meets bytes that were not in the input.
    buffer_.resize(piece_, '\x7f');
    return std::string_view(buffer_.data(), out.size());
  }

 private:
  std::string_view text_;
  size_t piece_;
  std::string buffer_;
};

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vl::json;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto v = parse_value(text)) {
    const std::string compact = to_compact(*v);
    auto again = parse_value(compact);
    check(again.has_value() && to_compact(*again) == compact);
    auto pretty = parse_value(to_pretty(*v));
    check(pretty.has_value() && *pretty == *again);
  }

  auto session = read_session(text);
  // Pieces are 1 to 13 bytes long; 0 would yield empty views with text still left. A leading '{'
  // (123) gives 1 + 123 % 13 = 7.
  PieceInput input(text, 1 + (size > 0 ? data[0] % 13 : 0));
  auto pieces = read_session(input);
  check(session.has_value() == pieces.has_value());
  if (session) {
    check(*session == *pieces);
    const std::string written = write_session(*session);
    auto back = read_session(written);
    check(back.has_value() && write_session(*back) == written);
  } else {
    check(session.error().message == pieces.error().message);
  }

  if (auto raid = parse_raid_config(text)) {
    Writer w;
    write_raid_config(w, *raid);
    auto back = parse_raid_config(w.text());
    check(back.has_value());
  }

  Reader r(text);
  vl::RecoveryCandidate c;
  if (read_recovery_candidate(r, c) && r.finish()) {
    Writer w;
    write_recovery_candidate(w, c);
    Reader r2(w.text());
    vl::RecoveryCandidate back;
    check(read_recovery_candidate(r2, back) && r2.finish());
  }
  return 0;
}
