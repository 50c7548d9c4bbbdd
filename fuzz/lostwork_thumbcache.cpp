// Thumbnail-cache databases: the whole-file entry scan (through a file, as the reader reads
// one) and the picture probe of an entry.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <span>
#include <string>

#include "lostwork/thumbcache.h"

// Probes the input in memory first, from the found payload offset and from the start, then writes
// it to a scratch file for the scan. The process id in the path keeps parallel fuzzing processes
// on separate files, and each run truncates and finally unlinks its own.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> bytes(data, size);
  if (auto at = vl::lostwork::find_thumbnail_payload(bytes)) (void)vl::lostwork::probe_thumbnail_payload(bytes.subspan(*at));
  (void)vl::lostwork::probe_thumbnail_payload(bytes);

  static const std::string path = "/tmp/vl-fuzz-thumbcache-" + std::to_string(::getpid()) + ".db";
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return 0;
  // A short write counts as failure and skips the scan; empty input is scanned as an empty file.
  const bool written = size == 0 || ::write(fd, data, size) == static_cast<ssize_t>(size);
  ::close(fd);
  if (written) {
    vl::lostwork::ThumbnailListing listing;
    vl::CancelFlag cancel;
    (void)vl::lostwork::read_thumbcache_file(path, cancel, std::chrono::steady_clock::now() + std::chrono::seconds(5),
                                             listing);
    for (const auto& t : listing.thumbnails) (void)vl::lostwork::extract_thumbnail(t);
  }
  ::unlink(path.c_str());
  return 0;
}
