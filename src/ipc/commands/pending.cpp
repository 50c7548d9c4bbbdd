// Commands the page knows whose bodies are not built yet: each answers NOT_SUPPORTED
// "not available". A command's own registration replaces its line here; remove the line with it.

#include "ipc/commands/registry.h"

namespace vl::ipc {

namespace {

constexpr CommandKind A = CommandKind::Async;

const CommandRegistration kPending[] = {
    CommandRegistration{pending_command("recycle_bin", A, "VolumeReq")},
    CommandRegistration{pending_command("restore_recycle_items", A, "RecycleRestoreRequest")},
    CommandRegistration{pending_command("find_unsaved_files", A, "FindUnsavedRequest")},
    CommandRegistration{pending_command("preview_unsaved", A, "IdReq")},
    CommandRegistration{pending_command("check_unsaved_destination", A, "UnsavedDestReq")},
    CommandRegistration{pending_command("restore_unsaved_items", A, "UnsavedRestoreRequest")},
    CommandRegistration{pending_command("thumbcache_list", A, "ThumbcacheRequest")},
    CommandRegistration{pending_command("thumbcache_preview", A, "IdReq")},
    CommandRegistration{pending_command("thumbcache_export", A, "ThumbExportRequest")},
};

}  // namespace

}  // namespace vl::ipc
