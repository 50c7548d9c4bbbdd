/*
 * Turns libjpeg's error callbacks into a jump back to the caller or, for tolerated damage, a note
 * of where it began. The handlers reach the trap through cinfo->err, so it must outlive the
 * decoder's use of it.
 */
#include "formats/jpeg/jpeg_error_trap.h"

#include <jerror.h>

namespace vl::formats {

namespace {

JpegErrorTrap& trap_of(j_common_ptr cinfo) { return *reinterpret_cast<JpegErrorTrap*>(cinfo->err); }

[[noreturn]] void jump_out(j_common_ptr cinfo) {
  JpegErrorTrap& trap = trap_of(cinfo);
  (*cinfo->err->format_message)(cinfo, trap.message);
  // The text is formatted first, while the error's parameters are still in place.
  std::longjmp(trap.jump, 1);
}

bool is_damage_warning(int code) {
  return code == JWRN_JPEG_EOF || code == JWRN_HIT_MARKER || code == JWRN_MUST_RESYNC || code == JWRN_HUFF_BAD_CODE ||
         code == JWRN_NOT_SEQUENTIAL || code == JWRN_BOGUS_PROGRESSION;
}

void on_message(j_common_ptr cinfo, int level) {
  // Negative levels are warnings; the rest are trace messages.
  if (level >= 0 || !is_damage_warning(cinfo->err->msg_code)) return;
  JpegErrorTrap& trap = trap_of(cinfo);
  if (!trap.tolerate_damage || !cinfo->is_decompressor) jump_out(cinfo);
  if (!trap.damaged) {
    trap.damaged = true;
    trap.damage_row = reinterpret_cast<j_decompress_ptr>(cinfo)->output_scanline;
    (*cinfo->err->format_message)(cinfo, trap.message);
  }
}

void print_nothing(j_common_ptr) {}

}  // namespace

// Leaves tolerate_damage as the caller set it.
void install_jpeg_error_trap(jpeg_decompress_struct& cinfo, JpegErrorTrap& trap) {
  cinfo.err = jpeg_std_error(&trap.mgr);
  trap.mgr.error_exit = jump_out;
  trap.mgr.emit_message = on_message;
  trap.mgr.output_message = print_nothing;
  trap.message[0] = '\0';
  trap.damaged = false;
  trap.damage_row = 0;
}

}  // namespace vl::formats
