// Text out of the files two editors keep for unsaved work: the Notepad app's tab-state files
// ("NP", varint fields, the text in UTF-16LE, a CRC-32 over the fields, then the unsaved edits
// as chunks with a CRC-32 each) and VS Code's backups (a header line naming the document, then
// its text). A tab whose fields check out gives exactly the text the user last saw; one whose
// fields cannot be walked still gives the most plausible UTF-16 text found in it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "domain/error.h"

namespace vl::lostwork {

inline constexpr size_t kMaxVarintBytes = 10;
inline constexpr uint64_t kMaxTabPathUnits = 4'095;
inline constexpr uint64_t kMaxTabContentUnits = 16'777'216;
inline constexpr size_t kVscodeHeaderWindow = 16'384;
inline constexpr uint64_t kMaxUnsavedContentBytes = 67'108'864;
inline constexpr size_t kTabStemWords = 5;
inline constexpr size_t kTabStemChars = 40;
// The most option bytes a tab of the counted layout may declare after its three fixed ones.
inline constexpr uint64_t kMaxTabOptionBytes = 255;
// Edits are replayed over a gap at the place of the last one; the units they move in all are
// bounded so that a hostile file of millions of chunks far apart cannot hold a thread for minutes.
inline constexpr uint64_t kMaxTabEditWork = uint64_t{1} << 30;
// A text found without a matching checksum is offered only from this many units on: one or two
// units are as likely option bytes or checksum bytes read as text.
inline constexpr uint64_t kMinUncheckedTabUnits = 3;
// The note of a tab's text: read as far as it could be.
inline constexpr std::string_view kNotepadTextBestEffort = "notepad_text_best_effort";

struct NotepadTab {
  std::string text;                 // UTF-8, "\n" line ends
  std::optional<std::string> path;  // the tab's stored file path
  // The fields' checksum matched and every unsaved edit that followed was applied; false for a
  // text found by the plausibility search.
  bool verified = false;
};

enum class UnsavedTransform : uint8_t { Copy, NotepadTab, VscodeBackup, Tree, None };

std::optional<NotepadTab> read_notepad_tab(std::span<const uint8_t> bytes);
std::optional<std::string> read_tab_content(std::span<const uint8_t> bytes, size_t position);
std::optional<std::string> keep_if_path_like(std::optional<std::string> text);
std::optional<std::string> read_utf16_units(std::span<const uint8_t> bytes, size_t offset, uint64_t count);
// (URI, offset of the text after the header line)
std::optional<std::pair<std::string, size_t>> read_vscode_backup_header(std::span<const uint8_t> bytes);
std::string tab_name_stem(const std::string& text);

// The file's bytes (at most 64 MiB), or for the two editor transforms the extracted text
// (a Notepad tab as UTF-8 with a byte-order mark and "\r\n" line ends).
[[nodiscard]]
Result<std::vector<uint8_t>> read_unsaved_item_content(const std::string& path, UnsavedTransform transform);

// read_unsaved_item_content's bytes, and whether they are the item whole: false for a Notepad
// tab whose text no checksum confirmed or whose unsaved edits could not all be applied.
struct UnsavedContent {
  std::vector<uint8_t> bytes;
  bool whole = true;
};
[[nodiscard]] Result<UnsavedContent> read_unsaved_item(const std::string& path, UnsavedTransform transform);

}  // namespace vl::lostwork
