// The PDF validator and its object layer over arbitrary bytes: the scan, the object streams,
// the cross-reference reader at every header found and at the end, and stream decoding with
// the first part of the input as the dictionary.
#include <cstddef>
#include <cstdint>
#include <span>

#include "formats/pdf/objects.h"
#include "formats/pdf/objstm.h"
#include "formats/pdf/validate.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vl::formats::pdf;
  const std::span<const uint8_t> file(data, size);
  const vl::CancelFlag cancel;
  (void)validate_pdf(file, cancel);
  const auto spans = scan_pdf_objects(file, cancel);
  if (!spans) return 0;
  const auto streams = read_object_stream(file, *spans, cancel);
  const std::vector<ObjectStreamInfo> none;
  size_t reads = 0;
  for (const PdfObjectSpan& span : *spans) {
    if (++reads > 16) break;
    (void)read_pdf_xref(file, span.header_offset, streams ? streams->streams : none, cancel);
  }
  (void)read_pdf_xref(file, 0, none, cancel);
  const size_t half = size / 2;
  (void)decode_stream_filters(file.first(half), file.subspan(half), cancel);
  return 0;
}
