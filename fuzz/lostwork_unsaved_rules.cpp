// The unsaved-work rules over a path and a file's first bytes: every application family's
// name and place rules over the path (first input line), then, for each family that claims
// it, the classification and naming of an item whose content is the rest of the input.
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "domain/text.h"
#include "lostwork/files.h"
#include "lostwork/unsaved.h"

namespace {

// One scratch file for the whole run, rewritten for each input: the classification reads the
// item's head from disk.
const std::string& scratch_path() {
  static const std::string path = [] {
    const char* dir = std::getenv("TMPDIR");
    return std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/vl-fuzz-unsaved-" + std::to_string(::getpid());
  }();
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vl::lostwork;
  const std::string input(reinterpret_cast<const char*>(data), size);
  const size_t line = std::min(input.find('\n'), input.size());
  const std::string path = input.substr(0, line);
  const std::string body = line < input.size() ? input.substr(line + 1) : std::string();
  const size_t slash = path.find_last_of("/\\");
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  std::string match = ascii_lower(vl::utf8_lossy(path));
  std::replace(match.begin(), match.end(), '\\', '/');
  (void)drive_of_target(path);
  const std::span<const uint8_t> head(reinterpret_cast<const uint8_t*>(body.data()), body.size());
  (void)looks_like_text(head);
  (void)unsaved_content_kind(head, name);

  static constexpr FamilyMatcher kFamilies[] = {match_office, match_word,   match_excel,  match_powerpoint,
                                                match_hancom, match_notepad, match_notepad_plus_plus,
                                                match_vscode, match_adobe,  match_temp,   match_browser};
  bool written = false;
  for (FamilyMatcher family : kFamilies) {
    const auto verdict = family(path, name, match);
    if (!verdict) continue;
    if (!written) {
      std::FILE* f = std::fopen(scratch_path().c_str(), "wb");
      if (f == nullptr) return 0;
      std::fwrite(body.data(), 1, body.size(), f);
      std::fclose(f);
      written = true;
    }
    UnsavedScan scan;
    scan.started = std::chrono::steady_clock::now();
    Attributes attrs;
    attrs.type = EntryType::File;
    attrs.size = std::max<uint64_t>(body.size(), kMinConditionalSize);
    classify_autosave_file(scan, scratch_path(), name, attrs, *verdict, "user");
    for (const auto& item : scan.listing.items) (void)item.suggested_name.size();
  }
  if (written) ::unlink(scratch_path().c_str());
  return 0;
}
