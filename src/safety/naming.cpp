#include "safety/naming.h"

#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string_view>
#include <vector>

#include "domain/text.h"
#include "platform/file_system.h"
#include "platform/output_file.h"
#include "platform/this_process.h"

namespace vl::safety {
namespace {

// Decodes UTF-8 (invalid bytes become U+FFFD) into code points with their encoded form.
struct Char {
  // One code point beside its exact UTF-8 bytes, so a name can be cut between characters and
  // joined again without re-encoding. Code points above 0xFFFF count as two UTF-16 units, a
  // surrogate pair.
  uint32_t cp;
  std::string bytes;
  size_t utf16() const { return cp > 0xFFFF ? 2 : 1; }
};

// Needs no bounds or continuation checks because utf8_lossy has made the text valid first; raw
// bytes here could read past the end. The lead byte gives the length and its low bits start the
// value, and each following byte adds six bits: C2 B9 gives 0x02, then (0x02 << 6) | 0x39 = 0xB9.
std::vector<Char> decode(const std::string& text) {
  const std::string valid = utf8_lossy(text);
  std::vector<Char> out;
  size_t i = 0;
  while (i < valid.size()) {
    const auto b = static_cast<uint8_t>(valid[i]);
    size_t len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    uint32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<uint8_t>(valid[i + k]) & 0x3F);
    out.push_back(Char{cp, valid.substr(i, len)});
    i += len;
  }
  return out;
}

std::string encode(const std::vector<Char>& chars) {
  std::string out;
  for (const auto& c : chars) out += c.bytes;
  return out;
}

// Control characters, path separators and the punctuation Windows refuses in file names. Replacing
// both kinds of slash keeps a single component from turning into several.
bool replaced(uint32_t cp) {
  return cp < 0x20 || cp == 0x7F || cp == '"' || cp == '*' || cp == '/' || cp == ':' || cp == '<' || cp == '>' ||
         cp == '?' || cp == '\\' || cp == '|';
}

// Unicode White_Space (the controls among them are already replaced by then).
bool white_space(uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

// Windows drops spaces and stops at the end of a name, so two names differing only there would
// clash. May leave chars empty, which callers must handle.
void trim_trailing_spaces_and_stops(std::vector<Char>& chars) {
  while (!chars.empty() && (chars.back().cp == ' ' || chars.back().cp == '.')) chars.pop_back();
}

// Full upper case as far as the reserved names need it: ASCII, plus the two non-ASCII letters
// whose upper case is a plain ASCII letter (dotless i and long s).
std::string upper_for_reserved(const std::vector<Char>& chars) {
  std::string out;
  for (const auto& c : chars) {
    if (c.cp >= 'a' && c.cp <= 'z') {
      out.push_back(static_cast<char>(c.cp - 'a' + 'A'));
    } else if (c.cp == 0x131) {
      out.push_back('I');
    } else if (c.cp == 0x17F) {
      out.push_back('S');
    } else {
      out += c.bytes;
    }
  }
  return out;
}

// Expects the upper-cased part of a name before its first stop. The words must match whole, while
// COM and LPT need exactly one more digit, plain or superscript: COM1 is reserved, but COM10
// leaves "10" and COM alone leaves nothing, so neither is.
bool is_reserved(const std::string& upper) {
  static constexpr std::array<std::string_view, 7> kWords{"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$", "CLOCK$"};
  for (auto w : kWords) {
    if (upper == w) return true;
  }
  for (std::string_view stem : {"COM", "LPT"}) {
    if (!upper.starts_with(stem)) continue;
    std::string_view rest = std::string_view(upper).substr(3);
    if (rest.size() == 1 && rest[0] >= '0' && rest[0] <= '9') return true;
    if (rest == "\xC2\xB9" || rest == "\xC2\xB2" || rest == "\xC2\xB3") return true;  // ¹ ² ³
  }
  return false;
}

// Running size of a name in the three units that are limited separately: a name of few characters
// can still be long in UTF-16 units or bytes.
struct Measure {
  size_t chars = 0, utf16 = 0, bytes = 0;
  void add(const Char& c) {
    ++chars;
    utf16 += c.utf16();
    bytes += c.bytes.size();
  }
};

Measure measure(const std::vector<Char>& chars) {
  Measure m;
  for (const auto& c : chars) m.add(c);
  return m;
}

// 255 - 7 = 248 bytes, so a name of full length still fits in 255 once " (9999)" is inserted.
constexpr size_t kNameByteBudget = kMaxNameBytes - kCollisionSuffixRoom;

DomainError os_error(const DomainError& failure) { return platform::destination_error(failure); }

}  // namespace

// Never returns an empty text, "." or "..", which safe_relative_path relies on when it joins the
// pieces. Replacement comes before trimming and the reserved check comes after it, so that the
// check sees the name as it will be written.
std::string sanitize_file_name(const std::string& name) {
  std::vector<Char> chars = decode(name);
  for (auto& c : chars) {
    if (replaced(c.cp)) c = Char{'_', "_"};
  }
  // A name made only of stops and spaces is emptied here and becomes "_" below.
  trim_trailing_spaces_and_stops(chars);
  size_t lead = 0;
  while (lead < chars.size() && white_space(chars[lead].cp)) ++lead;
  chars.erase(chars.begin(), chars.begin() + static_cast<std::ptrdiff_t>(lead));
  if (chars.empty()) return "_";

  // Windows reserves a device name whatever extension follows, so only the text before the first
  // stop counts, less its trailing spaces: "con .tar.gz" gives "con" and the result is "_con
  // .tar.gz". A name starting with a stop has an empty base and is not reserved.
  std::vector<Char> base;
  for (const auto& c : chars) {
    if (c.cp == '.') break;
    base.push_back(c);
  }
  while (!base.empty() && base.back().cp == ' ') base.pop_back();
  if (is_reserved(upper_for_reserved(base))) chars.insert(chars.begin(), Char{'_', "_"});

  const Measure whole = measure(chars);
  // All three limits must hold for the name to pass uncut. The added "_" is already counted.
  if (whole.chars <= kMaxNameChars && whole.utf16 <= kMaxNameUtf16Units && whole.bytes <= kNameByteBudget) {
    return encode(chars);
  }
  // Too long: the extension is kept whole and the stem is shortened to fit. Without a usable
  // extension the whole name is the stem.
  std::vector<Char> stem = chars, ext;
  // Searches backwards and stops at the last stop, whether or not its extension is short enough.
  // ext includes the stop itself, so it has at most 17 characters.
  for (size_t i = chars.size(); i-- > 0;) {
    if (chars[i].cp != '.') continue;
    if (chars.size() - i - 1 <= kMaxKeptExtensionChars) {
      stem.assign(chars.begin(), chars.begin() + static_cast<std::ptrdiff_t>(i));
      ext.assign(chars.begin() + static_cast<std::ptrdiff_t>(i), chars.end());
    }
    break;
  }
  // With at most 17 characters, ext measures no more than 34 UTF-16 units and 65 bytes, so the
  // subtractions below cannot wrap around.
  const Measure e = measure(ext);
  Measure kept;
  size_t keep = 0;
  // Adds whole characters while all three limits still hold, so no UTF-8 sequence is split. With
  // ".txt", 200 ASCII letters are cut to 180 - 4 = 176; 100 three-byte characters are cut to 81,
  // as 243 bytes fit in 248 - 4 = 244 and 246 do not.
  for (const auto& c : stem) {
    Measure next = kept;
    next.add(c);
    if (next.chars > kMaxNameChars - e.chars || next.utf16 > kMaxNameUtf16Units - e.utf16 ||
        next.bytes > kNameByteBudget - e.bytes) {
      break;
    }
    kept = next;
    ++keep;
  }
  stem.resize(keep);
  // The cut may have landed just after a space or stop, so the stem is trimmed again.
  trim_trailing_spaces_and_stops(stem);
  if (stem.empty()) stem.push_back(Char{'_', "_"});
  return encode(stem) + encode(ext);
}

// Both slash styles separate pieces, whatever system the path came from. Climbing pieces are
// dropped and not resolved: "C:\a\..\b.txt" becomes "a/b.txt", with "a" kept.
std::string safe_relative_path(const std::string& original) {
  std::vector<std::string> pieces;
  size_t start = 0;
  // Runs one step past the last character so that the final piece is closed as well.
  for (size_t i = 0; i <= original.size(); ++i) {
    if (i < original.size() && original[i] != '/' && original[i] != '\\') continue;
    std::string piece = original.substr(start, i - start);
    start = i + 1;
    // Empty pieces come from leading, doubled or trailing separators; a two-character piece ending
    // in a colon is a drive such as "C:".
    if (piece.empty() || piece == "." || piece == ".." || (piece.size() == 2 && piece[1] == ':')) continue;
    pieces.push_back(std::move(piece));
  }
  if (pieces.empty()) return kFallbackName;
  // Only the innermost 32 pieces stay, which always include the file name: with 40 pieces the
  // first 8 are dropped.
  const size_t first = pieces.size() > kMaxRelativeDepth ? pieces.size() - kMaxRelativeDepth : 0;
  std::string out;
  for (size_t i = first; i < pieces.size(); ++i) {
    if (!out.empty()) out.push_back('/');
    out += sanitize_file_name(pieces[i]);
  }
  return out;
}

namespace {

// Files are created through dir, while folder only supplies the text of the paths reported to
// callers.
struct OutputFolder {
  platform::UniqueFd dir;  // the innermost folder, opened without following links
  std::filesystem::path folder;
  std::string name;  // the sanitized file name wanted there
};

// Creates the folders of safe_relative_path(wanted) below destination, never through a link.
[[nodiscard]] Result<OutputFolder> open_output_folder(const std::string& destination, const std::string& wanted) {
  namespace fs = std::filesystem;
  // Checked again component by component below, although safe_relative_path already sanitized it,
  // so that the folder walk does not depend on that function alone.
  const std::string relative = safe_relative_path(wanted);
  const fs::path dest(destination);
  // What is joined below the destination stays below it whatever form the destination has
  // ("." or "out/.." included): never absolute, and no component that climbs or stays put.
  const fs::path below(relative);
  if (below.has_root_path()) return fail(ErrorKind::DestinationInvalid, "path escapes destination");
  std::vector<std::string> parts;
  for (const auto& p : below) {
    if (p == "." || p == ".." || p.empty()) return fail(ErrorKind::DestinationInvalid, "path escapes destination");
    parts.push_back(p.string());
  }

  OutputFolder out;
  auto top = platform::open_folder(destination);
  if (!top) return fail(os_error(top.error()));
  out.dir = std::move(*top);
  out.folder = dest;
  // The last part is the file name, so the walk stops before it: "a/b/c.txt" opens a, then b
  // inside it. Each folder is opened relative to the handle just obtained, not by a full path that
  // could be redirected between steps.
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    // Never follow a link planted below the destination.
    auto next = platform::open_subfolder(out.dir.get(), parts[i]);
    if (!next) return fail(os_error(next.error()));
    out.dir = std::move(*next);
    out.folder /= parts[i];
  }
  out.name = parts.empty() ? std::string(kFallbackName) : parts.back();
  return out;
}

// The last stop starts the extension, except at position 0: ".profile" is all stem, so its number
// goes at the end and the name stays hidden.
void split_name(const std::string& name, std::string& stem, std::string& ext) {
  stem = name;
  ext.clear();
  if (size_t dot = name.find_last_of('.'); dot != std::string::npos && dot != 0) {
    stem = name.substr(0, dot);
    ext = name.substr(dot);
  }
}

// The number goes before the last extension only: "a.tar.gz" with n = 2 becomes "a.tar (2).gz".
std::string numbered(const std::string& name, unsigned n) {
  if (n == 0) return name;
  std::string stem, ext;
  split_name(name, stem, ext);
  return stem + " (" + std::to_string(n) + ")" + ext;
}

// Atomic because several threads may draw names at once. It starts at 0 in each process, so a
// reused process id can meet an old leftover's name; create_partial_output then draws another.
std::atomic<uint64_t> partial_counter{0};

// Temporary names carry the writing process's id: files of this process (another job may be
// writing into the same folder) and of any other live process are not leftovers.
bool written_by_live_process(const std::string& name) {
  const std::string_view rest = std::string_view(name).substr(kPartialOutputPrefix.size());
  int64_t pid = 0;
  // Parsing stops at the first non-digit, so "1234-5.txt" gives 1234. A missing, zero, negative or
  // overflowing id belongs to no process, and the entry counts as a leftover.
  auto [ptr, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), pid);
  if (ec != std::errc() || ptr == rest.data() || pid <= 0) return false;
  return pid == platform::current_process_id() || platform::process_is_alive(pid);
}

}  // namespace

