#include "repair/pdf/engine.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <map>

#include <fmt/format.h>
#include <zlib.h>

#include "formats/pdf/loader.h"
#include "formats/pdf/objstm.h"
#include "formats/pdf/qpdf_load.h"
#include "formats/pdf/validate.h"
#include "formats/validate.h"
#include "formats/walk_window.h"
#include "repair/piece_builder.h"
#include "storage/crc32.h"
#include "storage/inflate.h"

namespace vl::repair::pdf {

using formats::Bytes;
using formats::as_text;
using formats::check_input_size;
using formats::find_bytes;
using formats::pdf::ByteRange;
using formats::pdf::CompressedObject;
using formats::pdf::PdfLoadFailed;
using formats::pdf::PdfLoadResult;
using formats::pdf::PdfLoaded;
using formats::pdf::PdfObjectSpan;
using formats::pdf::PdfTooLarge;
using formats::pdf::byte_range;
using formats::pdf::find_key_value;
using formats::pdf::is_key_delimiter;
using formats::pdf::is_pdf_whitespace;
using formats::pdf::keep_pdf_scan;
using formats::pdf::kNoEndstreamUnknown;
using formats::pdf::load_pdf_objects;
using formats::pdf::name_value_is;
using formats::pdf::parse_object_header;
using formats::pdf::read_int_value;
using formats::pdf::read_unsigned_integer;
using formats::pdf::rfind_bytes;
using formats::pdf::scan_pdf_objects;
using formats::pdf::skip_pdf_whitespace;
using formats::pdf::stream_output_cap;
using formats::pdf::take_pdf_scan;
using formats::pdf::validate_pdf;
using formats::validate_structure;

namespace {

constexpr uint64_t kXrefCancelInterval = 4096;
// A stream's data this long is handed back to the input's holder once it has been judged.
constexpr size_t kLetGoStreamBytes = size_t{256} << 10;

struct Entry {
  uint64_t position = 0;  // header offset; for a compressed object, that of its object stream
  bool compressed = false;
  size_t source = 0;  // index into the spans or the compressed objects
};

void append(std::vector<uint8_t>& out, std::string_view text) { out.insert(out.end(), text.begin(), text.end()); }

// Runs of the input shorter than this are copied into the rebuild's own bytes, so that a file
// of many small objects is written in few pieces.
constexpr size_t kCopiedRunBytes = 4096;

// The rebuilt file as it is made, in file order: the rebuild's own bytes and ranges of the
// input, which are written from the input and never held twice.
class PieceWriter {
 public:
  PieceWriter(Bytes input, SplicedOutput& out) : input_(input), out_(out), pieces_(out) {}

  uint64_t size() const { return pieces_.size(); }
  // Whether the tables reached their limit, so that something was left out.
  bool full() const { return pieces_.full(); }
  void text(std::string_view t) { own(Bytes(reinterpret_cast<const uint8_t*>(t.data()), t.size())); }
  void own(Bytes b) { pieces_.own(b); }
  // Bytes that lie inside the input.
  void input(Bytes b) {
    if (b.size() < kCopiedRunBytes) return own(b);
    pieces_.input(static_cast<uint64_t>(b.data() - input_.data()), b.size());
  }
  // The byte at `at` of the file made so far.
  uint8_t at(uint64_t at) const {
    const auto [piece, offset] = find(at);
    return (piece.from_input ? input_ : Bytes(out_.own))[static_cast<size_t>(piece.offset + offset)];
  }
  // Changes the byte at `at` of the file made so far.
  void set(uint64_t at, uint8_t value) {
    auto [piece, offset] = find(at);
    if (!piece.from_input) {
      out_.own[static_cast<size_t>(piece.offset + offset)] = value;
      return;
    }
    // The byte becomes one of the rebuild's own, between the input's bytes around it.
    const SplicedPiece whole = piece;
    const size_t index = static_cast<size_t>(&piece - out_.pieces.data());
    std::vector<SplicedPiece> split;
    if (offset > 0) split.push_back({true, whole.offset, offset});
    split.push_back({false, out_.own.size(), 1});
    if (offset + 1 < whole.length) split.push_back({true, whole.offset + offset + 1, whole.length - offset - 1});
    out_.own.push_back(value);
    out_.pieces.erase(out_.pieces.begin() + static_cast<std::ptrdiff_t>(index));
    out_.pieces.insert(out_.pieces.begin() + static_cast<std::ptrdiff_t>(index), split.begin(), split.end());
  }

 private:
  std::pair<SplicedPiece&, uint64_t> find(uint64_t at) const {
    uint64_t start = 0;
    for (SplicedPiece& p : out_.pieces) {
      if (at < start + p.length) return {p, at - start};
      start += p.length;
    }
    return {out_.pieces.back(), out_.pieces.back().length - 1};  // not reached: callers stay inside the file
  }

