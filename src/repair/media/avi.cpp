#include "repair/media/avi.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "domain/bytes.h"
#include "formats/media/media_common.h"
#include "formats/validate/media.h"

namespace vl::repair::media {

using formats::Bytes;
using formats::find_bytes;
using formats::media::Buffer;
using formats::media::CancelPoll;
using formats::media::check_media_input_size;
using formats::media::put_bytes;
using formats::media::put_le32;
using formats::media::put_text;
using formats::media::store_le32;
using formats::validate_riff;

namespace {

// The statistics table holds at least this many streams.
constexpr size_t kMinStreamStats = 100;

using Code = std::array<uint8_t, 4>;

Code code_at(Bytes b, uint64_t at) {
  Code c{};
  std::memcpy(c.data(), b.data() + at, 4);
  return c;
}

bool code_is(const Code& c, const char* text) { return std::memcmp(c.data(), text, 4) == 0; }

bool printable(const Code& c) {
  return std::all_of(c.begin(), c.end(), [](uint8_t x) { return x >= 0x20 && x <= 0x7E; });
}

void parse_avi_header_list(Bytes b, uint64_t offset, uint64_t end, AviLayout& l) {
  const uint64_t limit = std::min<uint64_t>(end, b.size());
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
        t = t_end + (ts & 1);
      }
      if (stream) l.streams.push_back(*stream);
    }
    child = child_end + (size & 1);
  }
}

bool is_key_chunk(Bytes b, const AviMediaChunk& c, const std::vector<AviStream>& streams) {
  if (c.stream >= streams.size() || !code_is(streams[c.stream].type, "vids")) return c.size != 0;
  if (c.size == 0) return false;
  Code codec = streams[c.stream].codec;
  for (auto& ch : codec) {
    if (ch >= 'a' && ch <= 'z') ch = static_cast<uint8_t>(ch - 'a' + 'A');
  }
  const Bytes data = b.subspan(static_cast<size_t>(c.offset + 8), static_cast<size_t>(c.size));
  static constexpr uint8_t kStart[3] = {0, 0, 1};
  auto any = [&](std::initializer_list<const char*> names) {
    return std::any_of(names.begin(), names.end(), [&](const char* n) { return code_is(codec, n); });
  };
  if (any({"AVC1", "DAVC", "H264", "X264"})) {
    size_t from = 0;
    while (const auto hit = find_bytes(data, Bytes(kStart, 3), from)) {
      if (*hit + 3 >= data.size()) return false;
      if ((data[*hit + 3] & 0x1F) == 5) return true;
      from = *hit + 1;
    }
    return false;
  }
  if (any({"DIV3", "DIVX", "DX50", "FMP4", "XVID", "MP4V", "M4S2"})) {
    static constexpr uint8_t kVop[4] = {0, 0, 1, 0xB6};
    const auto hit = find_bytes(data, Bytes(kVop, 4), 0);
    return hit && *hit + 4 < data.size() && data[*hit + 4] < 0x40;
  }
  return true;
}

struct Analysis {
  std::vector<InspectIssue> issues;
  bool repairable = false;
};

