// The update-sequence fixup, the FILE record and attribute parser and attribute lists.
#include <cstdint>
#include <vector>

#include "fs/ntfs/record.h"
#include "fs/ntfs/stream.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> record(data, data + size);
  (void)vl::fs::ntfs::apply_fixup(record);
  // The fixed-up bytes (unchanged when the fixup fails).
  if (auto parsed = vl::fs::ntfs::parse_file_record(record, 1u << 20)) {
    (void)vl::fs::ntfs::summarize_data_attributes(parsed->data_attributes);
    if (parsed->attribute_list && parsed->attribute_list->kind == vl::fs::ntfs::AttributeListKind::Resident) {
      (void)vl::fs::ntfs::parse_attribute_list(parsed->attribute_list->bytes);
    }
  }
  (void)vl::fs::ntfs::parse_file_record(record, 1u << 20, vl::fs::ntfs::RecordDetail::NamesOnly);
  (void)vl::fs::ntfs::parse_file_record(record, 1u << 20, vl::fs::ntfs::RecordDetail::NamesAndData);
  (void)vl::fs::ntfs::parse_attribute_list(std::span<const uint8_t>(data, size));
  return 0;
}
