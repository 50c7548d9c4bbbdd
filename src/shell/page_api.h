#pragma once

#include <string>

namespace vl::shell {

// The page API (__VL_SHELL__) of the browser shell: calls over fetch, events over EventSource;
// a file name to save without a folder is placed in save_folder (the user's home).
std::string browser_page_api_script(const std::string& save_folder);

// The page API of the desktop shell: calls and dialogs through the web view's script message
// handlers kCommandHandler and kShellHandler, events delivered by the shell calling
// __VL_SHELL_EVENT__(name, payloadJsonText).
inline constexpr const char* kCommandHandler = "vl";
inline constexpr const char* kShellHandler = "vlshell";
std::string desktop_page_api_script();

}  // namespace vl::shell