Analysis analyze_avi(const std::optional<AviLayout>& layout, uint64_t length) {
  Analysis a;
  auto& issues = a.issues;
  if (!layout) {
    issues.push_back(new_inspect_issue_str(IssueSeverity::Critical, "avi.header_damaged", "RIFF/AVI header is missing or damaged", 0));
    return a;
  }
  const AviLayout& l = *layout;
  if (!l.header_list || !l.main_header || l.streams.empty()) {
    issues.push_back(new_inspect_issue_str(IssueSeverity::Critical, "avi.header_damaged",
                                           "stream headers (hdrl) are missing or damaged", 12));
    return a;
  }
  if (l.opendml) {
    issues.push_back(new_inspect_issue_str(IssueSeverity::Info, "avi.opendml_not_supported",
                                           "OpenDML (AVI 2.0, larger than 1 GB) files are only checked, not rebuilt",
                                           std::nullopt));
    return a;
  }
  if (!l.movie_list || l.media_chunks == 0) {
    issues.push_back(new_inspect_issue_str(IssueSeverity::Critical, "avi.no_media_data", "no audio/video chunks found", std::nullopt));
    return a;
  }
  if (l.truncated) {
    issues.push_back(new_inspect_issue_str(IssueSeverity::Error, "avi.truncated",
                                           "the file is cut off in the middle of the media data", length));
  }
  if (!l.index) {
    issues.push_back(new_inspect_issue_str(IssueSeverity::Error, "avi.index_missing",
                                           "the frame index (idx1) is missing: players cannot seek", std::nullopt));
  } else if (!l.index_consistent) {
    issues.push_back(new_inspect_issue_str(IssueSeverity::Error, "avi.index_inconsistent",
                                           "the frame index (idx1) does not match the media data", l.index->first));
  }
  if (l.garbage_in_movie > 0) {
    issues.push_back(new_inspect_issue(IssueSeverity::Error, "avi.garbage_in_movi",
                                       fmt::format("{} bytes of unrecognized data between media chunks", l.garbage_in_movie),
                                       std::nullopt));
  }
  if (!l.riff_size_ok || l.movie_size_wrong) {
    issues.push_back(new_inspect_issue_str(IssueSeverity::Warning, "avi.sizes_wrong", "RIFF/LIST size fields do not match the file", 4));
  }
  if (l.trailing_garbage > 0) {
    issues.push_back(new_inspect_issue(IssueSeverity::Warning, "avi.trailing_garbage",
                                       fmt::format("{} bytes of unrecognized data at the end", l.trailing_garbage),
                                       length - l.trailing_garbage));
  }
  a.repairable = !issues.empty();
  return a;
}

}  // namespace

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
  l.riff_size_ok = uint64_t{le32(b, 4)} + 8 == length;
  CancelPoll poll(cancel);
  uint64_t pos = 12;
  while (pos + 8 <= length) {
    VL_TRY_STATUS(poll.step());
    const Code code = code_at(b, pos);
    const uint64_t size = le32(b, static_cast<size_t>(pos + 4));
    const uint64_t end = pos + 8 + size;
    if (code_is(code, "LIST") && pos + 12 <= length && bytes_equal(b, pos + 8, "movi")) {
      l.movie_list = std::make_pair(pos, pos + 8);
      bool open_ended = false;
      uint64_t limit = end;
      if (end > length || size == 0) {
        limit = length;
        l.movie_size_wrong = true;
        open_ended = true;
      }
      uint64_t child = pos + 12;
      bool stop_all = false, resume_top = false;
      while (child + 8 <= limit) {
        VL_TRY_STATUS(poll.step());
        const Code cc = code_at(b, child);
        const uint64_t cs = le32(b, static_cast<size_t>(child + 4));
        const uint64_t c_end = child + 8 + cs;
        if (code_is(cc, "LIST") && child + 12 <= length && bytes_equal(b, child + 8, "rec ")) {
          child += 12;
          continue;
        }
        if (code_is(cc, "idx1") && open_ended) {
          resume_top = true;
          break;
        }
        if (const auto stream = parse_stream_chunk_id(b.subspan(static_cast<size_t>(child), 4))) {
          if (c_end > length) {
            l.truncated = true;
            stop_all = true;
            break;
          }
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
        for (uint64_t p = child + 1; p + 8 <= limit; ++p) {
          VL_TRY_STATUS(poll.step());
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
    bool ok = n > 0 && n == l.media_chunks;
    const uint64_t entries = l.index->first + 8;
    uint64_t base = 0;
    if (ok && entries + 16 <= length &&
        uint64_t{le32(b, static_cast<size_t>(entries + 8))} + l.movie_list->second == l.first_chunk->offset) {
      base = l.movie_list->second;
    }
    if (ok) {
      uint64_t i = 0;
      VL_TRY_STATUS(walk(b, cancel, AviChunkVisitor{[&](const AviMediaChunk& c) {
                                                      if (!ok || i >= n) return;
                                                      const uint64_t e = entries + 16 * i++;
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

Status for_each_avi_chunk(Bytes b, const CancelFlag& cancel, const AviChunkVisitor& visit) {
  VL_TRY_STATUS(walk(b, cancel, visit));
  return {};
}

Result<InspectReport> inspect_avi(Bytes bytes, const CancelFlag& cancel) {
  VL_TRY_STATUS(check_media_input_size(bytes));
  VL_TRY(auto layout, walk_avi_chunks(bytes, cancel));
  Analysis a = analyze_avi(layout, bytes.size());
  InspectReport report;
  report.engine_id = "repair.avi";
  report.detected_type = FileKind::Avi;
  report.file_size = bytes.size();
  report.status = validate_riff(bytes, "AVI ", {"hdrl", "movi"}, cancel).status;
  report.summary = summarize_issues(a.issues, a.repairable);
  report.issues = std::move(a.issues);
  report.repairable = a.repairable;
  return report;
}

Result<RepairOutput> repair_avi(Bytes b, const CancelFlag& cancel) {
  VL_TRY_STATUS(check_media_input_size(b));
  VL_TRY(auto walked, walk_avi_chunks(b, cancel));
  const Analysis a = analyze_avi(walked, b.size());
  if (a.issues.empty()) return RepairOutput{std::vector<uint8_t>(b.begin(), b.end()), {"no_changes_needed"}};
  if (!a.repairable) return fail(ErrorKind::NotSupported, "avi.not_repairable: " + a.issues.front().code);
  const AviLayout& l = *walked;

  // The copy and its rebuilt index (16 bytes a chunk) in one buffer of the final size, so that
  // neither a second buffer for the index nor a growing copy doubles what is held.
  Buffer out;
  out.reserve(b.size() + 64 + 16 * l.media_chunks);
  put_text(out, "RIFF");
  put_le32(out, 0);
  put_text(out, "AVI ");
  const uint64_t header_offset = l.header_list->first;
  const uint64_t header_end = std::min<uint64_t>(l.header_list->second, b.size());
  put_bytes(out, b.subspan(static_cast<size_t>(header_offset), static_cast<size_t>(header_end - header_offset)));
  if ((header_end - header_offset) % 2) out.push_back(0);
  VL_TRY_STATUS(for_each_avi_chunk(b, cancel, AviChunkVisitor{{}, [&](uint64_t start, uint64_t end) {
                                                                 put_bytes(out, b.subspan(static_cast<size_t>(start),
                                                                                          static_cast<size_t>(end - start)));
                                                                 if ((end - start) % 2) out.push_back(0);
                                                               }}));
  const size_t movie_list = out.size();
  put_text(out, "LIST");
  put_le32(out, 0);
  const size_t movi_code = out.size();
  put_text(out, "movi");
  std::vector<bool> keys;  // a bit a chunk, for the index written after the movie list
  keys.reserve(l.media_chunks);
  struct Stat {
    uint32_t count = 0;
    uint64_t bytes = 0;
  };
  std::vector<Stat> stats(std::max(kMinStreamStats, l.streams.size()));
  uint32_t key_frames = 0;
  const auto write_chunk = [&](const AviMediaChunk& c) {
    put_bytes(out, b.subspan(static_cast<size_t>(c.offset), static_cast<size_t>(8 + c.size)));
    if (c.size % 2) out.push_back(0);
    const bool key = is_key_chunk(b, c, l.streams);
    keys.push_back(key);
    const bool video = c.stream < l.streams.size() && std::memcmp(l.streams[c.stream].type.data(), "vids", 4) == 0;
    if (key && video) ++key_frames;
    if (c.stream < stats.size()) {
      ++stats[c.stream].count;
      stats[c.stream].bytes += c.size;
    }
  };
  VL_TRY_STATUS(for_each_avi_chunk(b, cancel, AviChunkVisitor{write_chunk, {}}));
  store_le32(out, movie_list + 4, static_cast<uint32_t>(out.size() - movie_list - 8));
  put_text(out, "idx1");
  put_le32(out, static_cast<uint32_t>(16 * keys.size()));
  // The chunks again, in the same order: each one's place in the copy follows from the sizes
  // of those before it.
  uint64_t at = movi_code + 4;
  size_t n = 0;
  VL_TRY_STATUS(for_each_avi_chunk(b, cancel, AviChunkVisitor{[&](const AviMediaChunk& c) {
                                                                put_bytes(out, b.subspan(static_cast<size_t>(c.offset), 4));
                                                                put_le32(out, keys[n++] ? 0x10 : 0);
                                                                put_le32(out, static_cast<uint32_t>(at - movi_code));
                                                                put_le32(out, static_cast<uint32_t>(c.size));
                                                                at += 8 + c.size + (c.size % 2);
                                                              },
                                                              {}}));
  store_le32(out, 4, static_cast<uint32_t>(out.size() - 8));

  std::vector<std::string> actions;
  // Header corrections, in the copied header list; a field is written only when it lies inside
  // its own chunk.
  auto out_pos = [&](uint64_t p) { return 12 + (p - header_offset); };
  if (l.main_header) {
    const uint64_t avih = *l.main_header;
    const uint64_t avih_size = avih + 8 <= b.size() ? le32(b, static_cast<size_t>(avih + 4)) : 0;
    const uint64_t data = out_pos(avih) + 8;
    if (avih_size >= 16 && data + 16 <= movie_list) {
      store_le32(out, data + 12, le32(out.data() + data + 12) | 0x10);
    }
    const auto video = std::find_if(l.streams.begin(), l.streams.end(),
                                     [](const AviStream& s) { return std::memcmp(s.type.data(), "vids", 4) == 0; });
    if (video != l.streams.end() && avih_size >= 20 && data + 20 <= movie_list) {
      const uint32_t count = stats[static_cast<size_t>(video - l.streams.begin())].count;
      if (le32(out.data() + data + 16) != count) {
        store_le32(out, data + 16, count);
        actions.push_back(fmt::format("avi.frame_count_fixed:{}", count));
      }
    }
  }
  for (size_t i = 0; i < l.streams.size(); ++i) {
    const AviStream& s = l.streams[i];
    uint64_t length = stats[i].count;
    if (s.sample_size != 0 && std::memcmp(s.type.data(), "vids", 4) != 0) length = stats[i].bytes / s.sample_size;
    const uint64_t field = out_pos(s.strh_offset) + 8 + 32;
    if (field + 4 <= movie_list) store_le32(out, field, static_cast<uint32_t>(length));
  }
  if (!l.index || !l.index_consistent) {
    actions.push_back(fmt::format("avi.index_rebuilt:{}", l.media_chunks));
    actions.push_back(fmt::format("avi.keyframes:{}", key_frames));
  }
  if (l.truncated) actions.emplace_back("avi.truncated_chunk_dropped");
  if (l.garbage_in_movie > 0) actions.push_back(fmt::format("avi.garbage_removed:{}", l.garbage_in_movie));
  if (!l.riff_size_ok || l.movie_size_wrong) actions.emplace_back("avi.sizes_fixed");
  if (l.trailing_garbage > 0) actions.push_back(fmt::format("avi.trailing_garbage_removed:{}", l.trailing_garbage));
  return RepairOutput{std::move(out), std::move(actions)};
}

EngineProbe AviRepairEngine::probe(Bytes bytes, std::optional<std::string_view> name) const {
  static constexpr FileKind kKinds[] = {FileKind::Avi};
  return probe_engine(bytes, name, kKinds, "avi");
}

ValidationReport AviRepairEngine::check_structure(Bytes bytes, const CancelFlag& cancel) const {
  return validate_riff(bytes, "AVI ", {"hdrl", "movi"}, cancel);
}

}  // namespace vl::repair::media
