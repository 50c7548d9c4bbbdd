// md superblock decoding of arbitrary member bytes, at every location the reader tries.
#include <cstring>

#include "storage/raid/md_superblock.h"
#include "support/memory_source.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 20)) return 0;
  vl::test::MemorySource src(data, size);
  auto sb = vl::storage::read_mdadm_superblock(src);
  if (sb && sb->arrayUuid.size() != 32) __builtin_trap();
  // The decoders straight on the input, so short inputs reach them too.
  std::array<uint8_t, 1024> v1{};
  std::memcpy(v1.data(), data, std::min<size_t>(size, v1.size()));
  (void)vl::storage::decode_md_v1(v1, "1.2");
  std::array<uint8_t, 4096> v090{};
  std::memcpy(v090.data(), data, std::min<size_t>(size, v090.size()));
  (void)vl::storage::decode_md_v090(v090);
  return 0;
}
