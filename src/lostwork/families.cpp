// The application families (which file of an application's folder counts, and as what) and
// the classification of an accepted file into an unsaved item.
#include <algorithm>
#include <array>
#include <string_view>

#include "domain/kind_lookup.h"
#include "domain/text.h"
#include "formats/detect.h"
#include "lostwork/unsaved.h"
#include "platform/read_file.h"

namespace vl::lostwork {
namespace {

using K = UnsavedKind;
using T = UnsavedTransform;

// The lower-cased text after the last '.', or nothing (no '.', or '.' last).
std::optional<std::string> extension_of(const std::string& name) {
  // The last dot decides: "a.tar.GZ" gives "gz", ".profile" gives "profile", and "notes." gives
  // nothing.
  size_t dot = name.find_last_of('.');
  if (dot == std::string::npos || dot + 1 == name.size()) return std::nullopt;
  return ascii_lower(std::string_view(name).substr(dot + 1));
}

// The comparison is exact and extension_of has lower-cased its result, so the list must be in
// lower case. A name without an extension matches no list.
bool ext_in(const std::optional<std::string>& ext, std::initializer_list<std::string_view> list) {
  return ext && std::find(list.begin(), list.end(), *ext) != list.end();
}

bool contains(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

// check is for matches whose name alone proves little. classify_autosave_file then holds the file
// to the size limits and drops it unless its content is a kind worth listing.
FamilyVerdict verdict(std::string_view app, K kind, T transform = T::Copy, bool check = false) {
  return FamilyVerdict{std::string(app), kind, transform, check};
}

bool in_group(FileKind kind, std::initializer_list<FileKind> group) {
  return std::find(group.begin(), group.end(), kind) != group.end();
}

bool is_image_kind(FileKind k) {
  using F = FileKind;
  return in_group(k, {F::Jpeg, F::Png, F::Gif, F::Bmp, F::Webp, F::Tiff, F::Heic, F::Cr2, F::Cr3, F::Nef, F::Arw,
                      F::Dng, F::Orf, F::Rw2, F::Raf, F::Psd, F::Ico});
}
bool is_video_kind(FileKind k) {
  using F = FileKind;
  return in_group(k, {F::Mp4, F::Mov, F::Avi, F::Mkv, F::Wmv, F::Flv, F::Mpg, F::Mts, F::ThreeGp});
}
bool is_audio_kind(FileKind k) {
  using F = FileKind;
  return in_group(k, {F::Mp3, F::Wav, F::Flac, F::Wma, F::M4a, F::Ogg, F::Aac, F::Aiff, F::Mid});
}
// Unknown belongs here on purpose: under a content check, a file whose bytes were not recognised
// is dropped like a database or a program.
bool is_other_kind(FileKind k) { return in_group(k, {FileKind::Sqlite, FileKind::Exe, FileKind::Unknown}); }

// prefix must already be in lower case, since only text is folded. The folding is ASCII only, so
// other bytes have to match exactly.
bool starts_with_ci(const std::string& text, std::string_view prefix) {
  return text.size() >= prefix.size() && ascii_lower(std::string_view(text).substr(0, prefix.size())) == prefix;
}

std::string trim_ws(const std::string& s) {
  const char* ws = " \t\r\n\v\f";
  size_t a = s.find_first_not_of(ws);
  if (a == std::string::npos) return {};
  size_t b = s.find_last_not_of(ws);
  return s.substr(a, b - a + 1);
}

bool blank(const std::string& s) { return trim_ws(s).empty(); }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string name_from_uri(const std::string& uri) {
  std::string cut = uri.substr(0, uri.find_first_of("?#"));
  size_t at = cut.find_last_of("/:");
  std::string last = at == std::string::npos ? cut : cut.substr(at + 1);
  std::string decoded;
  for (size_t i = 0; i < last.size(); ++i) {
    // Both digits must lie inside the text. A broken escape such as the one in "100%" or "%zz" is
    // copied as it stands.
    if (last[i] == '%' && i + 2 < last.size()) {
      int hi = hex_value(last[i + 1]), lo = hex_value(last[i + 2]);
      if (hi >= 0 && lo >= 0) {
        decoded.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    decoded.push_back(last[i]);
  }
  // Escapes can produce any bytes, so the result is made valid UTF-8 before it is used as a name.
  std::string name = utf8_lossy(decoded);
  if (blank(name)) name = "untitled";
  if (name.find('.') == std::string::npos) name += ".txt";
  return name;
}

// A zero byte is valid UTF-8 and needs its own test; that test also turns away UTF-16 text with
// ASCII letters. Only the first kTextTestWindow bytes count. Callers test for empty input
// themselves.
bool text_window_ok(std::span<const uint8_t> bytes) {
  const auto window = bytes.first(std::min(bytes.size(), kTextTestWindow));
  if (std::find(window.begin(), window.end(), uint8_t{0}) != window.end()) return false;
  return is_valid_utf8(std::string_view(reinterpret_cast<const char*>(window.data()), window.size()));
}

}  // namespace

std::string_view unsaved_kind_name(UnsavedKind kind) {
  // Indexed by the enum's value without a range check, so the names must stay in the order of
  // UnsavedKind and a new kind needs its entry at the same position.
  static constexpr std::array<std::string_view, 7> kNames{"autosave", "unsaved", "backup", "temp",
                                                          "partial_download", "recent_missing", "previous_windows"};
  return kNames[static_cast<size_t>(kind)];
}

std::string_view unsaved_transform_name(UnsavedTransform transform) {
  static constexpr std::array<std::string_view, 5> kNames{"copy", "notepad_tab", "vscode_backup", "tree", "none"};
  return kNames[static_cast<size_t>(transform)];
}

// Accepts every file; folder and extension only choose the application. The first line that fits
// wins, so a .docx below "/excel" counts as excel, and so does an .xlsx below "/word". The folder
// names are searched for exactly, so match must arrive in lower case with forward slashes.
std::optional<FamilyVerdict> match_office(const std::string&, const std::string& name, const std::string& match) {
  auto ext = extension_of(name);
  if (contains(match, "/excel") || ext_in(ext, {"xls", "xar", "xlsx", "xlsb", "xlsm"})) return verdict("excel", K::Unsaved);
  if (contains(match, "/powerpoint") || ext_in(ext, {"ppt", "pptx", "pptm"})) return verdict("powerpoint", K::Unsaved);
  if (contains(match, "/word") || ext_in(ext, {"doc", "asd", "wbk", "docx", "docm"})) return verdict("word", K::Unsaved);
  return verdict("office", K::Unsaved);
}

std::optional<FamilyVerdict> match_word(const std::string&, const std::string& name, const std::string&) {
  auto ext = extension_of(name);
  if (ext_in(ext, {"asd"})) return verdict("word", K::Autosave);
  if (ext_in(ext, {"wbk"})) return verdict("word", K::Backup);
  // Tested before the common extensions: "AutoRecovery save of Plan.doc" is accepted on its name,
  // while a plain "Plan.doc" has to pass the content check below.
  if (ascii_lower(name).starts_with("autorecovery")) return verdict("word", K::Autosave);
  if (ext_in(ext, {"doc", "tmp", "docx"})) return verdict("word", K::Autosave, T::Copy, true);
  return std::nullopt;
}

std::optional<FamilyVerdict> match_excel(const std::string&, const std::string& name, const std::string& match) {
  // XLSTART holds workbooks that Excel opens at startup, not recovery copies, so it is refused
  // before the extensions could accept its files.
  if (contains(match, "/xlstart")) return std::nullopt;
  auto ext = extension_of(name);
  if (ext_in(ext, {"xar", "xls", "xlsb", "xlsx", "xlsm"})) return verdict("excel", K::Autosave);
  if (ext_in(ext, {"tmp"})) return verdict("excel", K::Autosave, T::Copy, true);
  return std::nullopt;
}

std::optional<FamilyVerdict> match_powerpoint(const std::string&, const std::string& name, const std::string&) {
  auto ext = extension_of(name);
  if (ext_in(ext, {"ppt", "pptx", "pptm"})) return verdict("powerpoint", K::Autosave);
  if (ext_in(ext, {"tmp"})) return verdict("powerpoint", K::Autosave, T::Copy, true);
  return std::nullopt;
}

std::optional<FamilyVerdict> match_hancom(const std::string&, const std::string& name, const std::string& match) {
  auto ext = extension_of(name);
  if (ext_in(ext, {"asv"})) return verdict("hancom", K::Autosave);
  if (ext_in(ext, {"bak"})) return verdict("hancom", K::Backup);
  // .hwp, .hwpx, .tmp and names without an extension say too little alone and count only below a
  // backup folder. The extensions tested above are accepted anywhere.
  if (contains(match, "/backup") && (!ext || ext_in(ext, {"hwp", "tmp", "hwpx"}))) return verdict("hancom", K::Backup);
  return std::nullopt;
}

std::optional<FamilyVerdict> match_notepad(const std::string&, const std::string& name, const std::string&) {
  const std::string lower = ascii_lower(name);
  // "x.bin" is taken, while "x.0.bin" and "x.1.bin" are not. The content is judged later, when
  // classify_autosave_file reads the file as a tab.
  if (lower.ends_with(".bin") && !lower.ends_with(".0.bin") && !lower.ends_with(".1.bin")) {
    return verdict("notepad", K::Unsaved, T::NotepadTab);
  }
  return std::nullopt;
}

std::optional<FamilyVerdict> match_notepad_plus_plus(const std::string&, const std::string&, const std::string&) {
  return verdict("notepad_plus_plus", K::Backup);
}

std::optional<FamilyVerdict> match_vscode(const std::string&, const std::string& name, const std::string&) {
  if (name == "workspaces.json") return std::nullopt;
  return verdict("vscode", K::Unsaved, T::VscodeBackup);
}

std::optional<FamilyVerdict> match_adobe(const std::string&, const std::string&, const std::string& match) {
  if (!contains(match, "/autorecover") && !contains(match, "/datarecovery")) return std::nullopt;
  const char* app = contains(match, "photoshop") ? "photoshop" : contains(match, "illustrator") ? "illustrator" : "adobe";
  return verdict(app, K::Autosave);
}

std::optional<FamilyVerdict> match_temp(const std::string&, const std::string& name, const std::string& match) {
  // "/cache" does not cover "/inetcache", because the slash must stand directly before the word;
  // hence the separate test.
  if (contains(match, "/low/") || contains(match, "/microsoft/") || contains(match, "/cache") ||
      contains(match, "/inetcache")) {
    return std::nullopt;
  }
  const std::string lower = ascii_lower(name);
  auto ext = extension_of(name);
  if (lower.ends_with(".sv$")) return verdict("autocad", K::Autosave);
  if ((lower.starts_with("~wrl") || lower.starts_with("~wrd")) && lower.ends_with(".tmp")) {
    return verdict("word", K::Temp, T::Copy, true);
  }
  if (contains(match, "/hnc") && ext_in(ext, {"asv", "bak"})) return verdict("hancom", K::Backup);
  // The specific names above must be tried first, since everything that passes this list becomes a
  // general temp file, accepted only after the content check.
  if (ext_in(ext, {"pf", "js", "db", "json", "lock", "log", "etl", "dll", "exe", "msi", "cab", "sys", "ini", "dat"})) {
    return std::nullopt;
  }
  return verdict("temp", K::Temp, T::Copy, true);
}

std::optional<FamilyVerdict> match_browser(const std::string&, const std::string& name, const std::string&) {
  const std::string lower = ascii_lower(name);
  // classify_autosave_file strips the same suffixes from the suggested name, so a suffix added
  // here is needed there too.
  for (std::string_view s : {".crdownload", ".part", ".partial", ".download"}) {
    if (lower.ends_with(s)) return verdict("browser", K::PartialDownload);
  }
  return std::nullopt;
}

bool looks_like_text(std::span<const uint8_t> bytes) { return !bytes.empty() && text_window_ok(bytes); }

// classify_container also receives the name, so its answer is kept only if the bytes alone give a
// type too or the head starts with kCfb. Otherwise only Txt survives: a file called .docx whose
// bytes show nothing known becomes Unknown.
FileKind unsaved_content_kind(std::span<const uint8_t> head, const std::string& name) {
  const FileKind k = formats::classify_container(head, name);
  if (k == FileKind::Unknown) return FileKind::Unknown;
  static constexpr std::array<uint8_t, 8> kCfb{0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
  // The size test must come first, as std::equal reads eight bytes from head.
  const bool cfb = head.size() >= 8 && std::equal(kCfb.begin(), kCfb.end(), head.begin());
  if (formats::detect_type_with_extension(head, std::nullopt) != FileKind::Unknown || cfb) return k;
  return k == FileKind::Txt ? FileKind::Txt : FileKind::Unknown;
}

// Reads at most kMaxHeadBytes, so a long file comes back cut. A failure is recorded in the scan's
// skipped list here, and the caller only has to stop.
std::optional<std::vector<uint8_t>> read_file_capped(UnsavedScan& scan, const std::string& path) {
  auto bytes = read_head(path, kMaxHeadBytes);
  if (!bytes) {
    // Linux has no sharing violations; a file locked by another program reads as usual.
    push_skipped(scan, path, bytes.error().operation() == "open" ? bytes.error().message : std::string("read_error"));
    return std::nullopt;
  }
  return std::move(*bytes);
}

// Works in a fixed order: drop repeats and wrong sizes, read the head, settle the content type,
// derive a name, then rate and append the item. Dropped files leave no trace in the listing,
// except those that could not be read.
void classify_autosave_file(UnsavedScan& scan, const std::string& path, const std::string& name,
                            const Attributes& attrs, const FamilyVerdict& v, const std::string& profile) {
  // The path is marked before any other test, so the first family to bring a file decides about
  // it, even when that family then drops it.
  if (!scan.seen_paths.insert(path).second) return;
  // The size limits apply only to weak matches; a file accepted on its name may have any size,
  // even zero.
  if (v.needs_content_check &&
      (attrs.size < kMinConditionalSize || attrs.size > scan.config.max_conditional_size)) {
    return;
  }
  auto head = read_file_capped(scan, path);
  if (!head) return;
  const FileKind extension_type = kind_from_extension(name);
  // A classifier set on the scan replaces the built-in one.
  FileKind content = scan.content_kind ? scan.content_kind(*head, name) : unsaved_content_kind(*head, name);
  std::vector<std::string> notes;
  std::string suggested;

  bool tab_unchecked = false;
  if (v.transform == T::NotepadTab) {
    auto tab = read_notepad_tab(*head);
    if (!tab) return;
    // A tab longer than the head has its checksums past it: such a tab is read whole (as its
    // restore reads it) before its text is called unconfirmed.
    if (!tab->verified && attrs.size > head->size()) {
      // The second reading replaces the first only if it is verified; when it fails, the tab from
      // the head is kept and stays unconfirmed.
      if (auto whole = read_head(path, kMaxUnsavedContentBytes)) {
        if (auto checked = read_notepad_tab(*whole); checked && checked->verified) tab = std::move(checked);
      }
    }
    tab_unchecked = !tab->verified;
    notes.emplace_back(kNotepadTextBestEffort);
    if (tab->path) {
      notes.push_back("original_path:" + *tab->path);
      suggested = windows_file_name(*tab->path);
    } else {
      suggested = "Notepad tab " + tab_name_stem(tab->text) + ".txt";
    }
    // A tab with nothing but white space has nothing to recover and is dropped, even if it names a
    // path.
    if (blank(tab->text)) return;
    content = FileKind::Txt;
  } else if (v.transform == T::VscodeBackup) {
    auto header = read_vscode_backup_header(*head);
    if (!header) return;
    notes.push_back("original_uri:" + header->first);
    suggested = name_from_uri(header->first);
    content = FileKind::Txt;
  }

  // What remains after this test is mainly documents and pictures; a .tmp that turns out to be
  // plain text, sound, video or unrecognised data is not listed.
  if (v.needs_content_check) {
    if (content == FileKind::Txt || is_video_kind(content) || is_audio_kind(content) || is_other_kind(content)) return;
  }

  if (v.transform == T::Copy) {
    std::string base = name;
    for (std::string_view prefix : {std::string_view("autorecovery save of "),
                                    std::string_view("\xEC\x9E\x90\xEB\x8F\x99 \xEB\xB3\xB5\xEA\xB5\xAC "
                                                     "\xEC\xA0\x80\xEC\x9E\xA5 ")}) {
      // At most one prefix is removed, and by its length in bytes. "AutoRecovery save of
      // Budget.asd" becomes "Budget.asd", whose extension is then replaced below.
      if (starts_with_ci(base, prefix)) {
        base = base.substr(prefix.size());
        break;
      }
    }
    suggested = base;
    // The name under the download suffix is the intended one: "film.mp4.crdownload" gives
    // "film.mp4".
    if (v.kind == K::PartialDownload) {
      const std::string lower = ascii_lower(base);
      for (std::string_view s : {".crdownload", ".part", ".partial", ".download"}) {
        if (lower.ends_with(s)) {
          suggested = base.substr(0, base.size() - s.size());
          break;
        }
      }
    } else {
      auto ext = extension_of(base);
      // Only a missing or recovery extension is replaced; "Budget.xlsx" keeps its name.
      // "~WRD0001.tmp" with Docx content loses the tilde and the .tmp, and takes the extension of
      // that kind.
      if (!ext || ext_in(ext, {"asd", "wbk", "tmp", "xar", "asv", "bak", "sv$"})) {
        size_t dot = base.find_last_of('.');
        std::string stem = dot == std::string::npos ? base : base.substr(0, dot);
        stem.erase(0, stem.find_first_not_of('~') == std::string::npos ? stem.size() : stem.find_first_not_of('~'));
        // .sv$ is settled before the detected type. With unknown content, .asd and .wbk fall back
        // to .docx, while the others keep the name they had.
        if (ext_in(ext, {"sv$"})) suggested = stem + ".dwg";
        else if (content != FileKind::Unknown) suggested = stem + "." + std::string(extension_of_kind(content));
        else if (ext_in(ext, {"asd", "wbk"})) suggested = stem + ".docx";
      }
    }
  }

  if (v.source_app == "notepad_plus_plus") {
    if (content == FileKind::Unknown && looks_like_text(*head)) content = FileKind::Txt;
    size_t at = name.find_last_of('@');
    std::string stem = trim_ws(at == std::string::npos ? name : name.substr(0, at));
    suggested = stem.find('.') != std::string::npos ? stem : stem + ".txt";
  }

  // High needs a recognised content that the extension does not contradict: a .png holding a JPEG
  // gets Medium. An unfinished download is Low whatever its content.
  Confidence confidence;
  if (v.kind == K::Temp) confidence = content == FileKind::Unknown ? Confidence::Low : Confidence::Medium;
  else if (v.kind == K::PartialDownload) confidence = Confidence::Low;
  else if (content == FileKind::Unknown) confidence = Confidence::Low;
  else if (extension_type == content || extension_type == FileKind::Unknown) confidence = Confidence::High;
  else confidence = Confidence::Medium;
  // A tab text that no checksum confirmed may be any UTF-16-looking run of the file.
  if (tab_unchecked) confidence = Confidence::Low;

  // Both types must be known; an unknown one is no contradiction and adds no note.
  if (content != FileKind::Unknown && extension_type != FileKind::Unknown && content != extension_type) {
    notes.push_back("signature_differs_from_extension");
  }
  if (v.kind == K::PartialDownload) notes.push_back("download_incomplete");

  bool previewable = is_image_kind(content) || content == FileKind::Pdf || content == FileKind::Txt;
  // Copied content of no known type can still be previewed if it reads as text; detected_type
  // stays Unknown.
  if (!previewable && v.transform == T::Copy && content == FileKind::Unknown && !head->empty() &&
      text_window_ok(*head)) {
    previewable = true;
  }

  UnsavedItem item;
  // The id is made valid UTF-8 for use as text, while path keeps the exact bytes needed to open
  // the file again.
  item.id = utf8_lossy(path);
  item.path = path;
  item.source_app = v.source_app;
  item.kind = v.kind;
  item.detected_type = content;
  item.extension_type = extension_type;
  // The size is the whole file's from its attributes, not that of the head that was read.
  item.size = attrs.size;
  // A negative time is not passed on, and modified keeps its initial value.
  if (attrs.modified >= 0) item.modified = attrs.modified;
  item.confidence = confidence;
  item.suggested_name = suggested;
  item.profile = profile;
  item.notes = std::move(notes);
  item.transform = v.transform;
  item.previewable = previewable;
  scan.listing.items.push_back(std::move(item));
}

}  // namespace vl::lostwork
