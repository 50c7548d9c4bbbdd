// The OOXML package check and the package repair over arbitrary archives: the input is
// read as a ZIP package and, for the repair, its parts are handed over as a docx, an xlsx
// and a pptx in turn.
#include <cstdint>

#include "formats/ooxml/check.h"
#include "formats/zip/parts.h"
#include "formats/zip/writer.h"
#include "repair/ooxml/package_repair.h"
#include "storage/crc32.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> bytes(data, size);
  const vl::CancelFlag cancel;
  using vl::FileKind;
  (void)vl::formats::ooxml::check_ooxml_structure(bytes, FileKind::Docx, cancel);
  auto parts = vl::formats::zip::read_zip_parts(bytes, nullptr, cancel);
  if (!parts) return 0;
  // The parts once deflated (as a damaged archive's entries mostly are) and once stored: the
  // entries do not depend on the kind, so each set is made once, and the deflated set, whose
  // compression is most of a run's cost, goes to one kind only.
  std::vector<vl::formats::zip::ZipWriteEntry> deflated, stored;
  for (const auto& p : *parts) {
    const std::span<const uint8_t> name(reinterpret_cast<const uint8_t*>(p.name.data()), p.name.size());
    if (auto e = vl::formats::zip::deflate_zip_entry(name, p.data, 0, 0x21)) deflated.push_back(std::move(*e));
    vl::formats::zip::ZipWriteEntry s;
    s.name.assign(name.begin(), name.end());
    s.data = p.data;
    s.compressed_size = s.uncompressed_size = p.data.size();
    s.crc32 = vl::storage::crc32_of(p.data);
    s.method = 0;
    stored.push_back(std::move(s));
  }
  for (FileKind kind : {FileKind::Docx, FileKind::Xlsx, FileKind::Pptx}) {
    std::vector<std::string> actions;
    (void)vl::repair::ooxml::repair_ooxml_package(kind == FileKind::Docx ? deflated : stored, kind, actions, cancel);
  }
  return 0;
}
