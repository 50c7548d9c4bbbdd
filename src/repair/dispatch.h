// What answers a file the repair entry has opened: its kind's engine, which repairs it into a
// copy (written in pieces straight from the input, or held whole) and inspects it; document
// salvage where the engine's copy is not sound or there is no engine; the structure check
// where nothing else applies; and identification by signature and content model.
#pragma once

#include <string>

#include "domain/error.h"
#include "formats/common.h"
#include "platform/executor.h"
#include "repair/entry.h"
#include "repair/input.h"
#include "repair/records.h"
#include "repair/services.h"

namespace vl::repair {

// Whether the engine for the file's kind writes its copy in pieces (and so takes large files).
bool streams_output(const RepairServices& services, formats::Bytes bytes, const std::string& path);

[[nodiscard]] Result<RepairOutcome> repair_input(const EntryInput& in, const std::string& path,
                                                 const std::string& destination, const RepairServices& services,
                                                 platform::Executor& executor);
[[nodiscard]] Result<InspectReport> inspect_input(const EntryInput& in, const std::string& path,
                                                  const RepairServices& services);
[[nodiscard]] Result<IdentifyReport> identify_input(const EntryInput& in, const std::string& path,
                                                    const RepairServices& services);

}  // namespace vl::repair
