// Whether relaunch_as_admin may restart this program through the system's elevation prompt:
// only the desktop window can, since a browser page cannot follow a server to a new address.
#pragma once

namespace vl::ipc {

void enable_desktop_relaunch();

}  // namespace vl::ipc
