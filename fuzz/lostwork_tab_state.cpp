// Notepad tab-state files and VS Code backups, and the name stem made from a tab's text.
#include <cstdint>
#include <span>

#include "lostwork/tabstate.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> bytes(data, size);
  if (auto tab = vl::lostwork::read_notepad_tab(bytes)) (void)vl::lostwork::tab_name_stem(tab->text);
  (void)vl::lostwork::read_vscode_backup_header(bytes);
  return 0;
}
