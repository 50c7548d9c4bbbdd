// The drivers name volume kinds with the domain's FilesystemKind.
#pragma once

#include "domain/filesystem_kind.h"

namespace vl::fs {

using vl::FilesystemKind;
using vl::describe_filesystem_kind;

}  // namespace vl::fs