// The exclusive creation is itself the test for a taken name. A separate check beforehand would
// let another process take the name in between.
Result<CreatedFile> safe_output_path(const std::string& destination, const std::string& wanted) {
  VL_TRY(auto out, open_output_folder(destination, wanted));
  for (unsigned n = 0; n <= kMaxCollisionNumber; ++n) {
    const std::string candidate = numbered(out.name, n);
    auto fd = platform::create_exclusive_at(out.dir.get(), candidate, 0666);
    if (fd) return CreatedFile{(out.folder / candidate).string(), std::move(*fd)};
    // Only a taken name moves on to the next number; other errors, such as a full disk, would
    // repeat for each one.
    if (fd.error().os_code == EEXIST) continue;
    return fail(os_error(fd.error()));
  }
  return fail(ErrorKind::DestinationInvalid, "too many name collisions");
}

bool is_partial_output_name(std::string_view name) { return name.starts_with(kPartialOutputPrefix); }

std::string new_partial_name(std::string_view ext) {
  return std::string(kPartialOutputPrefix) + std::to_string(platform::current_process_id()) + "-" +
         std::to_string(partial_counter.fetch_add(1)) + std::string(ext);
}

std::string numbered_name(const std::string& name, unsigned n) { return numbered(name, n); }

Result<PartialOutput> create_partial_output(const std::string& destination, const std::string& wanted, uint32_t mode) {
  VL_TRY(auto out, open_output_folder(destination, wanted));
  std::string stem, ext;
  // A long extension is dropped from the temporary name only. An uncut name may carry one of far
  // more than 16 characters, which together with the prefix could exceed the 255-byte limit.
  split_name(out.name, stem, ext);
  // The extension stays, so that tools looking at the file before it is named see its kind.
  if (ext.size() > kMaxKeptExtensionChars + 1) ext.clear();
  // Each attempt draws a new counter value, so a collision is not retried under the same name.
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string temp = new_partial_name(ext);
    auto fd = platform::create_exclusive_at(out.dir.get(), temp, mode);
    if (fd) {
      PartialOutput p;
      p.path = (out.folder / temp).string();
      p.file = std::move(*fd);
      // The folder handle goes with the result, so commit and discard act in the very folder the
      // file was created in, even if its path has since changed.
      p.folder = std::move(out.dir);
      p.folder_path = out.folder.string();
      p.temp_name = temp;
      p.name = out.name;
      return p;
    }
    if (fd.error().os_code != EEXIST) return fail(os_error(fd.error()));
  }
  return fail(ErrorKind::DestinationInvalid, "too many name collisions");
}

