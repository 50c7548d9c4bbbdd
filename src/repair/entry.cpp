/*
 * Runs each entry point as a thin frame around the input helpers and the routine that does the
 * work. Inspection and both kinds of repair first take a repair slot and hold it until they
 * return; identification takes none. The input is then opened by with_repair_input, which may call
 * the body a second time on bytes read whole, so a body must be able to start again from the
 * beginning.
 */
#include "repair/entry.h"

#include "repair/dispatch.h"
#include "repair/input.h"
#include "repair/inspection.h"
#include "repair/reference_rebuild.h"
#include "repair/work_slots.h"

namespace vl::repair {

using formats::Bytes;

Result<RepairOutcome> repair_file_core(const std::string& path, const std::string& destination, const RepairCall& call,
                                       const RepairServices& services) {
  // Taken before the input is opened, so a call still waiting for its slot holds no mapping. The
  // slot needs a name to live until the function returns.
  VL_TRY(const auto slot, acquire_repair_slot(call.cancel));
  // The first lambda is asked only for a mapped input above kMaxRepairInputBytes; smaller ones go
  // straight to the second.
  return with_repair_input<RepairOutcome>(
      path, call.cancel, [&](Bytes bytes) { return streams_output(services, bytes, path); },
      [&](const EntryInput& in) { return repair_input(in, path, destination, services, call.executor); });
}

Result<InspectReport> inspect_file_core(const std::string& path, const CancelFlag& cancel,
                                        const RepairServices& services) {
  VL_TRY(const auto slot, acquire_repair_slot(cancel));
  return with_repair_input<InspectReport>(
      path, cancel, [&](Bytes bytes) { return streams_output(services, bytes, path); },
      [&](const EntryInput& in) { return inspect_input(in, path, services); });
}

// Identification takes no place among the repairs: it holds nothing of the input beyond what
// detection reads.
Result<IdentifyReport> identify_file_core(const std::string& path, const RepairServices& services) {
  return with_repair_input<IdentifyReport>(
      path, CancelFlag{}, [](Bytes) { return true; },
      [&](const EntryInput& in) { return identify_input(in, path, services); });
}

Result<RepairOutcome> reference_repair(const std::string& damaged_path, const std::string& reference_path,
                                       const std::string& destination, const RepairCall& call,
                                       const RepairServices& services) {
  VL_TRY(const auto slot, acquire_repair_slot(call.cancel));
  // The reference rebuilds write their copy in pieces: the damaged file may be as large as a
  // streamed one.
  return with_repair_input<RepairOutcome>(
      damaged_path, call.cancel, [](Bytes) { return true; },
      [&](const EntryInput& in) {
        // The reference is opened inside the damaged file's body, so both stay readable during the
        // rebuild. A fault in the reference's mapping repeats only the inner body.
        return with_reference_input<RepairOutcome>(reference_path, [&](const ReferenceInput& ref) {
          return reference_repair_from(in, ref, damaged_path, reference_path, destination, services, call.executor);
        });
      });
}

}  // namespace vl::repair
