#include "repair/jpeg/rebuild.h"

#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include <jerror.h>
#include <jpeglib.h>

#include "domain/byte_match.h"
#include "domain/bytes.h"
#include "formats/jpeg/jpeg.h"
#include "formats/jpeg/jpeg_scan.h"
#include "repair/jpeg/scan_rebuild.h"

namespace vl::repair {

using formats::Bytes;
using formats::ScanWalk;
using formats::find_scan_damage;
using formats::ScanDamage;
using formats::is_jpeg_frame_marker;
using formats::kMaxDecodedPixels;
using formats::kMaxHeaderSegments;

namespace {

// How far past a broken spot the header walk looks for the next marker.
constexpr uint64_t kResyncWindow = 1'048'576;
// The most segments one chain check follows before it gives up, and the most the checks of one
// header follow together: a hostile header costs bounded work.
constexpr int kMaxChainSegments = 256;
constexpr uint64_t kChainBudget = 4'000'000;

bool is_header_marker(uint8_t c) {
  return (c >= 0xC0 && c <= 0xCF && c != 0xC8) || (c >= 0xDA && c <= 0xDF) || (c >= 0xE0 && c <= 0xEF) || c == 0xFE;
}

struct Segment {
  uint64_t start = 0;
  uint64_t end = 0;
  uint8_t marker = 0;
};

std::optional<Segment> segment_at(Bytes b, uint64_t q) {
  const uint64_t n = b.size();
  if (q >= n || n - q < 4 || b[q] != 0xFF || !is_header_marker(b[q + 1])) return std::nullopt;
  const uint64_t length = be16(b, q + 2);
  if (length < 2 || n - (q + 2) < length) return std::nullopt;
  if (is_jpeg_frame_marker(b[q + 1]) && length < 8) return std::nullopt;
  return Segment{q, q + 2 + length, b[q + 1]};
}

// From q, segments end to end up to an SOS, with a frame header and a quantisation table among
// them or before them: the offset of that SOS.
std::optional<uint64_t> chain_to_sos(Bytes b, uint64_t q, bool have_frame, bool have_tables, uint64_t& budget) {
  for (int steps = 0; steps < kMaxChainSegments; ++steps) {
    if (budget == 0) return std::nullopt;
    --budget;
    while (q + 1 < b.size() && b[q] == 0xFF && b[q + 1] == 0xFF) ++q;
    const auto s = segment_at(b, q);
    if (!s) return std::nullopt;
    have_frame = have_frame || is_jpeg_frame_marker(s->marker);
    have_tables = have_tables || s->marker == 0xDB;
    if (s->marker == 0xDA) return have_frame && have_tables ? std::optional<uint64_t>(q) : std::nullopt;
    q = s->end;
  }
  return std::nullopt;
}

// libjpeg's errors end the decode with a jump; its warnings are counted.
struct Trap {
  jpeg_error_mgr mgr{};
  std::jmp_buf jump{};
  uint64_t warnings = 0;
};

[[noreturn]] void jump_out(j_common_ptr cinfo) { std::longjmp(reinterpret_cast<Trap*>(cinfo->err)->jump, 1); }

void count_warning(j_common_ptr cinfo, int level) {
  if (level < 0) ++reinterpret_cast<Trap*>(cinfo->err)->warnings;
}

void print_nothing(j_common_ptr) {}

void install(jpeg_error_mgr& mgr) {
  jpeg_std_error(&mgr);
  mgr.error_exit = jump_out;
  mgr.emit_message = count_warning;
  mgr.output_message = print_nothing;
}

// The encoder's output, written into memory we own. libjpeg's own memory destination frees a
// buffer when it grows it but names the new one only at the end, so after an error jump the
// caller holds a pointer it must not free and cannot reach the one it should.
struct OutputBytes {
  jpeg_destination_mgr mgr{};
  std::vector<uint8_t> bytes;
};

constexpr size_t kOutputStep = 64 * 1024;

OutputBytes& output_of(j_compress_ptr cinfo) { return *static_cast<OutputBytes*>(cinfo->client_data); }

void start_output(j_compress_ptr cinfo) {
  OutputBytes& o = output_of(cinfo);
  o.bytes.assign(kOutputStep, 0);
  o.mgr.next_output_byte = o.bytes.data();
  o.mgr.free_in_buffer = o.bytes.size();
}

boolean grow_output(j_compress_ptr cinfo) {
  OutputBytes& o = output_of(cinfo);
  const size_t used = o.bytes.size();
  try {
    o.bytes.resize(used * 2);
  } catch (const std::bad_alloc&) {
    cinfo->err->msg_code = JERR_OUT_OF_MEMORY;
    (*cinfo->err->error_exit)(reinterpret_cast<j_common_ptr>(cinfo));
  }
  o.mgr.next_output_byte = o.bytes.data() + used;
  o.mgr.free_in_buffer = o.bytes.size() - used;
  return TRUE;
}

void end_output(j_compress_ptr cinfo) {
  OutputBytes& o = output_of(cinfo);
  o.bytes.resize(o.bytes.size() - o.mgr.free_in_buffer);
}

// Everything libjpeg holds for one transcode, kept behind a pointer so the error path after a
// jump reads nothing that lived in a register.
struct Transcode {
  Trap in_trap;
  Trap out_trap;
  jpeg_decompress_struct in{};
  jpeg_compress_struct out{};
  bool in_made = false;
  bool out_made = false;
  OutputBytes output;
  RebuiltScan result;
  bool unreadable = false;  // the decoder gave up on the stream