// The file should be closed and its content flushed before this call, as nothing here touches
// partial.file. The partial keeps its temporary name until a rename succeeds, so a failed call can
// still be discarded.
Result<std::string> commit_partial_output(PartialOutput& partial, bool sync_folder) {
  for (unsigned n = 0; n <= kMaxCollisionNumber; ++n) {
    const std::string candidate = numbered(partial.name, n);
    if (auto moved = platform::rename_no_replace(partial.folder.get(), partial.temp_name, candidate); !moved) {
      if (moved.error().os_code == EEXIST) continue;
      return fail(os_error(moved.error()));
    }
    // The rename has already happened, so a failed folder flush removes the file under its new
    // name; a caller told of failure then finds no output there.
    if (auto flushed = sync_folder ? platform::flush_fd(partial.folder.get()) : Status(); !flushed) {
      platform::remove_at(partial.folder.get(), candidate);
      return fail(os_error(flushed.error()));
    }
    const std::string final_path = (std::filesystem::path(partial.folder_path) / candidate).string();
    partial.path = final_path;
    return final_path;
  }
  return fail(ErrorKind::DestinationInvalid, "too many name collisions");
}

void discard_partial_output(PartialOutput& partial) {
  partial.file.reset();
  if (partial.folder.valid()) platform::remove_at(partial.folder.get(), partial.temp_name);
}

