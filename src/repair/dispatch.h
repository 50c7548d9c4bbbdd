// What repairs a file the repair entry has opened: its kind's engine, into a copy written in
// pieces straight from the input or held whole, checked as it lies on disk; and document
// salvage, into files of their own, where the engine's copy is not sound or there is no
// engine.
#pragma once

#include <string>

#include "domain/error.h"
#include "formats/common.h"
#include "platform/executor.h"
#include "repair/input.h"
#include "repair/records.h"
#include "repair/services.h"

namespace vl::repair {

// Whether the engine for the file's kind writes its copy in pieces (and so takes large files).
bool streams_output(const RepairServices& services, formats::Bytes bytes, const std::string& path);

[[nodiscard]] Result<RepairOutcome> repair_input(const EntryInput& in, const std::string& path,
                                                 const std::string& destination, const RepairServices& services,
                                                 platform::Executor& executor);

}  // namespace vl::repair