  ~Transcode() {
    if (out_made) jpeg_destroy_compress(&out);
    if (in_made) jpeg_destroy_decompress(&in);
  }
};

// Sets the blocks of MCUs [from, to) of every component to zero: mid grey once decoded.
void grey_out(Transcode& t, jvirt_barray_ptr* arrays, const ScanWalk& geometry, uint64_t from, uint64_t to) {
  const uint64_t per_row = std::max<uint64_t>(1, geometry.mcus_per_row);
  for (int ci = 0; ci < t.in.num_components; ++ci) {
    const jpeg_component_info& comp = t.in.comp_info[ci];
    const uint64_t bw = comp.width_in_blocks;
    const uint64_t bh = comp.height_in_blocks;
    const uint64_t mh = t.in.num_components == 1 ? 1 : static_cast<uint64_t>(comp.h_samp_factor);
    const uint64_t mv = t.in.num_components == 1 ? 1 : static_cast<uint64_t>(comp.v_samp_factor);
    for (uint64_t row = from / per_row; row * per_row < to; ++row) {
      const uint64_t first = std::max(from, row * per_row) - row * per_row;
      const uint64_t last = std::min(to, (row + 1) * per_row) - row * per_row;
      for (uint64_t j = 0; j < mv; ++j) {
        const uint64_t by = row * mv + j;
        if (by >= bh) break;
        JBLOCKARRAY rows = (*t.in.mem->access_virt_barray)(reinterpret_cast<j_common_ptr>(&t.in), arrays[ci],
                                                           static_cast<JDIMENSION>(by), 1, TRUE);
        for (uint64_t x = first * mh; x < last * mh && x < bw; ++x) std::memset(rows[0][x], 0, sizeof(JBLOCK));
      }
    }
  }
}

// The rebuild's counts of what the damage cost.
void count_damage(const ScanDamage& damage, RebuiltScan& result) {
  if (damage.unlocated && damage.bad.empty()) {
    result.damage_unlocated = true;
    return;
  }
  const ScanWalk& g = damage.geometry;
  result.mcu_rows = g.mcu_rows;
  result.mcus = g.mcus_total;
  std::vector<bool> row_hit(static_cast<size_t>(g.mcu_rows), false);
  const uint64_t per_row = std::max<uint64_t>(1, g.mcus_per_row);
  for (const auto& [from, to] : damage.bad) {
    result.mcus_grey += to - from;
    for (uint64_t r = from / per_row; r * per_row < to && r < g.mcu_rows; ++r) row_hit[static_cast<size_t>(r)] = true;
  }
  for (const bool hit : row_hit) result.mcu_rows_kept += hit ? 0 : 1;
}

}  // namespace

std::optional<DecodeFault> jpeg_decode_fault(Bytes stream) {
  struct Check {
    Trap trap;
    jpeg_decompress_struct in{};
    bool made = false;
    ~Check() {
      if (made) jpeg_destroy_decompress(&in);
    }
  };
  const auto check = std::make_unique<Check>();
  Check* const c = check.get();
  install(c->trap.mgr);
  c->in.err = &c->trap.mgr;
  if (setjmp(c->trap.jump) != 0) {
    DecodeFault fault;
    char text[JMSG_LENGTH_MAX] = {};
    (*c->trap.mgr.format_message)(reinterpret_cast<j_common_ptr>(&c->in), text);
    fault.text = text;
    fault.offset = stream.size();
    if (c->in.src != nullptr) fault.offset -= std::min<uint64_t>(stream.size(), c->in.src->bytes_in_buffer);
    return fault;
  }
  jpeg_create_decompress(&c->in);
  c->made = true;
  jpeg_mem_src(&c->in, stream.data(), static_cast<unsigned long>(stream.size()));
  (void)jpeg_read_header(&c->in, TRUE);
  if (uint64_t{c->in.image_width} * c->in.image_height > kMaxDecodedPixels) return std::nullopt;
  // The coefficients are read to the end of the stream, every marker on the way included.
  (void)jpeg_read_coefficients(&c->in);
  jpeg_abort_decompress(&c->in);
  return std::nullopt;
}

std::optional<ResyncedHeader> resynchronise_jpeg_header(Bytes b, uint64_t start) {
  const uint64_t n = b.size();
  if (start >= n || n - start < 2 || b[start] != 0xFF || b[start + 1] != 0xD8) return std::nullopt;
  ResyncedHeader out;
  out.stream = {0xFF, 0xD8};
  bool have_frame = false;
  bool have_tables = false;
  uint64_t budget = kChainBudget;
  uint64_t p = start + 2;
  for (size_t segments = 0; segments < kMaxHeaderSegments; ++segments) {
    while (p + 1 < n && b[p] == 0xFF && b[p + 1] == 0xFF) ++p;
    if (p + 1 < n && b[p] == 0xFF && (b[p + 1] == 0x01 || (b[p + 1] >= 0xD0 && b[p + 1] <= 0xD7))) {
      p += 2;
      continue;
    }
    const auto seg = segment_at(b, p);
    if (seg && chain_to_sos(b, p, have_frame, have_tables, budget)) {
      out.stream.insert(out.stream.end(), b.begin() + static_cast<std::ptrdiff_t>(seg->start),
                        b.begin() + static_cast<std::ptrdiff_t>(seg->end));
      have_frame = have_frame || is_jpeg_frame_marker(seg->marker);
      have_tables = have_tables || seg->marker == 0xDB;
      if (seg->marker == 0xDA) {
        if (out.dropped_bytes == 0) {
          out.stream.clear();  // the input as it stands
        } else {
          out.stream.insert(out.stream.end(), b.begin() + static_cast<std::ptrdiff_t>(seg->end), b.end());
        }
        return out;
      }
      p = seg->end;
      continue;
    }
    if (seg) {
      // A segment whose length runs past the next marker: cut short, the header goes on inside it.
      std::optional<uint64_t> inner;
      for (uint64_t q = p + 4; q + 1 < seg->end; ++q) {
        if (b[q] != 0xFF) continue;
        const auto sos = chain_to_sos(b, q, have_frame, have_tables, budget);
        if (sos && *sos >= seg->end) {
          inner = q;
          break;
        }
      }
      if (inner) {
        out.dropped_bytes += *inner - p;
        ++out.resyncs;
        p = *inner;
        continue;
      }
      // The segment is whole; what follows it is not.
      out.stream.insert(out.stream.end(), b.begin() + static_cast<std::ptrdiff_t>(seg->start),
                        b.begin() + static_cast<std::ptrdiff_t>(seg->end));
      have_frame = have_frame || is_jpeg_frame_marker(seg->marker);
      have_tables = have_tables || seg->marker == 0xDB;
      p = seg->end;
      continue;
    }
    // Junk: the next marker from which a whole header follows.
    std::optional<uint64_t> next;
    const uint64_t limit = std::min(n, sat_add(p, kResyncWindow));
    for (uint64_t q = p + 1; q + 1 < limit; ++q) {
      if (b[q] == 0xFF && chain_to_sos(b, q, have_frame, have_tables, budget)) {
        next = q;
        break;
      }
    }
    if (!next || budget == 0) return std::nullopt;
    out.dropped_bytes += *next - p;
    ++out.resyncs;
    p = *next;
  }
  return std::nullopt;
}

namespace {

Result<std::optional<RebuiltScan>> rebuild_scan(Transcode& transcode, Bytes stream, std::vector<uint8_t>* owned,
                                                const CancelFlag& cancel,
                                                std::optional<Result<std::optional<ScanDamage>>> walked, bool rewrite) {
  constexpr std::optional<RebuiltScan> kNone;
  if (!walked) walked = find_scan_damage(stream, cancel);
  VL_TRY(auto damage, std::move(*walked));

  Transcode* const tp = &transcode;
  install(tp->in_trap.mgr);
  install(tp->out_trap.mgr);
  tp->in.err = &tp->in_trap.mgr;
  tp->out.err = &tp->out_trap.mgr;
  // The decoder gave up on the stream: it cannot be read at all.
  if (setjmp(tp->in_trap.jump) != 0) {
    tp->unreadable = true;
    return kNone;
  }
  if (setjmp(tp->out_trap.jump) != 0) return kNone;
  jpeg_create_decompress(&tp->in);
  tp->in_made = true;
  jpeg_mem_src(&tp->in, stream.data(), static_cast<unsigned long>(stream.size()));
  for (int m = 0; m < 16; ++m) jpeg_save_markers(&tp->in, JPEG_APP0 + m, 0xFFFF);
  jpeg_save_markers(&tp->in, JPEG_COM, 0xFFFF);
  if (jpeg_read_header(&tp->in, TRUE) != JPEG_HEADER_OK) {
    tp->unreadable = true;
    return kNone;
  }
  if (uint64_t{tp->in.image_width} * tp->in.image_height > kMaxDecodedPixels) return kNone;
  const bool located = damage && (!damage->bad.empty() || damage->unlocated);
  RebuiltScan& result = tp->result;
  if (damage) count_damage(*damage, result);
  if (located) {
    // With restart markers each interval stands on its own: the sound ones are kept as they
    // stand and the others written in grey, and nothing else of the scan data goes into the copy.
    auto spliced = damage->kept_intervals.empty() ? std::nullopt : splice_restart_intervals(stream, *damage);
    if (spliced) {
      result.data = std::move(*spliced);
      return std::optional<RebuiltScan>{std::move(tp->result)};
    }
    // The damage lost everything after one point of the scan: the data before it is kept as it
    // stands, coded with the file's own tables, and only the grey MCUs after it are written.
    // Decoded, that is the transcode below: the same coefficients, the same grey.
    if (auto tail = grey_tail_after_sound_prefix(stream, *damage)) {
      const auto end = static_cast<size_t>(damage->sound_prefix->end);
      if (owned != nullptr) {
        result.data = std::move(*owned);
        result.data.resize(end);
      } else {
        result.data.assign(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(end));
      }
      result.data.insert(result.data.end(), tail->begin(), tail->end());
      return std::optional<RebuiltScan>{std::move(tp->result)};
    }
  }
  const uint64_t header_warnings = tp->in_trap.warnings;
  jvirt_barray_ptr* arrays = jpeg_read_coefficients(&tp->in);
  if (arrays == nullptr) {
    tp->unreadable = true;
    return kNone;
  }
  const bool damaged = tp->in_trap.warnings > header_warnings || located || rewrite;
  if (!damaged) return kNone;
  VL_TRY_STATUS(check_cancelled(cancel));

  if (located && !damage->bad.empty()) {
    for (const auto& [from, to] : damage->bad) grey_out(*tp, arrays, damage->geometry, from, to);
  }

  jpeg_create_compress(&tp->out);
  tp->out_made = true;
  tp->out.client_data = &tp->output;
  tp->output.mgr.init_destination = start_output;
  tp->output.mgr.empty_output_buffer = grow_output;
  tp->output.mgr.term_destination = end_output;
  tp->out.dest = &tp->output.mgr;
  jpeg_copy_critical_parameters(&tp->in, &tp->out);
  tp->out.optimize_coding = TRUE;
  tp->out.restart_interval = tp->in.restart_interval;
  if (tp->in.progressive_mode) jpeg_simple_progression(&tp->out);
  jpeg_write_coefficients(&tp->out, arrays);
  for (jpeg_saved_marker_ptr m = tp->in.marker_list; m != nullptr; m = m->next) {
    const bool jfif = m->marker == JPEG_APP0 && m->data_length >= 5 && std::memcmp(m->data, "JFIF", 5) == 0;
    const bool adobe = m->marker == JPEG_APP0 + 14 && m->data_length >= 5 && std::memcmp(m->data, "Adobe", 5) == 0;
    if ((jfif && tp->out.write_JFIF_header) || (adobe && tp->out.write_Adobe_marker)) continue;
    jpeg_write_marker(&tp->out, static_cast<int>(m->marker), m->data, m->data_length);
  }
  jpeg_finish_compress(&tp->out);
  jpeg_abort_decompress(&tp->in);
  result.data = std::move(tp->output.bytes);
  return std::optional<RebuiltScan>{std::move(tp->result)};
}

Result<std::optional<RebuiltScan>> rebuild_scan(Bytes stream, std::vector<uint8_t>* owned, const CancelFlag& cancel,
                                                std::optional<Result<std::optional<ScanDamage>>> walked,
                                                bool* unreadable, bool rewrite) {
  const auto transcode = std::make_unique<Transcode>();
  auto rebuilt = rebuild_scan(*transcode, stream, owned, cancel, std::move(walked), rewrite);
  if (unreadable != nullptr) *unreadable = transcode->unreadable;
  return rebuilt;
}

}  // namespace

Result<std::optional<RebuiltScan>> rebuild_damaged_jpeg_scan(Bytes stream, const CancelFlag& cancel) {
  return rebuild_scan(stream, nullptr, cancel, std::nullopt, nullptr, false);
}

Result<std::optional<RebuiltScan>> rebuild_damaged_jpeg_scan(std::vector<uint8_t>& stream, const CancelFlag& cancel,
                                                             std::optional<Result<std::optional<ScanDamage>>> walked,
                                                             bool* unreadable, bool rewrite) {
  return rebuild_scan(stream, &stream, cancel, std::move(walked), unreadable, rewrite);
}

}  // namespace vl::repair
