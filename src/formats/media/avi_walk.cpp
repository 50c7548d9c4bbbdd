/*
 * Walks the chunks of an AVI file, going on past damage, and gathers the layout. One internal walk
 * does the work: it steps through the top-level chunks, hands the header list to its own parser
 * and goes through the movie list chunk by chunk, calling the visitor as it goes. The layout call
 * runs it once without a visitor and, when there is an index whose entry count fits, a second time
 * to compare the entries with the chunks. The visiting call runs the same walk and drops the
 * layout.
 */
#include "formats/media/avi_walk.h"

#include <algorithm>
#include <cstring>

#include "domain/bytes.h"
#include "formats/media/media_common.h"

namespace vl::formats::media {
namespace {

using Code = std::array<uint8_t, 4>;

// The caller must have checked that four bytes lie at this offset.
Code code_at(Bytes b, uint64_t at) {
  Code c{};
  std::memcpy(c.data(), b.data() + at, 4);
  return c;
}

bool code_is(const Code& c, const char* text) { return std::memcmp(c.data(), text, 4) == 0; }

// Tells an unknown but plausible chunk, which is stepped over by its size, from garbage, which
// ends the walk.
bool printable(const Code& c) {
  return std::all_of(c.begin(), c.end(), [](uint8_t x) { return x >= 0x20 && x <= 0x7E; });
}

void parse_avi_header_list(Bytes b, uint64_t offset, uint64_t end, AviLayout& l) {
  const uint64_t limit = std::min<uint64_t>(end, b.size());
  // The children start after the list's code, size and list type, 12 bytes in.
  uint64_t child = offset + 12;
  while (child + 8 <= limit) {
    const Code code = code_at(b, child);
    const uint64_t size = le32(b, static_cast<size_t>(child + 4));
    const uint64_t child_end = child + 8 + size;
    if (child_end > end) break;
    if (code_is(code, "avih")) {
      l.main_header = child;
    } else if (code_is(code, "LIST") && child + 12 <= b.size() && bytes_equal(b, child + 8, "strl")) {
      const uint64_t list_limit = std::min<uint64_t>(child_end, b.size());
      std::optional<AviStream> stream;
      for (uint64_t t = child + 12; t + 8 <= list_limit;) {
        const Code tc = code_at(b, t);
        const uint64_t ts = le32(b, static_cast<size_t>(t + 4));
        const uint64_t t_end = t + 8 + ts;
        if (t_end > child_end) break;
        const uint64_t data = t + 8;
        if (code_is(tc, "indx")) {
          l.opendml = true;
        } else if (code_is(tc, "strh") && ts >= 48) {
          // The sample size read below is the last of the first 48 bytes, so a shorter header is
          // not taken as a stream.
          AviStream s;
          s.strh_offset = t;
          if (data + 8 <= b.size()) {
            s.type = code_at(b, data);
            s.codec = code_at(b, data + 4);
          }
          s.sample_size = data + 48 <= b.size() ? le32(b, static_cast<size_t>(data + 44)) : 0;
          stream = s;
        } else if (code_is(tc, "strf") && stream && code_is(stream->type, "vids") && ts >= 20 && data + 20 <= b.size()) {
          stream->codec = code_at(b, data + 16);
        }
        // RIFF pads odd-sized chunks to an even length: a size of 5 puts the next chunk 14 bytes
        // on, not 13.
        t = t_end + (ts & 1);
      }
      if (stream) l.streams.push_back(*stream);
    }
    child = child_end + (size & 1);
  }
}

}  // namespace

// Two digits and a lower-case kind: "01wb" gives 1 and "12dc" gives 12.
std::optional<uint32_t> parse_stream_chunk_id(Bytes id) {
  if (id.size() < 4) return std::nullopt;
  if (id[0] < '0' || id[0] > '9' || id[1] < '0' || id[1] > '9') return std::nullopt;
  const std::string_view kind(reinterpret_cast<const char*>(id.data() + 2), 2);
  if (kind != "db" && kind != "dc" && kind != "wb" && kind != "pc" && kind != "tx") return std::nullopt;
  return static_cast<uint32_t>(10 * (id[0] - '0') + (id[1] - '0'));
}

namespace {

Result<std::optional<AviLayout>> walk(Bytes b, const CancelFlag& cancel, const AviChunkVisitor& visit) {
  const uint64_t length = b.size();
  if (length < 12 || !bytes_equal(b, 0, "RIFF") || !bytes_equal(b, 8, "AVI ")) return std::optional<AviLayout>{};
  AviLayout l;
  // The RIFF size leaves out its own 8-byte header, so a file of 1000 bytes must store 992.
  l.riff_size_ok = uint64_t{le32(b, 4)} + 8 == length;
  CancelPoll poll(cancel);
  WalkWindow window(b);
  uint64_t pos = 12;
  while (pos + 8 <= length) {
    VL_TRY_STATUS(poll.step());
    window.at(pos);
    const Code code = code_at(b, pos);
    const uint64_t size = le32(b, static_cast<size_t>(pos + 4));
    // Summed in 64 bits, so a damaged size near 4 GiB cannot wrap round to a small offset.
    const uint64_t end = pos + 8 + size;
    if (code_is(code, "LIST") && pos + 12 <= length && bytes_equal(b, pos + 8, "movi")) {
      l.movie_list = std::make_pair(pos, pos + 8);
      bool open_ended = false;
      uint64_t limit = end;
      // A list with no size or one past the end of the file has no usable end, so it runs until an
      // index or the end of the file.
      if (end > length || size == 0) {
        limit = length;
        l.movie_size_wrong = true;
        open_ended = true;
      }
      uint64_t child = pos + 12;
      bool stop_all = false, resume_top = false;
      while (child + 8 <= limit) {
        VL_TRY_STATUS(poll.step());
        window.at(child);
        const Code cc = code_at(b, child);
        const uint64_t cs = le32(b, static_cast<size_t>(child + 4));
        const uint64_t c_end = child + 8 + cs;
        if (code_is(cc, "LIST") && child + 12 <= length && bytes_equal(b, child + 8, "rec ")) {
          // Only the header of a "rec " list is stepped over: its chunks are then read by this
          // same loop as if they lay directly in the movie list.
          child += 12;
          continue;
        }
        // The index ends the movie list. One that starts before the list's declared end (bytes
        // lost inside the list moved it forward) is taken when it looks like one: whole
        // 16-byte entries, inside the file. Its entries carry chunk ids too and must never be
        // read as chunks.
        if (code_is(cc, "idx1") && (open_ended || (cs % 16 == 0 && c_end <= length))) {
          if (!open_ended) l.movie_size_wrong = true;
          resume_top = true;
          break;
        }
        if (const auto stream = parse_stream_chunk_id(b.subspan(static_cast<size_t>(child), 4))) {
          // A chunk cut off by the end of the file is neither counted nor visited, and nothing
          // after it is read.
          if (c_end > length) {
            l.truncated = true;
            stop_all = true;
            break;
          }
          // The chunk fits the file but not the list, so the list's size is taken as too small.
          // With a limit of 1000, a chunk at 980 holding 50 bytes ends at 1038; the limit then
          // moves to the end of the file.
          if (c_end > limit) {
            l.movie_size_wrong = true;
            open_ended = true;
            limit = length;
          }
          const AviMediaChunk chunk{child, cs, *stream};
          if (l.media_chunks++ == 0) l.first_chunk = chunk;
          if (visit.media) visit.media(chunk);
          child = c_end + (cs & 1);
          continue;
        }
        if ((cc[0] == 'i' && cc[1] == 'x') || code_is(cc, "JUNK")) {
          if (c_end <= limit) {
            child = c_end + (cs & 1);
            continue;
          }
        }
        // Resynchronise on the next media chunk that lies whole inside the file, or the index.
        std::optional<uint64_t> found;
        // Every byte offset is tried, since lost bytes can leave later chunks at odd places.
        // Starting one past the failed position guarantees progress, even when an "idx1" found
        // here is turned down by the stricter test above.
        for (uint64_t p = child + 1; p + 8 <= limit; ++p) {
          VL_TRY_STATUS(poll.step());
          window.at(p);
          if (bytes_equal(b, p, "idx1")) {
            found = p;
            break;
          }
          if (parse_stream_chunk_id(b.subspan(static_cast<size_t>(p), 4)) &&
              p + 8 + uint64_t{le32(b, static_cast<size_t>(p + 4))} <= length) {
            found = p;
            break;
          }
        }
        if (!found) {
          l.garbage_in_movie += limit - child;
          child = limit;
          break;
        }
        l.garbage_in_movie += *found - child;
        child = *found;
      }
      if (stop_all) break;
      // Resuming at the child lets the top-level loop read the index found inside the list.
      // Otherwise the declared end is used, or the child position when the last chunk's pad byte
      // lies beyond it.
      if (resume_top || open_ended) {
        pos = child;
      } else {
        pos = std::max(child, end);
      }
      continue;
    }
    if (end > length) {
      l.trailing_garbage = length - pos;
      break;
    }
    if (code_is(code, "JUNK")) {
      // skipped
    } else if (code_is(code, "LIST") && pos + 12 <= length && bytes_equal(b, pos + 8, "hdrl")) {
      l.header_list = std::make_pair(pos, end);
      parse_avi_header_list(b, pos, end, l);
    } else if (code_is(code, "LIST")) {
      ++l.other_lists;
      if (visit.list) visit.list(pos, end);
    } else if (code_is(code, "RIFF")) {
      // A further RIFF segment only sets the flag; it is then stepped over whole, so its media
      // chunks are not visited.
      if (bytes_equal(b, pos + 8, "AVIX")) l.opendml = true;
    } else if (code_is(code, "idx1")) {
      l.index = std::make_pair(pos, end);
    } else if (!printable(code)) {
      l.trailing_garbage = length - pos;
      break;
    }
    pos = end + (size & 1);
  }
  return std::optional<AviLayout>(std::move(l));
}

}  // namespace

Result<std::optional<AviLayout>> walk_avi_chunks(Bytes b, const CancelFlag& cancel) {
  VL_TRY(auto walked, walk(b, cancel, {}));
  if (!walked) return walked;
  AviLayout& l = *walked;
  if (l.index && l.movie_list) {
    // The index against the media chunks, entry by entry, on a second walk.
    const uint64_t length = b.size();
    const uint64_t n = (l.index->second - l.index->first - 8) / 16;
    // Equal counts above zero also guarantee that the first chunk is set before it is read below.
    bool ok = n > 0 && n == l.media_chunks;
    const uint64_t entries = l.index->first + 8;
    uint64_t base = 0;
    // Index offsets count either from the start of the file or from the "movi" code, and the first
    // entry shows which. With the code at 2000 and the first chunk at 2004, a stored 4 gives base
    // 2000 and a stored 2004 leaves base 0.
    if (ok && entries + 16 <= length &&
        uint64_t{le32(b, static_cast<size_t>(entries + 8))} + l.movie_list->second == l.first_chunk->offset) {
      base = l.movie_list->second;
    }
    if (ok) {
      uint64_t i = 0;
      VL_TRY_STATUS(walk(b, cancel, AviChunkVisitor{[&](const AviMediaChunk& c) {
                                                      if (!ok || i >= n) return;
                                                      const uint64_t e = entries + 16 * i++;
                                                      // Both walks meet the chunks in the same order, so
                                                      // entry i belongs to chunk i. Offset and size are
                                                      // compared, not the entry's id or flags, and the
                                                      // first mismatch settles the result.
                                                      ok = e + 16 <= length &&
                                                           uint64_t{le32(b, static_cast<size_t>(e + 8))} + base == c.offset &&
                                                           uint64_t{le32(b, static_cast<size_t>(e + 12))} == c.size;
                                                    },
                                                    {}}));
    }
    l.index_consistent = ok;
  }
  return walked;
}

// Input that is not an AVI file succeeds without a single call to the visitor.
Status for_each_avi_chunk(Bytes b, const CancelFlag& cancel, const AviChunkVisitor& visit) {
  VL_TRY_STATUS(walk(b, cancel, visit));
  return {};
}

}  // namespace vl::formats::media
