/*
 * Decodes HFS+ catalog records and converts their UTF-16 names to UTF-8. The key parser yields the
 * parent, the name and the offset at which the record body starts; the body goes to the record
 * parser. Both return nothing if the fixed fields or the stated name length do not fit the bytes
 * given. Names stay as stored until converted, when stray surrogates are replaced, the text is
 * composed to NFC and then encoded.
 */
#include <unicode/unorm2.h>
#include <unicode/ustring.h>

#include "domain/text.h"
#include "fs/hfsplus/hfsplus.h"

namespace vl::fs::hfsplus {

namespace {

std::u16string read_name(std::span<const uint8_t> b, size_t at, size_t units) {
  std::u16string name(units, u'\0');
  for (size_t i = 0; i < units; ++i) {
    const size_t p = at + 2 * i;
    name[i] = p + 2 <= b.size() ? static_cast<char16_t>(be16(b, p)) : u'\0';
  }
  return name;
}

bool is_high(char16_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool is_low(char16_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

// Unpaired surrogates become U+FFFD so that the normalizer sees valid text.
std::u16string repair_surrogates(std::u16string_view name) {
  std::u16string out(name);
  for (size_t i = 0; i < out.size(); ++i) {
    if (is_high(out[i]) && i + 1 < out.size() && is_low(out[i + 1])) {
      ++i;
    } else if (is_high(out[i]) || is_low(out[i])) {
      out[i] = u'\uFFFD';
    }
  }
  return out;
}

std::u16string to_nfc(const std::u16string& text) {
  UErrorCode err = U_ZERO_ERROR;
  const UNormalizer2* nfc = unorm2_getNFCInstance(&err);
  if (U_FAILURE(err) || text.empty()) return text;
  std::u16string out(text.size() + 16, u'\0');
  // On overflow the normalizer reports the length it needs, so the second attempt has exactly
  // enough room. Any other failure returns the text as it came.
  for (int attempt = 0; attempt < 2; ++attempt) {
    err = U_ZERO_ERROR;
    const int32_t n = unorm2_normalize(nfc, text.data(), static_cast<int32_t>(text.size()), out.data(),
                                       static_cast<int32_t>(out.size()), &err);
    if (err == U_BUFFER_OVERFLOW_ERROR) {
      out.assign(static_cast<size_t>(n), u'\0');
      continue;
    }
    if (U_FAILURE(err)) return text;
    out.resize(static_cast<size_t>(n));
    return out;
  }
  return text;
}

}  // namespace

std::optional<HfsCatalogKey> parse_catalog_key(std::span<const uint8_t> b) {
  if (b.size() < 2) return std::nullopt;
  const size_t key_len = be16(b, 0);
  // The length leaves out its own two bytes: 6 covers the parent ID and name length, 516 adds 255
  // UTF-16 units.
  if (key_len < 6 || key_len > 516 || b.size() < key_len + 2) return std::nullopt;
  const size_t name_len = be16(b, 6);
  if (name_len > 255 || key_len + 2 < 2 * name_len + 8) return std::nullopt;
  HfsCatalogKey key;
  key.parent_id = be32(b, 2);
  key.name = read_name(b, 8, name_len);
  // Record data starts on an even offset: a key length of 16 gives 18, and 17 gives 20. After an
  // odd length this can be one past the end of the bytes, so it needs a check before use.
  key.data_offset = (key_len + 2 + 1) & ~size_t{1};
  return key;
}

std::optional<HfsCatalogRecord> parse_catalog_record(std::span<const uint8_t> b) {
  if (b.size() < 2) return std::nullopt;
  switch (be16(b, 0)) {
    case 1: {
      if (b.size() < 88) return std::nullopt;
      return HfsFolderRecord{be32(b, 8), be32(b, 4), be32(b, 12), be32(b, 16)};
    }
    case 2: {
      // The two 80-byte fork descriptions at 88 and 168 end at 248.
      if (b.size() < 248) return std::nullopt;
      HfsFileRecord f;
      f.flags = be16(b, 2);
      f.file_id = be32(b, 8);
      f.create_date = be32(b, 12);
      f.content_mod_date = be32(b, 16);
      f.owner_flags = b[41];
      f.file_mode = be16(b, 42);
      f.special = be32(b, 44);
      f.fd_type = be32(b, 48);
      f.fd_creator = be32(b, 52);
      f.data_fork = parse_hfs_fork_data(b, 88);
      f.resource_fork = parse_hfs_fork_data(b, 168);
      return f;
    }
    case 3:
    case 4: {
      if (b.size() < 10) return std::nullopt;
      const size_t n = be16(b, 8);
      if (n > 255 || b.size() < 10 + 2 * n) return std::nullopt;
      // Folder threads (3) and file threads (4) share one layout; the last value tells them apart.
      return HfsThreadRecord{read_name(b, 10, n), be32(b, 4), be16(b, 0) == 3};
    }
    default:
      return std::nullopt;
  }
}

bool catalog_name_plausible(std::u16string_view name) {
  if (name.empty()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    const char16_t u = name[i];
    // NUL and carriage return pass, because real HFS+ names contain them, such as the custom icon
    // file's trailing carriage return.
    if ((u >= 0x01 && u <= 0x0C) || (u >= 0x0E && u <= 0x1F) || (u >= 0x7F && u <= 0x9F)) return false;
    if (is_high(u)) {
      if (i + 1 >= name.size() || !is_low(name[i + 1])) return false;
      ++i;
    } else if (is_low(u)) {
      return false;
    }
  }
  return true;
}

std::string hfs_name_to_utf8(std::u16string_view name) {
  const std::u16string nfc = to_nfc(repair_surrogates(name));
  return utf16_to_utf8(std::span(reinterpret_cast<const uint16_t*>(nfc.data()), nfc.size()));
}

std::string hfs_name_to_component(std::u16string_view name) {
  const std::u16string nfc = to_nfc(repair_surrogates(name));
  std::string out;
  for (size_t i = 0; i < nfc.size(); ++i) {
    uint32_t cp = nfc[i];
    if (is_high(nfc[i]) && i + 1 < nfc.size() && is_low(nfc[i + 1])) {
      // The pair D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
      cp = 0x10000 + ((cp - 0xD800) << 10) + (nfc[i + 1] - 0xDC00);
      ++i;
    }
    if (cp == 0) continue;
    if (cp == '/') {
      out.push_back(':');
    } else if (cp == '\\' || cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) {
      out.push_back('_');
    } else {
      append_utf8(out, cp);
    }
  }
  // A name made only of NULs would otherwise end up as an empty component.
  return out.empty() ? std::string("_") : out;
}

}  // namespace vl::fs::hfsplus