  Bytes input_;
  SplicedOutput& out_;
  PieceBuilder pieces_;
};

// The reload of the rebuilt copy by the object parser, as actions. A copy that holds no
// document is no repair: one whose catalog the parser cannot read, or whose page tree names
// pages of which none reads, ends the repair with an error.
// `count_missing`: the rebuild's objects were not counted before it was written.
Result<std::vector<std::string>> reload_actions(Bytes file, bool count_missing) {
  const PdfLoadResult loaded = load_pdf_objects(file);
  if (const auto* ok = std::get_if<PdfLoaded>(&loaded)) {
    if (ok->pages == 0 && ok->page_tree_broken) {
      return fail(ErrorKind::InvalidData, "pdf.page_tree_empty_or_broken: no page of the document is left");
    }
    std::vector<std::string> out{fmt::format("pdf.objloader_reload:objects={} pages={}", ok->objects, ok->pages)};
    // What the kept objects refer to and the copy lacks was lost with the damage.
    if (count_missing && ok->missing_objects > 0)
      out.push_back(fmt::format("pdf.objects_missing:{} ({})", ok->missing_objects, ok->missing_named));
    return out;
  }
  if (std::holds_alternative<PdfTooLarge>(loaded)) return std::vector<std::string>{"pdf.objloader_reload_skipped:too_large"};
  const PdfLoadFailed& failed = std::get<PdfLoadFailed>(loaded);
  if (failed.catalog_unreadable) {
    return fail(ErrorKind::NotSupported, "pdf.catalog_not_found: no readable /Type /Catalog object (" + failed.text + ")");
  }
  return std::vector<std::string>{"pdf.objloader_reload_failed:" + failed.text};
}

// Reads the rebuild the pieces make through the object parser: what its objects name and it
// lacks is a loss (`counted` says it was counted), and with a sink, the copy is the parser
// writer's, its length the answer. Nothing is the answer when the pieces are to be written as
// they are: no sink, or a rebuild the parser does not open as written (its text is an action).
Result<std::optional<uint64_t>> write_with_parser(SplicedOutput& out, Bytes input, const SplicedSink* sink,
                                                  bool& counted, const CancelFlag& cancel) {
  const SplicedReader reader(out, input);
  const formats::pdf::QpdfRead read = [&reader](uint64_t offset, uint8_t* into, size_t length) {
    return reader.read(offset, into, length);
  };
  // What the parser has read straight on and gone past goes back to the input's holder.
  const formats::pdf::QpdfLetGo let_go = [&reader](uint64_t offset, uint64_t length) {
    reader.input_ranges(offset, length, [](Bytes range) { formats::let_go_read(range); });
  };
  Status stopped;
  const formats::pdf::QpdfSink to_sink = [&](const uint8_t* data, size_t size) {
    if (!stopped) return false;
    stopped = (*sink)(Bytes(data, size));
    if (stopped) stopped = check_cancelled(cancel);
    return static_cast<bool>(stopped);
  };
  const formats::pdf::QpdfRewrite done =
      formats::pdf::qpdf_rewrite(reader.size(), read, sink ? to_sink : formats::pdf::QpdfSink{}, let_go);
  VL_TRY_STATUS(check_cancelled(cancel));
  if (!stopped) return std::unexpected(stopped.error());
  if (!done.loaded) {
    out.actions.push_back("pdf.writer_skipped:" + done.error);
    return std::optional<uint64_t>{};
  }
  counted = true;
  if (done.missing > 0)
    out.actions.push_back(fmt::format("pdf.objects_missing:{} ({})", done.missing, done.missing_named));
  if (!sink) return std::optional<uint64_t>{};
  if (!done.written) {
    if (done.bytes > 0) return fail(ErrorKind::Internal, "pdf.writer_failed: " + done.error);
    out.actions.push_back("pdf.writer_skipped:" + done.error);
    return std::optional<uint64_t>{};
  }
  // Text whose font is gone is shown in a standard one: its shapes are made up.
  if (done.fonts_substituted > 0)
    out.actions.push_back(fmt::format("pdf.fonts_substituted:{}", done.fonts_substituted));
  // The parser's complaints while it read the rebuild: what it could not read it left out.
  if (done.warnings > 0)
    out.actions.push_back(fmt::format("pdf.writer_warnings:{} ({})", done.warnings, done.first_warning));
  out.actions.push_back(fmt::format("pdf.written_anew:{} objects, object streams generated{}", done.objects,
                                    done.dropped > 0
                                        ? fmt::format(", {} lost page(s) or content stream(s) left out of the "
                                                      "page tree",
                                                      done.dropped)
                                        : ""));
  return std::optional<uint64_t>{done.bytes};
}

struct IssueRule {
  std::string_view prefix;
  std::string_view code;
  IssueSeverity severity;
  bool blocks;
};

constexpr IssueRule kIssueRules[] = {
    {"pdf.missing_header", "pdf.missing_header", IssueSeverity::Critical, true},
    {"pdf.no_objects", "pdf.no_objects", IssueSeverity::Critical, true},
    {"pdf.missing_eof", "pdf.missing_eof", IssueSeverity::Error, false},
    {"pdf.xref_broken", "pdf.xref_broken", IssueSeverity::Error, false},
    {"pdf.startxref_missing", "pdf.xref_broken", IssueSeverity::Error, false},
    {"pdf.trailer_missing_root", "pdf.trailer_broken", IssueSeverity::Error, false},
    {"pdf.catalog_not_found", "pdf.catalog_not_found", IssueSeverity::Critical, true},
    // Content past the check's budgets: not read, which says nothing of damage.
    {"pdf.content_too_large_to_check", "pdf.content_too_large_to_check", IssueSeverity::Info, false},
};

// Whether the bytes after the last whole object are the file's own index and nothing else: a
// cross-reference section or trailer, startxref and the end marker, with no object header
// ("12 0 obj") or stream data among them.
bool tail_is_only_the_index(Bytes tail) {
  std::string_view text = as_text(tail);
  const auto blank = [](char c) { return c == ' ' || c == '\r' || c == '\n' || c == '\t' || c == '\f' || c == '\0'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  if (!(text.starts_with("xref") || text.starts_with("trailer") || text.starts_with("startxref")) ||
      !text.ends_with("%%EOF") || text.find("stream") != std::string_view::npos) {
    return false;
  }
  for (size_t at = text.find("obj"); at != std::string_view::npos; at = text.find("obj", at + 3)) {
    size_t p = at;
    while (p > 0 && blank(text[p - 1])) --p;
    if (p > 0 && text[p - 1] >= '0' && text[p - 1] <= '9') return false;
  }
  return true;
}

bool text_at(Bytes data, uint64_t p, std::string_view text) {
  return p <= data.size() && data.size() - p >= text.size() &&
         as_text(data.subspan(static_cast<size_t>(p), text.size())) == text;
}

// Where an object's own text ends: before its "endobj", or where the next header starts.
uint64_t body_end_of(const PdfObjectSpan& span) { return span.has_endobj ? span.endobj_end - 6 : span.body_end; }

// One direct object's stream as the file holds it, and what the rebuilt copy must change.
struct StreamFacts {
  ByteRange dictionary;
  ByteRange raw;
  bool length_ok = false;                     // the declared /Length ends at "endstream"
  bool cut_short = false;                     // the declared /Length runs past the data's end
  bool inflates_whole = false;                // Flate data that decodes to its end
  std::optional<std::vector<uint8_t>> recoded;  // data to write instead of raw
  bool undecodable = false;                     // Flate data that yields nothing usable
  bool emptied = false;                         // Flate data of which nothing decodes: written empty
};

// The first direct object, by number, whose text names a /Producer, or failing that a /CreationDate.
// One walk over each object's names looks for both. An object with a stream is none: the
// document information is a dictionary, whatever a stream's dictionary holds (an imported
// page's information under /PTEX.InfoDict) or its data names (page content, an object
// stream's objects).
std::optional<PdfObjectSpan> find_info_object(const std::map<uint64_t, Entry>& table,
                                              const std::vector<PdfObjectSpan>& spans,
                                              const std::map<uint64_t, StreamFacts>& stream_of, Bytes data) {
  constexpr std::string_view kProducer = "/Producer";
  constexpr std::string_view kCreationDate = "/CreationDate";
  std::optional<PdfObjectSpan> dated;
  for (const auto& [number, entry] : table) {
    if (entry.compressed) continue;
    const PdfObjectSpan& span = spans[entry.source];
    if (stream_of.contains(number)) continue;
    const uint64_t end = span.has_endobj ? span.endobj_end : span.body_end;
    const Bytes text = byte_range(data, span.header_offset, end);
    const std::string_view view = as_text(text);
    // A long object (a large array) is handed back as the walk goes through it.
    formats::WalkWindow walk(text);
    for (size_t from = 0; from < text.size();) {
      walk.at(from);
      const void* hit = std::memchr(text.data() + from, '/', text.size() - from);
      if (hit == nullptr) {
        walk.at(text.size());
        break;
      }
      const auto at = static_cast<size_t>(static_cast<const uint8_t*>(hit) - text.data());
      if (view.substr(at, kProducer.size()) == kProducer) return span;
      if (!dated && view.substr(at, kCreationDate.size()) == kCreationDate) dated = span;
      from = at + 1;
    }
  }
  return dated;
}

// A /Length given as "N G R": the integer that object N holds.
std::optional<uint64_t> indirect_length(Bytes dict, Bytes data, const std::map<uint64_t, Entry>& table,
                                        const std::vector<PdfObjectSpan>& spans) {
  const auto at = find_key_value(dict, "/Length");
  if (!at) return std::nullopt;
  uint64_t p = *at;
  const auto number = read_unsigned_integer(dict, p);
  if (!number) return std::nullopt;
  const auto it = table.find(*number);
  if (it == table.end() || it->second.compressed) return std::nullopt;
  const PdfObjectSpan& span = spans[it->second.source];
  const auto header = parse_object_header(data, span.header_offset);
  if (!header) return std::nullopt;
  uint64_t q = skip_pdf_whitespace(data, header->body_start);
  const auto value = read_unsigned_integer(data, q);
  if (!value || skip_pdf_whitespace(data, q) < body_end_of(span)) return std::nullopt;
  return value;
}

// "/Filter /FlateDecode" or "/Filter [/FlateDecode]", one filter and no other.
bool flate_only(Bytes dict) {
  const auto at = find_key_value(dict, "/Filter");
  if (!at || !name_value_is(dict, "/Filter", "/FlateDecode")) return false;
  if (*at >= dict.size() || dict[*at] != '[') return true;
  const auto close = find_bytes(dict, "]", static_cast<size_t>(*at));
  if (!close) return false;
  return std::count(dict.begin() + static_cast<std::ptrdiff_t>(*at), dict.begin() + static_cast<std::ptrdiff_t>(*close),
                    '/') == 1;
}

// How much of decoded page content reads as whole lines of operators: the end of the last line
// that closes every string, array and dictionary it opened, before the first byte that no
// content holds outside a string. The bytes a broken deflate stream yields after its damage
// are copies of earlier text cut at odd places, and they end here.
size_t sound_content_end(const std::vector<uint8_t>& content) {
  size_t sound = 0;
  int strings = 0;  // nesting of ( ) strings
  int nesting = 0;  // of [ ] arrays and << >> dictionaries
  bool hex = false;
  bool comment = false;
  for (size_t i = 0; i < content.size(); ++i) {
    const uint8_t b = content[i];
    if (strings > 0) {
      if (b == '\\') {
        ++i;
      } else if (b == '(') {
        ++strings;
      } else if (b == ')') {
        --strings;
      }
      continue;
    }
    if (b == '\n' || b == '\r') {
      comment = false;
      if (!hex && nesting == 0) sound = i + 1;
      continue;
    }
    if (comment) continue;
    if (b >= 0x7F || (b < 0x20 && !is_pdf_whitespace(b))) break;
    if (hex) {
      // Inside <...> only hexadecimal digits and whitespace: anything else is damage.
      if (b == '>') {
        hex = false;
      } else if (!std::isxdigit(b) && !is_pdf_whitespace(b)) {
        return sound;
      }
      continue;
    }
    const uint8_t next = i + 1 < content.size() ? content[i + 1] : 0;
    switch (b) {
      case '%': comment = true; break;
      case '(': strings = 1; break;
      case ')': return sound;
      case '[': ++nesting; break;
      case ']': --nesting; break;
      case '<':
        if (next == '<') {
          ++nesting;
          ++i;
        } else {
          hex = true;
        }
        break;
      case '>':
        if (next != '>') return sound;
        --nesting;
        ++i;
        break;
      default: break;
    }
    if (nesting < 0) return sound;
  }
  return sound;
}

// Whether a stream holds operators to draw (a page's content or a form's): its dictionary names
// no other kind. Fonts, pictures, colour profiles and the like are kept as far as they decode.
bool holds_content(Bytes dict) {
  if (find_key_value(dict, "/Subtype") && !name_value_is(dict, "/Subtype", "/Form")) return false;
  if (find_key_value(dict, "/Type") && !name_value_is(dict, "/Type", "/XObject")) return false;
  for (const std::string_view key : {"/Length1", "/Length2", "/Length3", "/N"}) {
    if (find_key_value(dict, key)) return false;
  }
  return true;
}

// How much of a stream's start is read to tell page content from other data.
constexpr size_t kContentProbeBytes = size_t{64} << 10;
// The page a content stream gets when no page is left to show it: room for A4 and Letter.
constexpr std::string_view kMadePageBox = "[0 0 612 842]";

// Page content that no page is left to show: direct streams whose dictionary names no kind of
// its own (no /Type or /Subtype, nothing a font program or picture has), under no filter or
// Flate alone, whose data begins as whole lines of operators that show text or draw a
// picture. Character maps and PostScript-like data that are not drawn are no such content.
std::vector<std::pair<uint64_t, uint64_t>> orphan_contents(const std::map<uint64_t, Entry>& table,
                                                           const std::vector<PdfObjectSpan>& spans, Bytes data,
                                                           const CancelFlag& cancel) {
  std::vector<std::pair<uint64_t, uint64_t>> found;
  uint64_t no_endstream_from = kNoEndstreamUnknown;
  for (const auto& [number, entry] : table) {
    if (entry.compressed || cancel.is_cancelled()) continue;
    const PdfObjectSpan& span = spans[entry.source];
    const auto location = find_stream_data(data, span, no_endstream_from);
    if (!location) continue;
    const Bytes dict = byte_range(data, location->dictionary.begin, location->dictionary.end);
    if (find_key_value(dict, "/Type") || find_key_value(dict, "/Subtype") || !holds_content(dict)) continue;
    const bool flate = find_key_value(dict, "/Filter").has_value();
    if (flate && !flate_only(dict)) continue;
    const Bytes raw = byte_range(data, location->data.begin, location->data.end);
    std::vector<uint8_t> start;
    if (flate) {
      auto decoded = storage::inflate_tolerant(raw.first(std::min(raw.size(), kContentProbeBytes)), true,
                                               kContentProbeBytes * 4, true, cancel);
      if (!decoded) continue;
      start = std::move(decoded->data);
    } else {
      start.assign(raw.begin(), raw.begin() + static_cast<std::ptrdiff_t>(std::min(raw.size(), kContentProbeBytes)));
    }
    start.resize(sound_content_end(start));
    const std::string_view text(reinterpret_cast<const char*>(start.data()), start.size());
    const bool draws = (text.find("BT") != std::string_view::npos && text.find("Tf") != std::string_view::npos) ||
                       text.find(" Do") != std::string_view::npos;
    if (!draws || text.find("begincmap") != std::string_view::npos) continue;
    found.emplace_back(number, span.generation);
  }
  return found;
}

// The compressed data breaks off part-way: what did inflate, deflated again, so the stream
// decodes cleanly. Page content is cut at its last whole line so no operator is left half
// written; other data keeps every decoded byte. Object and cross-reference streams are left alone.
// `passed`: for the decodes (see storage::inflate_tolerant), or null.
Status recode_broken_flate(Bytes dict, Bytes raw, StreamFacts& facts, const storage::InflatePassed* passed,
                           const CancelFlag& cancel) {
  if (!flate_only(dict) || name_value_is(dict, "/Type", "/ObjStm") || name_value_is(dict, "/Type", "/XRef")) return {};
  // Whether the data breaks off is learnt without keeping what it decodes to: a sound stream
  // (nearly every one) costs no memory, and only a broken one is decoded again to keep it.
  VL_TRY(auto trial, storage::inflate_tolerant(raw, true, stream_output_cap(raw.size()), false, cancel, 0, passed));
  facts.inflates_whole = trial.finished;
  if (trial.finished || trial.limit_hit) return {};
  auto outcome = storage::inflate_tolerant(raw, true, stream_output_cap(raw.size()), true, cancel, 0, passed);
  if (!outcome) return std::unexpected(outcome.error());
  if (outcome->finished || outcome->limit_hit) return {};
  facts.undecodable = true;
  std::vector<uint8_t>& kept = outcome->data;
  if (holds_content(dict)) kept.resize(sound_content_end(kept));
  // Nothing left that decodes: the stream is kept empty, so that what refers to it still finds
  // it and no reader meets data that does not decode.
  facts.emptied = kept.empty();
  uLongf size = compressBound(static_cast<uLong>(kept.size()));
  std::vector<uint8_t> packed(size);
  if (compress2(packed.data(), &size, kept.data(), static_cast<uLong>(kept.size()), Z_BEST_COMPRESSION) != Z_OK) return {};
  packed.resize(size);
  facts.recoded = std::move(packed);
  facts.undecodable = false;
  return {};
}

// The stream of a direct object with its true extent: the declared /Length when "endstream"
// follows it, else up to the "endstream" inside the object (one end-of-line before it dropped).
Status stream_facts(Bytes data, uint64_t number, const std::map<uint64_t, Entry>& table,
                    const std::vector<PdfObjectSpan>& spans, uint64_t& no_endstream_from, bool encrypted,
                    std::map<uint64_t, StreamFacts>& into, const storage::InflatePassed* passed,
                    const CancelFlag& cancel) {
  const PdfObjectSpan& span = spans[table.at(number).source];
  const auto location = find_stream_data(data, span, no_endstream_from);
  if (!location) return {};
  StreamFacts& facts = into[number];
  facts.dictionary = location->dictionary;
  const Bytes dict = byte_range(data, location->dictionary.begin, location->dictionary.end);
  const uint64_t start = location->data.begin;
  const uint64_t object_end = body_end_of(span);
  std::optional<uint64_t> declared;
  if (const auto direct = read_int_value(dict, "/Length"); direct && *direct >= 0) {
    declared = static_cast<uint64_t>(*direct);
  } else {
    declared = indirect_length(dict, data, table, spans);
  }
  if (declared && *declared <= object_end - std::min(object_end, start) &&
      text_at(data, skip_pdf_whitespace(data, start + *declared), "endstream")) {
    facts.raw = {start, start + *declared};
    facts.length_ok = true;
  } else {
    uint64_t end = object_end;
    const auto endstream = find_bytes(byte_range(data, 0, object_end), "endstream", static_cast<size_t>(start));
    if (endstream) {
      end = *endstream;
      if (end > start && data[end - 1] == '\n') --end;
      if (end > start && data[end - 1] == '\r') --end;
    } else {
      while (end > start && is_pdf_whitespace(data[end - 1])) --end;
    }
    facts.raw = {start, std::max(start, end)};
    // A declared length that runs on past "endstream" says bytes of the data are gone (one that
    // ends inside the keyword is a writer's miscount of the line end before it).
    const uint64_t found_end = endstream ? *endstream + 9 : facts.raw.end;
    facts.cut_short = declared && start + *declared > found_end;
  }
  // Encrypted data cannot be told from broken data without the key: it is kept as it is.
  if (encrypted) return {};
  const Bytes raw = byte_range(data, facts.raw.begin, facts.raw.end);
  VL_TRY_STATUS(recode_broken_flate(dict, raw, facts, passed, cancel));
  // The data is not read again before the copy is written: a stream of many pages goes back
  // to the input's holder whole, as a longer one does a step at a time while it decodes.
  if (raw.size() >= kLetGoStreamBytes) formats::let_go_read(raw);
  return {};
}

Bytes trimmed(Bytes text) {
  size_t b = 0;
  size_t e = text.size();
  while (b < e && is_pdf_whitespace(text[b])) ++b;
  while (e > b && is_pdf_whitespace(text[e - 1])) --e;
  return text.subspan(b, e - b);
}

// The dictionary text with its /Length set to `length`, written as a direct integer.
std::string with_length(Bytes dict, uint64_t length) {
  const std::string text(as_text(trimmed(dict)));
  const Bytes view(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  const std::string value = std::to_string(length);
  const auto at = find_key_value(view, "/Length");
  if (!at) {
    const size_t open = text.find("<<");
    return text.substr(0, open + 2) + " /Length " + value + text.substr(open + 2);
  }
  uint64_t p = *at;
  if (read_unsigned_integer(view, p)) {
    uint64_t q = skip_pdf_whitespace(view, p);
    if (read_unsigned_integer(view, q)) {
      q = skip_pdf_whitespace(view, q);
      if (q < view.size() && view[q] == 'R') p = q + 1;
    }
  } else {
    while (p < view.size() && !is_key_delimiter(view[p])) ++p;
  }
  return text.substr(0, static_cast<size_t>(*at)) + value + text.substr(static_cast<size_t>(p));
}

// An encrypted file's trailer entries that the new trailer must carry, or nothing: the last
// "/Encrypt N G R" of a trailer or cross-reference stream and the "/ID [...]" near it. Without
// them no reader can decrypt the strings and streams.
// `names_no_encrypt`: the file is known to hold no "/Encrypt" at all.
std::string encryption_entries(Bytes data, const std::vector<PdfObjectSpan>& spans, bool names_no_encrypt) {
  constexpr size_t kWindow = 4096;
  const std::string_view text = as_text(data);
  auto found = names_no_encrypt ? std::nullopt : rfind_bytes(data, "/Encrypt");
  for (; found; found = *found == 0 ? std::nullopt : rfind_bytes(data, "/Encrypt", *found - 1)) {
    const size_t at = *found;
    uint64_t p = skip_pdf_whitespace(data, at + 8);
    const uint64_t start = p;
    const auto number = read_unsigned_integer(data, p);
    if (!number) continue;
    p = skip_pdf_whitespace(data, p);
    const auto generation = read_unsigned_integer(data, p);
    if (!generation) continue;
    p = skip_pdf_whitespace(data, p);
    if (p >= data.size() || data[p] != 'R') continue;
    std::string out = " /Encrypt " + std::string(text.substr(start, p + 1 - start));
    const size_t from = at > kWindow ? at - kWindow : 0;
    const std::string_view near = text.substr(from, std::min(text.size() - from, 2 * kWindow));
    if (const size_t id = near.rfind("/ID"); id != std::string_view::npos) {
      const size_t open = near.find('[', id);
      const size_t close = open == std::string_view::npos ? open : near.find(']', open);
      if (close != std::string_view::npos && close - id < 256) out += " /ID " + std::string(near.substr(open, close + 1 - open));
    }
    return out;
  }
  // The trailer is gone: the standard security handler's dictionary names itself. Without the
  // file identifier only the AES-256 handler (revision 5 and 6) can still be opened.
  for (const PdfObjectSpan& span : spans) {
    if (!span.has_endobj && !span.ends_at_next_header) continue;
    const auto head = parse_object_header(data, span.header_offset);
    if (!head) continue;
    const Bytes dict = byte_range(data, head->body_start, span.has_endobj ? span.endobj_end - 6 : span.body_end);
    if (!name_value_is(dict, "/Filter", "/Standard") || !find_key_value(dict, "/O") || !find_key_value(dict, "/U")) continue;
    // A trailer needs an identifier next to /Encrypt; the lost one is replaced by one made
    // from the file's own bytes.
    const uint32_t crc = storage::crc32_of(data);
    const std::string id = fmt::format("<{:08X}{:08X}{:016X}>", crc, ~crc, static_cast<uint64_t>(data.size()));
    return fmt::format(" /Encrypt {} {} R /ID [{} {}]", span.number, span.generation, id, id);
  }
  return {};
}

// The root of a page tree: a direct /Type /Pages object without a /Parent that counts at least
// one page, the last one found.
std::optional<PdfObjectSpan> find_root_pages(const std::map<uint64_t, Entry>& table,
                                             const std::vector<PdfObjectSpan>& spans, Bytes data) {
  std::optional<PdfObjectSpan> root;
  for (const auto& [number, entry] : table) {
    if (entry.compressed) continue;
    const PdfObjectSpan& span = spans[entry.source];
    const auto head = parse_object_header(data, span.header_offset);
    if (!head) continue;
    Bytes dict = byte_range(data, head->body_start, body_end_of(span));
    if (const auto s = find_bytes(dict, "stream", 0)) dict = dict.first(*s);
    if (!name_value_is(dict, "/Type", "/Pages") || find_key_value(dict, "/Parent")) continue;
    // A tree without pages makes no document.
    if (const auto count = read_int_value(dict, "/Count"); !find_key_value(dict, "/Kids") || !count || *count < 1) continue;
    if (!root || span.header_offset >= root->header_offset) root = span;
  }
  return root;
}


// An entry's place in the page tree, read from its dictionary.
formats::pdf::TreeFacts facts_of(const Entry& entry, const std::vector<PdfObjectSpan>& spans,
                                 const std::vector<CompressedObject>& compressed, Bytes data) {
  if (entry.compressed) return compressed[entry.source].tree;
  const PdfObjectSpan& span = spans[entry.source];
  const auto head = parse_object_header(data, span.header_offset);
  if (!head) return {};
  Bytes dict = byte_range(data, head->body_start, body_end_of(span));
  if (const auto s = find_bytes(dict, "stream", 0)) dict = dict.first(*s);
  return formats::pdf::tree_facts(dict);
}

// A page tree made for the pages left when the tree that held them is lost: the objects to
// write, the root node's number, and how many pages hang under it.
struct MadeTree {
  std::map<uint64_t, std::string> objects;
  uint64_t root = 0;
  uint64_t pages = 0;
};

// Every /Type /Page object and every node of the old tree left hangs under a node: the node
// its /Parent names where that survives; else a node made with the number of the lost parent
// it names (so that its /Parent stays true), holding its siblings in object order; else the
// root. The made nodes hang under the root. `root_hint`: the lost node a surviving catalog
// names, which becomes the root. `next_free`: the first number no object has, taken as
// numbers are made. None when no page is left.
std::optional<MadeTree> rebuild_page_tree(const std::map<uint64_t, Entry>& table, const std::vector<PdfObjectSpan>& spans,
                                          const std::vector<CompressedObject>& compressed, Bytes data,
                                          std::optional<uint64_t> root_hint, uint64_t& next_free,
                                          const CancelFlag& cancel) {
  using formats::pdf::TreeFacts;
  using formats::pdf::TreeRole;
  struct Node {
    TreeFacts facts;
    uint64_t generation = 0;
  };
  std::map<uint64_t, Node> found;
  uint64_t seen = 0;
  for (const auto& [number, entry] : table) {
    if (++seen % kXrefCancelInterval == 0 && cancel.is_cancelled()) return std::nullopt;
    const TreeFacts facts = facts_of(entry, spans, compressed, data);
    if (facts.role != TreeRole::Page && facts.role != TreeRole::Pages) continue;
    found.emplace(number, Node{facts, entry.compressed ? 0 : spans[entry.source].generation});
  }
  const bool any_page = std::any_of(found.begin(), found.end(), [](const auto& f) { return f.second.facts.role == TreeRole::Page; });
  if (!any_page) return std::nullopt;
  const auto surviving_node = [&found](uint64_t n) {
    const auto it = found.find(n);
    return it != found.end() && it->second.facts.role == TreeRole::Pages;
  };
  // A lost number is reused only near the file's own numbering, so that a damaged /Parent
  // cannot make the numbering too sparse to list.
  const uint64_t reuse_limit = next_free + std::max<uint64_t>(1024, table.size());
  const auto lost = [&](uint64_t n) { return n > 0 && n < reuse_limit && !table.contains(n); };
  std::map<uint64_t, std::vector<uint64_t>> groups;  // lost parent -> its kids
  std::vector<uint64_t> loose;                      // kids of the root
  for (const auto& [number, node] : found) {
    const auto parent = node.facts.ref;
    if (parent && *parent != number && surviving_node(*parent)) continue;
    if (parent && lost(*parent)) {
      groups[*parent].push_back(number);
    } else {
      loose.push_back(number);
    }
  }
  // New numbers come after every number reused.
  if (!groups.empty()) next_free = std::max(next_free, groups.rbegin()->first + 1);
  if (root_hint && lost(*root_hint)) next_free = std::max(next_free, *root_hint + 1);
  MadeTree made;
  if (root_hint && lost(*root_hint)) {
    made.root = *root_hint;
  } else if (groups.size() == 1 && loose.empty()) {
    made.root = groups.begin()->first;
  } else {
    made.root = next_free++;
  }
  const auto count_of = [&found](uint64_t n) -> uint64_t {
    const Node& node = found.at(n);
    return node.facts.role == TreeRole::Page ? 1 : static_cast<uint64_t>(std::max<int64_t>(node.facts.count, 0));
  };
  const auto kids_text = [&found](const std::vector<uint64_t>& kids) {
    std::string text;
    for (const uint64_t k : kids) text += fmt::format("{}{} {} R", text.empty() ? "" : " ", k, found.at(k).generation);
    return text;
  };
  std::vector<uint64_t> root_kids;
  std::string root_nodes;  // the made nodes under the root, before the loose kids
  uint64_t root_count = 0;
  for (const auto& [number, kids] : groups) {
    uint64_t count = 0;
    for (const uint64_t k : kids) count += count_of(k);
    if (number == made.root) {
      root_kids.insert(root_kids.begin(), kids.begin(), kids.end());
      root_count += count;
      continue;
    }
    made.objects.emplace(number, fmt::format("<< /Type /Pages /Parent {} 0 R /Kids [{}] /Count {} >>", made.root,
                                             kids_text(kids), count));
    root_nodes += fmt::format("{}{} 0 R", root_nodes.empty() ? "" : " ", number);
    root_count += count;
  }
  for (const uint64_t k : loose) root_count += count_of(k);
  root_kids.insert(root_kids.end(), loose.begin(), loose.end());
  const std::string own = kids_text(root_kids);
  made.objects.emplace(made.root, fmt::format("<< /Type /Pages /Kids [{}{}{}] /Count {} >>", root_nodes,
                                              !root_nodes.empty() && !own.empty() ? " " : "", own, root_count));
  made.pages = root_count;
  return made;
}
}  // namespace

namespace {

// Whether the repair finds a document to write: objects, and among them a catalog, the root
// of a page tree or a page. A file without a header is read from its first byte.
bool document_survives(Bytes input, const CancelFlag& cancel) {
  const auto header = find_bytes(input.first(std::min(input.size(), kPdfHeaderSearchBytes)), "%PDF-", 0);
  const Bytes data = input.subspan(header.value_or(0));
  std::optional<formats::pdf::PdfScan> scan = take_pdf_scan(data);
  if (!scan) {
    auto scanned = scan_pdf_objects(data, cancel);
    if (!scanned) return false;
    scan = formats::pdf::PdfScan{std::move(*scanned)};
  }
  const std::vector<PdfObjectSpan>& spans = scan->spans;
  std::map<uint64_t, Entry> table;
  bool whole = false;
  for (size_t i = 0; i < spans.size(); ++i) {
    const PdfObjectSpan& s = spans[i];
    whole = whole || s.has_endobj;
    if (s.has_endobj || s.ends_at_next_header) table.insert_or_assign(s.number, Entry{s.header_offset, false, i});
  }
  bool survives = (header || whole) && find_root_pages(table, spans, data).has_value();
  for (auto it = table.begin(); (header || whole) && !survives && it != table.end(); ++it) {
    const auto role = facts_of(it->second, spans, {}, data).role;
    survives = role == formats::pdf::TreeRole::Page || role == formats::pdf::TreeRole::Catalog;
  }
  // The rebuild reads the same objects.
  keep_pdf_scan(data, std::move(*scan));
  return survives;
}

}  // namespace

EngineProbe probe_pdf_engine(Bytes bytes, std::optional<std::string_view> name) {
  static constexpr FileKind kKinds[] = {FileKind::Pdf};
  return probe_engine(bytes, name, kKinds, "pdf");
}

ValidationReport check_pdf_structure(Bytes bytes, const CancelFlag& cancel) {
  return validate_structure(bytes, FileKind::Pdf, cancel);
}

Result<InspectReport> inspect_pdf(Bytes bytes, const CancelFlag& cancel) {
  VL_TRY_STATUS(check_input_size(bytes));
  const ValidationReport validation = validate_pdf(bytes, cancel);
  if (cancel.is_cancelled()) return fail(cancelled_error());
  std::vector<InspectIssue> issues;
  bool blocked = false;
  for (const std::string& text : validation.issues) {
    if (!text.starts_with("pdf.") || text.starts_with("pdf.objstm_")) continue;
    const IssueRule* rule = nullptr;
    for (const IssueRule& r : kIssueRules) {
      if (text.starts_with(r.prefix)) {
        rule = &r;
        break;
      }
    }
    if (rule && (rule->code == "pdf.catalog_not_found" || rule->code == "pdf.missing_header") &&
        document_survives(bytes, cancel)) {
      // The repair makes a header, a catalog or a page tree for the objects that are left.
      issues.push_back(new_inspect_issue(IssueSeverity::Error, rule->code, text, std::nullopt));
    } else if (rule) {
      issues.push_back(new_inspect_issue(rule->severity, rule->code, text, std::nullopt));
      blocked = blocked || rule->blocks;
    } else {
      issues.push_back(new_inspect_issue(IssueSeverity::Warning, "pdf.other", text, std::nullopt));
    }
  }
  for (const std::string& text : validation.issues) {
    if (text.starts_with("pdf.objstm_")) {
      issues.push_back(new_inspect_issue(IssueSeverity::Warning, "pdf.objstm_damaged", text, std::nullopt));
    } else if (text.starts_with("objloader_parse_failed")) {
      issues.push_back(new_inspect_issue(IssueSeverity::Warning, "pdf.objloader_parse_failed", text, std::nullopt));
    }
  }
  // A note alone (content too large to check) is nothing to repair.
  const bool repairable = !blocked && std::any_of(issues.begin(), issues.end(), [](const InspectIssue& issue) {
    return issue.severity != IssueSeverity::Info;
  });
  InspectReport report;
  report.engine_id = std::string(kPdfEngineId);
  report.detected_type = FileKind::Pdf;
  report.file_size = bytes.size();
  report.status = validation.status;
  report.summary = summarize_issues(issues, repairable);
  report.issues = std::move(issues);
  report.repairable = repairable;
  return report;
}

std::vector<uint8_t> write_xref_stream(uint64_t number, const std::vector<XrefRecord>& records, std::string_view extra) {
  std::vector<uint8_t> body;
  body.reserve(records.size() * 9);
  const auto put32 = [&body](uint64_t v) {
    const auto x = static_cast<uint32_t>(std::min<uint64_t>(v, 0xFFFF'FFFFu));
    body.insert(body.end(), {static_cast<uint8_t>(x >> 24), static_cast<uint8_t>(x >> 16), static_cast<uint8_t>(x >> 8),
                             static_cast<uint8_t>(x)});
  };
  for (const XrefRecord& r : records) {
    body.push_back(r.type);
    put32(r.field2);
    put32(r.field3);
  }
  std::vector<uint8_t> out;
  append(out, fmt::format("{} 0 obj\n<< /Type /XRef /Size {} /W [1 4 4] /Index [0 {}]{} /Length {} >>\nstream\n", number,
                          records.size(), records.size(), extra, body.size()));
  out.insert(out.end(), body.begin(), body.end());
  append(out, "\nendstream\nendobj\n");
  return out;
}

Result<SplicedOutput> repair_pdf_pieces(Bytes input, const CancelFlag& cancel) {
  VL_TRY_STATUS(check_input_size(input));
  SplicedOutput out;
  std::vector<std::string>& actions = out.actions;
  // A file whose first bytes are lost (a zeroed first sector) is still a PDF when objects
  // are found in it; the copy gets a header of its own.
  const auto header = find_bytes(input.first(std::min(input.size(), kPdfHeaderSearchBytes)), "%PDF-", 0);
  if (header && *header > 0) actions.push_back(fmt::format("pdf.strip_garbage_before_header:{}", *header));
  const Bytes data = input.subspan(header.value_or(0));

  // The inspection of the same bytes has scanned them already.
  std::optional<formats::pdf::PdfScan> kept = take_pdf_scan(data);
  const bool names_no_encrypt = kept && kept->names_no_encrypt;
  VL_TRY(auto scanned, kept ? Result<std::vector<PdfObjectSpan>>(std::move(kept->spans)) : scan_pdf_objects(data, cancel));
  if (!header && !std::any_of(scanned.begin(), scanned.end(), [](const PdfObjectSpan& s) { return s.has_endobj; })) {
    return fail(ErrorKind::NotSupported, "pdf.missing_header: not a PDF");
  }
  if (scanned.empty()) return fail(ErrorKind::InvalidData, "pdf.no_objects");
  if (!header) actions.emplace_back("pdf.header_restored");
  // A file cut inside its last object: a stream whose dictionary is whole keeps what data
  // there is (the rest is judged below, once the stream's filter is known).
  std::optional<size_t> cut_stream;
  if (PdfObjectSpan& last = scanned.back(); !last.has_endobj && !last.ends_at_next_header) {
    const auto head = parse_object_header(data, last.header_offset);
    const auto keyword = head ? find_bytes(data, "stream", static_cast<size_t>(head->body_start)) : std::nullopt;
    const Bytes dict = keyword ? byte_range(data, head->body_start, *keyword) : Bytes{};
    if (keyword && find_bytes(dict, "<<", 0) && find_bytes(dict, ">>", 0)) {
      last.body_end = data.size();
      cut_stream = scanned.size() - 1;
    }
  }
  const std::vector<PdfObjectSpan>& spans = scanned;
  VL_TRY(auto streams, read_object_stream(data, spans, cancel));
  const std::vector<CompressedObject>& compressed = streams.objects;

  std::map<uint64_t, Entry> table;
  for (size_t i = 0; i < spans.size(); ++i) {
    const PdfObjectSpan& s = spans[i];
    if (!s.has_endobj && !s.ends_at_next_header && cut_stream != i) continue;
    auto [it, inserted] = table.try_emplace(s.number, Entry{s.header_offset, false, i});
    if (!inserted && s.header_offset >= it->second.position) it->second = Entry{s.header_offset, false, i};
  }
  VL_TRY_STATUS(check_cancelled(cancel));
  for (size_t i = 0; i < compressed.size(); ++i) {
    const CompressedObject& c = compressed[i];
    auto [it, inserted] = table.try_emplace(c.number, Entry{c.stream_header_offset, true, i});
    if (!inserted && it->second.position < c.stream_header_offset) it->second = Entry{c.stream_header_offset, true, i};
  }
  uint64_t stale = 0;
  for (auto it = table.begin(); it != table.end();) {
    bool drop = false;
    if (it->second.compressed) {
      const CompressedObject& c = compressed[it->second.source];
      const auto holder = table.find(c.stream_number);
      drop = holder == table.end() || holder->second.compressed || holder->second.position != c.stream_header_offset;
    }
    if (drop) {
      it = table.erase(it);
      ++stale;
    } else {
      ++it;
    }
  }
  if (stale > 0) actions.push_back(fmt::format("pdf.dropped_stale_compressed_objects:{}", stale));

  std::optional<std::pair<uint64_t, const Entry*>> catalog;
  for (const auto& [number, entry] : table) {
    const bool is_catalog = entry.compressed ? compressed[entry.source].is_catalog : spans[entry.source].is_catalog;
    if (!is_catalog) continue;
    if (!catalog || entry.position >= catalog->second->position) catalog = std::make_pair(number, &entry);
  }
  // Objects this repair writes itself: a catalog for a page tree whose catalog is lost, and a
  // page tree for the pages left when the tree is lost.
  std::map<uint64_t, std::string> made;
  std::optional<uint64_t> made_for;  // the page tree a made catalog names
  // No whole object at all: nothing to make a document of.
  if (table.empty()) return fail(ErrorKind::NotSupported, "pdf.catalog_not_found: no /Type /Catalog object");
  uint64_t next_free = table.rbegin()->first + 1;
  bool tree_survives = false;
  std::optional<uint64_t> tree_named;  // the root node the catalog names
  if (catalog) {
    tree_named = facts_of(*catalog->second, spans, compressed, data).ref;
    const auto it = tree_named ? table.find(*tree_named) : table.end();
    tree_survives = it != table.end() && facts_of(it->second, spans, compressed, data).role == formats::pdf::TreeRole::Pages;
  }
  std::optional<std::pair<uint64_t, uint64_t>> catalog_for;  // the tree a made catalog names
  if (!catalog) {
    if (const auto pages = find_root_pages(table, spans, data)) catalog_for = std::make_pair(pages->number, pages->generation);
  }
  if (!tree_survives && !catalog_for) {
    auto tree = rebuild_page_tree(table, spans, compressed, data, catalog ? tree_named : std::nullopt, next_free, cancel);
    VL_TRY_STATUS(check_cancelled(cancel));
    if (tree) {
      actions.push_back(fmt::format("pdf.page_tree_rebuilt:{} page(s) under {} 0 R", tree->pages, tree->root));
      if (!catalog || tree_named != tree->root) {
        catalog.reset();
        catalog_for = std::make_pair(tree->root, uint64_t{0});
      }
      made.merge(tree->objects);
    }
  }
  if (catalog_for) {
    made_for = catalog_for->first;
    const uint64_t number = next_free++;
    made.emplace(number, fmt::format("<< /Type /Catalog /Pages {} {} R >>", catalog_for->first, catalog_for->second));
    actions.push_back(
        fmt::format("pdf.catalog_made:{} for the page tree {} {} R", number, catalog_for->first, catalog_for->second));
  }
  if (!catalog && !catalog_for) {
    // No page is left, but the content of pages is: each gets a page of its own, made here,
    // its fonts given when it is written (see write_with_parser).
    const auto contents = orphan_contents(table, spans, data, cancel);
    VL_TRY_STATUS(check_cancelled(cancel));
    if (contents.empty()) return fail(ErrorKind::NotSupported, "pdf.catalog_not_found: no /Type /Catalog object");
    const uint64_t root = next_free++;
    std::string kids;
    for (const auto& [number, generation] : contents) {
      const uint64_t page = next_free++;
      made.emplace(page, fmt::format("<< /Type /Page /Parent {} 0 R /MediaBox {} /Contents {} {} R /Resources << >> >>",
                                     root, kMadePageBox, number, generation));
      kids += fmt::format("{}{} 0 R", kids.empty() ? "" : " ", page);
    }
    made.emplace(root, fmt::format("<< /Type /Pages /Kids [{}] /Count {} >>", kids, contents.size()));
    actions.push_back(fmt::format("pdf.pages_made_for_content:{}", contents.size()));
    made_for = root;
    catalog_for = std::make_pair(root, uint64_t{0});
    const uint64_t number = next_free++;
    made.emplace(number, fmt::format("<< /Type /Catalog /Pages {} 0 R >>", root));
    actions.push_back(fmt::format("pdf.catalog_made:{} for the page tree {} 0 R", number, root));
  }
  const uint64_t root_number = catalog ? catalog->first : next_free - 1;
  const uint64_t root_generation =
      !catalog || catalog->second->compressed ? 0 : spans[catalog->second->source].generation;

  // What an appended cross-reference section cannot mend: an object that lost its "endobj", a
  // stream whose /Length is wrong, compressed data that breaks off. Any of them and the whole
  // file is written anew, every live object once.
  const std::string encryption = encryption_entries(data, spans, names_no_encrypt);
  std::map<uint64_t, StreamFacts> stream_of;
  uint64_t restored_endobj = 0;
  uint64_t fixed_lengths = 0;
  uint64_t cut_short_streams = 0;
  uint64_t recoded_streams = 0;
  bool cut_stream_kept = false;
  {
    uint64_t no_endstream_from = kNoEndstreamUnknown;
    // Each long stream is handed back as its decode goes, so that the file is never held
    // whole; the write copies kept stretches from the file itself where it can.
    const storage::InflatePassed* passed = &formats::let_go_passed();
    for (const auto& [number, entry] : table) {
      if (entry.compressed) continue;
      VL_TRY_STATUS(check_cancelled(cancel));
      const PdfObjectSpan& span = spans[entry.source];
      if (span.ends_at_next_header) ++restored_endobj;
      VL_TRY_STATUS(
          stream_facts(data, number, table, spans, no_endstream_from, !encryption.empty(), stream_of, passed, cancel));
      const auto facts = stream_of.find(number);
      if (cut_stream == entry.source) {
        cut_stream_kept = facts != stream_of.end() && !facts->second.undecodable && !facts->second.emptied;
        if (cut_stream_kept) actions.push_back(fmt::format("pdf.cut_stream_kept:{}", number));
        continue;
      }
      if (facts == stream_of.end()) continue;
      if (!facts->second.length_ok) ++fixed_lengths;
      // Shorter than its length said, the data lost bytes, unless it decodes whole.
      if (facts->second.cut_short && !facts->second.inflates_whole) ++cut_short_streams;
      if (facts->second.recoded) ++recoded_streams;
    }
  }
  if (cut_stream && !cut_stream_kept) {
    const auto it = table.find(spans[*cut_stream].number);
    if (it != table.end() && !it->second.compressed && it->second.source == *cut_stream) {
      // A cut stream that keeps nothing goes. Was it the catalog, or the page tree a made
      // catalog names, there is no document left to write.
      if (it->first == root_number || it->first == made_for) {
        return fail(ErrorKind::NotSupported, "pdf.catalog_not_found: no /Type /Catalog object");
      }
      stream_of.erase(it->first);
      table.erase(it);
    }
  }
  const bool rewrite =
      restored_endobj + fixed_lengths + recoded_streams > 0 || cut_stream_kept || !made.empty() || !header;
  if (rewrite) {
    // The old cross-reference streams describe the old layout; a fresh one is written.
    for (auto it = table.begin(); it != table.end();) {
      const auto facts = stream_of.find(it->first);
      const bool xref = facts != stream_of.end() &&
                        name_value_is(byte_range(data, facts->second.dictionary.begin, facts->second.dictionary.end),
                                      "/Type", "/XRef");
      it = xref && it->first != root_number ? table.erase(it) : std::next(it);
    }
  }

  uint64_t end = 0;
  for (const PdfObjectSpan& s : spans) {
    if (s.has_endobj) end = std::max(end, s.endobj_end);
  }
  // What follows the last whole object is dropped, since the copy writes its own index: that
  // is said (a loss) only when it holds more than the old index, such as the start of an
  // object cut short or bytes after the end marker.
  if (!rewrite && end < data.size() && !tail_is_only_the_index(data.subspan(static_cast<size_t>(end))))
    actions.push_back(fmt::format("pdf.drop_broken_tail:{}", data.size() - end));

  // Every object of the file went (a cut stream that kept nothing, old cross-reference
  // streams): what was made for them holds no document.
  if (table.empty()) return fail(ErrorKind::NotSupported, "pdf.catalog_not_found: no /Type /Catalog object");
  const uint64_t max = std::max(table.rbegin()->first, made.empty() ? 0 : made.rbegin()->first);
  if (max >= kMaxRebuiltObjectNumber) return fail(ErrorKind::LimitExceeded, "pdf.too_many_objects");
  if (max > kSparseNumberingFloor && table.size() < max / 16) {
    return fail(ErrorKind::LimitExceeded, "pdf.object_numbers_too_sparse");
  }

  PieceWriter pdf(input, out);
  out.own.reserve(static_cast<size_t>(max + 2) * 20 + 1024);
  // Where each direct object starts in the output.
  std::map<uint64_t, uint64_t> offset_of;
  if (rewrite) {
    size_t line = 0;
    while (header && line < data.size() && line < 32 && data[line] != '\n' && data[line] != '\r') ++line;
    if (header) {
      pdf.own(data.first(line));
    } else {
      pdf.text("%PDF-1.7");
    }
    pdf.text("\n%\xE2\xE3\xCF\xD3\n");
    for (const auto& [number, entry] : table) {
      if (entry.compressed) continue;
      VL_TRY_STATUS(check_cancelled(cancel));
      const PdfObjectSpan& span = spans[entry.source];
      offset_of[number] = pdf.size();
      pdf.text(fmt::format("{} {} obj\n", number, span.generation));
      if (const auto facts = stream_of.find(number); facts != stream_of.end()) {
        const StreamFacts& f = facts->second;
        const Bytes raw = f.recoded ? Bytes(*f.recoded) : byte_range(data, f.raw.begin, f.raw.end);
        pdf.text(with_length(byte_range(data, f.dictionary.begin, f.dictionary.end), raw.size()));
        pdf.text("\nstream\n");
        if (f.recoded) {
          pdf.own(raw);
        } else {
          pdf.input(raw);
        }
        pdf.text("\nendstream\nendobj\n");
      } else {
        const auto object = parse_object_header(data, span.header_offset);
        const Bytes body = trimmed(byte_range(data, object ? object->body_start : span.header_offset, body_end_of(span)));
        if (body.empty()) {
          pdf.text("null");
        } else {
          pdf.input(body);
        }
        pdf.text("\nendobj\n");
      }
    }
    for (const auto& [number, text] : made) {
      offset_of[number] = pdf.size();
      pdf.text(fmt::format("{} 0 obj\n{}\nendobj\n", number, text));
    }
    actions.push_back(fmt::format("pdf.rewrite_objects:{}", offset_of.size()));
    if (restored_endobj > 0) actions.push_back(fmt::format("pdf.endobj_restored:{}", restored_endobj));
    if (fixed_lengths > 0) actions.push_back(fmt::format("pdf.stream_length_fixed:{}", fixed_lengths));
    if (cut_short_streams > 0) actions.push_back(fmt::format("pdf.stream_cut_short:{}", cut_short_streams));
    if (recoded_streams > 0) actions.push_back(fmt::format("pdf.stream_partially_decoded:{}", recoded_streams));
  } else {
    pdf.input(data.first(static_cast<size_t>(end)));
    pdf.text("\n");
    for (const auto& [number, entry] : table) {
      if (!entry.compressed) offset_of[number] = entry.position;
    }
  }
  const uint64_t xref_offset = pdf.size();

  std::string info;
  if (const auto span = find_info_object(table, spans, stream_of, data)) info = fmt::format(" /Info {} {} R", span->number, span->generation);
  if (!encryption.empty()) {
    info += encryption;
    actions.emplace_back("pdf.trailer_encryption_kept");
  }

  uint64_t compressed_count = 0;
  for (const auto& [number, entry] : table) compressed_count += entry.compressed ? 1 : 0;

  if (compressed_count > 0) {
    std::vector<XrefRecord> records;
    records.reserve(static_cast<size_t>(max + 2));
    for (uint64_t n = 0; n <= max + 1; ++n) {
      if (n % kXrefCancelInterval == 0) {
        VL_TRY_STATUS(check_cancelled(cancel));
      }
      if (n == 0) {
        records.push_back({0, 0, 65535});
      } else if (n == max + 1) {
        records.push_back({1, xref_offset, 0});
      } else if (made.contains(n)) {
        records.push_back({1, offset_of[n], 0});
      } else if (const auto it = table.find(n); it == table.end()) {
        records.push_back({0, 0, 0});
      } else if (it->second.compressed) {
        const CompressedObject& c = compressed[it->second.source];
        records.push_back({2, c.stream_number, c.index});
      } else {
        records.push_back({1, offset_of[n], std::min<uint64_t>(spans[it->second.source].generation, 65535)});
      }
    }
    const auto stream =
        write_xref_stream(max + 1, records, fmt::format(" /Root {} {} R{}", root_number, root_generation, info));
    pdf.own(stream);
    pdf.text(fmt::format("startxref\n{}\n%%EOF\n", xref_offset));
    actions.push_back(fmt::format("pdf.rebuild_xref_stream:{} objects ({} compressed in {} object stream(s))",
                                  table.size(), compressed_count, streams.streams.size()));
    actions.push_back(fmt::format("objstm_objects:{}", compressed_count));
    if (pdf.size() >= 8 && pdf.at(5) == '1' && pdf.at(6) == '.' && pdf.at(7) >= '0' && pdf.at(7) <= '4') {
      pdf.set(7, '5');
      actions.emplace_back("pdf.header_version_raised_to_1.5");
    }
  } else {
    pdf.text(fmt::format("xref\n0 {}\n0000000000 65535 f\r\n", max + 1));
    for (uint64_t n = 1; n <= max; ++n) {
      VL_TRY_STATUS(check_cancelled(cancel));
      if (made.contains(n)) {
        pdf.text(fmt::format("{:010} 00000 n\r\n", offset_of[n]));
      } else if (const auto it = table.find(n); it != table.end()) {
        pdf.text(fmt::format("{:010} {:05} n\r\n", offset_of[n],
                                std::min<uint64_t>(spans[it->second.source].generation, 65535)));
      } else {
        pdf.text("0000000000 00000 f\r\n");
      }
    }
    pdf.text(fmt::format("trailer\n<< /Size {} /Root {} {} R{} >>\nstartxref\n{}\n%%EOF\n", max + 1, root_number,
                            root_generation, info, xref_offset));
    actions.push_back(fmt::format("pdf.rebuild_xref:{} objects", table.size()));
  }
  if (pdf.full()) return std::unexpected(piece_tables_too_large("pdf"));
  for (const std::string& issue : streams.issues) actions.push_back("pdf.warning:" + issue);
  actions.push_back(fmt::format("pdf.trailer_root:{} {} R", root_number, root_generation));
  actions.emplace_back("pdf.append_eof");

  // The rebuild is read by the object parser, which counts what its objects name and it lacks,
  // and writes it anew with its own writer: every object written once more from its parsed
  // form, object streams made anew. That writer holds each stream whole as it writes it, so a
  // file with a stream larger than the writer's window, as an encrypted one (whose streams
  // only the key would let it read), is written as rebuilt.
  uint64_t largest_stream = 0;
  for (const auto& [number, facts] : stream_of) {
    largest_stream =
        std::max<uint64_t>(largest_stream, facts.recoded ? facts.recoded->size() : facts.raw.end - facts.raw.begin);
  }
  const bool write_anew = encryption.empty() && largest_stream <= kWriterStreamWindow;
  auto counted = std::make_shared<bool>(false);
  out.rewrite = [write_anew, counted](SplicedOutput& self, Bytes in, const SplicedSink& sink,
                                      const CancelFlag& stop) -> Result<std::optional<uint64_t>> {
    return write_with_parser(self, in, write_anew ? &sink : nullptr, *counted, stop);
  };
  // The copy is loaded by the object parser once it is written.
  out.check = [counted](Bytes file, const CancelFlag&) -> Result<std::vector<std::string>> {
    return reload_actions(file, !*counted);
  };
  return out;
}

Result<RepairOutput> repair_pdf(Bytes input, const CancelFlag& cancel) {
  VL_TRY(auto pieces, repair_pdf_pieces(input, cancel));
  RepairOutput out;
  const SplicedSink sink = [&out](Bytes bytes) -> Status {
    out.data.insert(out.data.end(), bytes.begin(), bytes.end());
    return {};
  };
  VL_TRY(auto written, pieces.rewrite(pieces, input, sink, cancel));
  if (!written) out.data = assemble_spliced(pieces, input);
  VL_TRY(auto reloaded, pieces.check(out.data, cancel));
  out.actions = std::move(pieces.actions);
  out.actions.insert(out.actions.end(), reloaded.begin(), reloaded.end());
  return out;
}

}  // namespace vl::repair::pdf
