/*
 * Takes the request type of each of the five shared records at compile time, which constinit
 * enforces.
 */
#include "ipc/commands/shared_requests.h"

namespace vl::ipc {

constinit const RequestType kPathReq = kPathRecord.type();
constinit const RequestType kJobReq = kJobRecord.type();
constinit const RequestType kIdReq = kIdRecord.type();
constinit const RequestType kPathJobReq = kPathJobRecord.type();
constinit const RequestType kCandReq = kCandRecord.type();

}  // namespace vl::ipc
