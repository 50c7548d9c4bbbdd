// H.264 and H.265 parameter sets and NAL units: just enough of the syntax to recognise video
// samples in raw media bytes (NAL headers, the first slice-header fields, the parameter-set
// fields they need), and the stream parser that carries the parameter sets between samples.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "formats/common.h"

namespace vl::formats::media {

// Most significant bit first; a read past the end fails and leaves the position unchanged.
class BitReader {
 public:
  explicit BitReader(Bytes bytes) : bytes_(bytes) {}
  std::optional<uint32_t> read_bit();
  std::optional<uint32_t> read_bits(uint32_t n);
  std::optional<uint32_t> read_ue();
  std::optional<int32_t> read_se();
  bool skip(uint64_t bits);
  uint64_t position() const { return pos_; }
  void seek(uint64_t bit) { pos_ = bit; }
  uint64_t bits_left() const { return bytes_.size() * 8 > pos_ ? bytes_.size() * 8 - pos_ : 0; }

 private:
  Bytes bytes_;
  uint64_t pos_ = 0;
};

// RBSP caps: slice headers, picture and sequence parameter sets, SEI.
inline constexpr size_t kSliceHeaderCap = 48;
inline constexpr size_t kPpsCap = 64;
inline constexpr size_t kSpsCap = 4096;
inline constexpr size_t kSeiCap = 65'536;

std::vector<uint8_t> unescape_rbsp(Bytes bytes, size_t cap);
bool check_sei_rbsp(Bytes bytes);

struct AvcSps {
  uint32_t log2_max_frame_num = 0;
  uint32_t poc_type = 0;
  uint32_t log2_max_poc_lsb = 0;
  bool frame_mbs_only = true;
  bool separate_colour_plane = false;
  uint8_t gaps_allowed = 2;  // 2: empty slot
  // The fields the rest of a slice header depends on.
  uint32_t chroma_format = 1;
  uint32_t bit_depth_luma = 8;
  bool delta_pic_order_always_zero = false;
};
struct AvcPps {
  uint32_t present = 0;
  uint32_t sps_id = 0;
  // The fields the rest of a slice header depends on; known = false when they could not be read.
  bool known = false;
  bool cabac = false;
  bool bottom_field_pic_order = false;
  bool slice_groups = false;
  uint32_t ref_idx_default[2] = {0, 0};
  bool weighted_pred = false;
  uint32_t weighted_bipred = 0;
  int32_t pic_init_qp = 26;
  bool deblocking_control = false;
  bool redundant_pic_cnt = false;
};
struct HevcSps {
  uint32_t log2_max_poc_lsb = 0;
  uint8_t separate_colour_plane = 2;  // 2: empty slot
  // The fields the rest of a slice header depends on; known = false when they could not be read.
  bool known = false;
  uint32_t chroma_format = 1;
  uint32_t bit_depth_luma = 8;
  bool sao = false;
  bool temporal_mvp = false;
  bool long_term_refs = false;
  uint32_t long_term_sps = 0;
  uint32_t long_term_used = 0;  // bit i: the SPS's long-term picture i is used by the current picture
  uint32_t short_term_sets = 0;
  std::array<uint8_t, 64> set_pictures{};  // the pictures of each short-term set
  std::array<uint8_t, 64> set_used{};      // those of them the current picture uses
};
struct HevcPps {
  uint32_t sps_id = 0;
  uint32_t num_extra_slice_header_bits = 0;
  uint8_t output_flag_present = 2;  // 2: empty slot
  // The fields the rest of a slice header depends on; known = false when they could not be read.
  bool known = false;
  bool cabac_init_present = false;
  uint32_t ref_idx_default[2] = {1, 1};
  int32_t init_qp = 26;
  bool slice_chroma_qp_offsets = false;
  bool weighted_pred = false;
  bool weighted_bipred = false;
  bool entry_points = false;  // tiles or wavefronts
  bool loop_filter_across_slices = false;
  bool deblocking_override = false;
  bool deblocking_disabled = false;
  bool lists_modification = false;
  bool header_extension = false;
};

struct NalStreamParser {
  bool hevc = false;
  uint32_t length_size = 4;
  uint64_t max_nal_length = 0;
  std::array<AvcSps, 32> avc_sps{};
  std::array<AvcPps, 256> avc_pps{};
  std::array<HevcSps, 16> hevc_sps{};
  std::array<HevcPps, 64> hevc_pps{};
  // The reference's parameter-set units; shared, since parsers are copied at every candidate.
  std::shared_ptr<const std::vector<std::vector<uint8_t>>> reference_sets;
  bool sets_differ = false;
  // Coded picture sizes (width, height in luma samples) of the reference's sequence parameter
  // sets, and whether the stream brought one of another size: such frames were recorded at
  // another resolution and cannot be decoded with the reference's header.
  std::shared_ptr<const std::vector<std::pair<uint32_t, uint32_t>>> reference_sizes;
  bool size_differs = false;
  // Picture-order memory.
  bool last_poc_known = false;
  int64_t last_poc = 0;
  bool prev_ref_frame_num_present = false;
  uint32_t prev_ref_frame_num = 0;
  int64_t prev_poc_msb = 0;
  int64_t prev_poc_lsb = 0;
  int64_t poc_type2 = 0;
  int64_t prev_tid0_poc = 0;
  bool irap_seen = false;
};

NalStreamParser new_nal_stream_parser(bool hevc, uint32_t length_size, uint64_t max_nal_length);

enum class NalClass : uint8_t { Slice, Opener, Inside, Invalid };

struct NalInfo {
  NalClass nal_class = NalClass::Invalid;
  bool has_poc_lsb = false;
  uint32_t poc_lsb = 0;
  uint32_t pps_id = 0;
  uint32_t frame_num = 0;
  bool first_slice = false;
  bool idr = false;
  bool field_pic = false;
  uint8_t nal_ref_idc = 0;
  uint8_t nal_type = 0;
  uint8_t temporal_id = 0;
};

NalInfo classify_nal(const NalStreamParser& parser, Bytes nal);
// Whether an H.264 slice's whole header reads with the parameter sets it names, each field in
// its range and, with CABAC, the alignment bits before the slice data all ones. Frames coded
// with other settings (entropy coder, reference counts, weighted prediction, initial QP) than
// the parameter sets in hand mostly fail it. True when the sets cannot tell (slice groups).
bool avc_slice_header_fits(const NalStreamParser& parser, Bytes nal);
// The same for the header of an H.265 picture's first slice segment: every field read with the
// parameter sets it names, in its range, up to the alignment bits before the slice data.
bool hevc_slice_header_fits(const NalStreamParser& parser, Bytes nal);
NalInfo parse_hevc_slice_header(const NalStreamParser& parser, Bytes nal);
bool add_parameter_set(NalStreamParser& parser, Bytes nal, bool from_stream);
bool try_parameter_set(const NalStreamParser& parser, Bytes nal);

}  // namespace vl::formats::media
