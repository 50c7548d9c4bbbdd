// Fuzzes the fragment check over arbitrary planned bytes.
// Input: kind index, cluster-size selector, sample shape, then the planned file's bytes.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "domain/kind_lookup.h"
#include "fs/common/fragcheck.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const auto kind = static_cast<vl::FileKind>(data[0] % vl::kFileKindCount);
  static constexpr uint64_t kClusters[] = {0, 1, 7, 512, 4096, 65536};
  const uint64_t cluster = kClusters[data[1] % std::size(kClusters)];
  const uint8_t shape = data[2];
  const std::span<const uint8_t> file(data + 3, size - 3);

  vl::fs::PlanSample sample;
  sample.cluster_size = cluster;
  sample.total_size = file.size();
  switch (shape % 4) {
    case 0:  // the whole file
      sample.head.assign(file.begin(), file.end());
      break;
    case 1: {  // the first part only
      const size_t head = file.size() / 2;
      sample.head.assign(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(head));
      break;
    }
    case 2: {  // head and tail with a gap between
      const size_t head = file.size() / 3;
      const size_t tail = file.size() / 3;
      sample.head.assign(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(head));
      sample.tail.assign(file.end() - static_cast<std::ptrdiff_t>(tail), file.end());
      break;
    }
    default:  // a planned size that disagrees with what is held
      sample.head.assign(file.begin(), file.end());
      sample.total_size = (shape & 0x80) ? file.size() / 2 : file.size() + shape;
      break;
  }

  const vl::fs::PlanCheck check = vl::fs::check_fragment_plan(kind, sample);
  const vl::fs::PlanCheck other = vl::fs::check_fragment_plan(vl::FileKind::Txt, sample);
  (void)vl::fs::build_plan_notes("fat", check, other);
  (void)vl::sniff_file_kind(file);
  (void)vl::fs::has_known_header(file, (shape & 1) != 0);
  (void)vl::fs::looks_like_pdf_object(file);
  return 0;
}
