// The one way this program runs libjpeg over damaged data: errors, and the warnings that mean
// the entropy-coded data is damaged or cut short, end the decode with a jump back to the
// caller instead of exiting the process or printing anything.
#pragma once

#include <csetjmp>
#include <cstdio>  // libjpeg's header needs FILE

#include <jpeglib.h>

namespace vl::formats {

struct JpegErrorTrap {
  jpeg_error_mgr mgr{};  // first: libjpeg hands back a pointer to it
  std::jmp_buf jump{};
  char message[JMSG_LENGTH_MAX]{};  // the decoder's own text of what stopped it
  // Set by the caller: damage warnings let the decode go on (the decoder fills what it could
  // not read) and only mark where the first one came: damage_row is the output row the
  // decoder had reached then, in rows of the decoded size.
  bool tolerate_damage = false;
  bool damaged = false;
  unsigned damage_row = 0;
};

// Routes the decoder's errors and damage warnings (unless tolerated) to longjmp(trap.jump, 1),
// with the decoder's text in trap.message; other warnings (stray bytes before a marker, unusual header versions)
// are common in good files and ignored. The caller sets the jump point with setjmp(trap.jump)
// before its first libjpeg call, and keeps what the error path reads behind a pointer.
void install_jpeg_error_trap(jpeg_decompress_struct& cinfo, JpegErrorTrap& trap);

}  // namespace vl::formats