namespace {

// Removes the entry `item` of folder when it is a leftover; whether it was removed. Only plain
// files and folders of our own naming: a link by that name is left alone, and remove_tree never
// follows the links inside a folder.
bool remove_if_leftover(const std::string& folder, const platform::FolderItem& item) {
  if (!is_partial_output_name(item.name) || written_by_live_process(item.name)) return false;
  const std::string path = (std::filesystem::path(folder) / item.name).string();
  if (item.kind == platform::PathKind::Folder) return platform::remove_tree(path).has_value();
  return item.kind == platform::PathKind::Regular && platform::remove_file(path).has_value();
}

}  // namespace

uint64_t remove_partial_leftovers(const std::string& destination, LeftoverScope scope) {
  uint64_t removed = 0, seen = 0;
  // The folders still to look into: the destination, then (for the whole tree) every folder
  // below it that is not a link and not a leftover removed. One that cannot be listed is passed
  // over.
  std::vector<std::string> folders{destination};
  while (!folders.empty() && seen < kMaxLeftoverScanEntries) {
    const std::string folder = std::move(folders.back());
    folders.pop_back();
    auto items = platform::list_folder(folder, static_cast<size_t>(kMaxLeftoverScanEntries - seen));
    if (!items) continue;
    seen += items->size();
    for (const platform::FolderItem& item : *items) {
      if (remove_if_leftover(folder, item)) {
        ++removed;
        continue;
      }
      if (scope == LeftoverScope::Tree && item.kind == platform::PathKind::Folder) {
        folders.push_back((std::filesystem::path(folder) / item.name).string());
      }
    }
  }
  return removed;
}

}  // namespace vl::safety
