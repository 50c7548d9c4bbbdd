// libpng's error and warning callbacks for the thumbnail encoder and decoder: an error jumps
// back to the caller's set-up point, warnings are dropped.
#pragma once

#include <png.h>

namespace vl::formats::thumbs {

[[noreturn]] inline void png_fail(png_structp png, png_const_charp) { png_longjmp(png, 1); }
inline void png_quiet(png_structp, png_const_charp) {}

}  // namespace vl::formats::thumbs
