// Repair of the package structure of a damaged Word, Excel or PowerPoint document, on the
// entry list the ZIP rebuild is about to write: cut XML parts closed, unreadable ones
// dropped, a lost workbook synthesized, relationship parts rebuilt and relinked, references
// to relationships that are gone taken out, and "[Content_Types].xml" verified or rebuilt.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "domain/bytes.h"
#include "domain/error.h"
#include "domain/file_kind.h"
#include "formats/common.h"
#include "formats/ooxml/opc.h"
#include "formats/zip/records.h"
#include "formats/zip/writer.h"
#include "formats/zip/xml_member.h"

namespace vl::repair::ooxml {

// XML parts above this declared size are not decoded here. One that the inspection found
// whole and well-formed (PartFactsStream) takes part in the steps as a part not held
// does, decoded again only where a step rewrites it; any other is neither read nor dropped.
inline constexpr uint64_t kMaxRepairPartBytes = 33'554'432;
inline constexpr uint16_t kDefaultDosDate = 0x0021;  // 1 January 1980
inline constexpr uint32_t kPackageCancelPeriod = 256;

// XML parts at least this long whose text the later steps rarely read are not held once
// checked: what those steps always ask of them (the relationship ids they name) is kept, and
// their text is decoded again from the entry on the few paths that need it.
inline constexpr size_t kHeldPartBytes = 1'048'576;

// Whether `t="s"` or `t='s'` stands anywhere in the text: the only form in which a cell's
// type attribute names a shared string.
bool may_name_shared_strings(std::string_view text);

// Whether a step after the load reads this part whole (so that it is always held).
bool always_held(std::string_view name, std::string_view main_part);

// What the package repair keeps of a large XML part decoded by an earlier pass over the same
// bytes (the inspection), so that it need not decode the part again: its facts (see
// formats/zip/member_facts.h), worked out from the text in runs as it decodes, without
// holding it. They are remembered only for a part that decoded whole with a sound text
// (valid UTF-8, or marked as UTF-16, and one well-formed document); for any other, the steps
// that follow read the part themselves, as they would with no earlier pass. Only one piece
// of markup at a time is held, however long (so a text up to `max_text` is always judged).
class PartFactsStream {
 public:
  explicit PartFactsStream(size_t max_text = formats::zip::kMaxPartBytes);
  PartFactsStream(const PartFactsStream&) = delete;
  PartFactsStream& operator=(const PartFactsStream&) = delete;

  // The next run of the part's text, in order.
  void feed(std::span<const uint8_t> run);
  // After the decode, when the part decoded to its declared size and CRC-32.
  void remember(formats::Bytes compressed, uint64_t consumed, uint32_t crc32);

 private:
  formats::zip::XmlMemberStream text_;
  std::set<std::string> refs_;
  bool too_many_refs_ = false;
  bool names_shared_strings_ = false;
  LastBytes<4> tail_;  // for a `t="s"` that runs cross
  uint64_t size_ = 0;
};

// A part that was read whole and is well-formed (or was closed, or made by the repair).
struct ParsedPart {
  std::optional<std::string> text;  // nothing while the part is not held
  // Of a part not held: its entry's compressed bytes (borrowed from the input, which outlives
  // the repair), method and declared size, and the relationship ids its text names.
  formats::Bytes compressed;
  uint16_t method = 0;
  uint64_t uncompressed_size = 0;
  std::set<std::string> relationship_refs;
  // Whether the text holds `t="s"` or `t='s'`, without which no cell in it names a shared string.
  bool may_name_shared_strings = true;
};

struct PackageRepairState {
  std::map<std::string, ParsedPart, std::less<>> parsed_parts;
  std::map<std::string, std::string> replacement_parts;
  std::set<std::string, std::less<>> part_names;
  std::set<std::string, std::less<>> unparsable_parts;
  // XML parts above the size this repair decodes that were passed over: not mended.
  std::set<std::string, std::less<>> oversized_parts;
  bool content_altered = false;
  uint16_t dos_time = 0;
  uint16_t dos_date = kDefaultDosDate;
  uint32_t poll_counter = 0;
  // The r:id values a synthesized workbook gave its sheets: no generated relationship of
  // the workbook may take them, so that the sheets are always linked to their parts.
  std::set<std::string> reserved_ids;
  // Entries to leave out of the package (orphaned relationship parts), removed in one pass.
  std::set<std::string, std::less<>> dropped_entries;

  [[nodiscard]] Status poll(const CancelFlag& cancel);
  bool is_parsed(std::string_view name) const { return parsed_parts.contains(name); }
  // The text of a held part; nothing for a part that is not parsed or not held.
  const std::string* parsed(std::string_view name) const;
  // The text of a parsed part, held or decoded again; nothing when the part is not parsed.
  [[nodiscard]] Result<std::optional<std::string>> text_of(std::string_view name, const CancelFlag& cancel) const;
  // The relationship ids a parsed part's text names.
  std::set<std::string> relationship_refs(std::string_view name) const;
  // The part's text, replacing what was parsed (held from now on).
  void set_parsed(const std::string& name, std::string text);
};

using Entries = std::vector<formats::zip::ZipWriteEntry>;
using Actions = std::vector<std::string>;

// Spreadsheet parts that keep a workbook from opening: cells pointing at shared strings that are
// gone are emptied and named, a cut or unreadable style sheet is replaced by a plain one.
[[nodiscard]] Status mend_spreadsheet_parts(PackageRepairState& state, Actions& actions, const CancelFlag& cancel);

// True when document content was closed, dropped, synthesized, relinked or removed; the
// only error is cancellation.
[[nodiscard]]
Result<bool> repair_ooxml_package(Entries& entries, FileKind kind, Actions& actions, const CancelFlag& cancel);

// Numbered parts under a prefix ("xl/worksheets/sheet" + decimal + ".xml"), by number.
std::vector<std::pair<uint32_t, std::string>> numbered_parts(const std::set<std::string, std::less<>>& part_names,
                                                             std::string_view prefix);

// The steps, called in order by repair_ooxml_package.
void synthesize_workbook(PackageRepairState& state, Entries& entries, Actions& actions);
[[nodiscard]]
Status repair_relationship_parts(PackageRepairState& state, Entries& entries, FileKind kind,
                                 std::string_view main_part, Actions& actions, const CancelFlag& cancel);
void repair_content_types(PackageRepairState& state, std::string_view main_part, Actions& actions);
[[nodiscard]]
Result<void> write_replacement_parts(Entries& entries, const std::map<std::string, std::string>& replacements,
                                     uint16_t dos_time, uint16_t dos_date);

std::string next_relationship_id(uint32_t& id_counter, std::set<std::string>& kept_ids);
std::string relative_part_target(std::string_view source, std::string_view target);

}  // namespace vl::repair::ooxml
