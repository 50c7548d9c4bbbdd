// Selection files as a user may hand them back (edited, cut, from another program): the
// reader accepts or refuses with its one code, and what it accepts is written and read back
// as the same selection.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "app/selections.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto read = vl::app::read_selection_file(text);
  if (!read) return 0;
  auto again = vl::app::read_selection_file(vl::app::write_selection_file(*read));
  if (!again || !(*again == *read)) std::abort();
  return 0;
}
