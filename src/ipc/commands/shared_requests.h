/*
 * Pairs plain request structs with compile-time records that map the sent field names to their
 * members. A handler takes the struct and its registration names the matching record, so the two
 * have to change together. Being inline constexpr, each record is one object across the sources
 * that include it.
 */
#pragma once

// The request records several commands share.

#include <cstdint>
#include <optional>
#include <string>

#include "ipc/commands/registry.h"

namespace vl::ipc {

struct PathReq {
  std::string path;
};
inline constexpr auto kPathRecord = request<PathReq>("PathReq", field<&PathReq::path>("path"));

struct JobReq {
  std::string jobId;
};
inline constexpr auto kJobRecord = request<JobReq>("JobReq", field<&JobReq::jobId>("jobId"));

struct IdReq {
  std::string id;
};
inline constexpr auto kIdRecord = request<IdReq>("IdReq", field<&IdReq::id>("id"));

struct PathJobReq {
  std::string jobId;
  std::string path;
};
inline constexpr auto kPathJobRecord =
    request<PathJobReq>("PathJobReq", field<&PathJobReq::jobId>("jobId"), field<&PathJobReq::path>("path"));

struct CandReq {
  std::string jobId;
  std::string candidateId;
  uint64_t offset = 0;
  // No value means that the sender set no length, which differs from a length of 0.
  std::optional<uint64_t> length;
};
inline constexpr auto kCandRecord =
    request<CandReq>("CandReq", field<&CandReq::jobId>("jobId"), field<&CandReq::candidateId>("candidateId"),
                     field<&CandReq::offset>("offset", Presence::Defaulted),
                     field<&CandReq::length>("length", Presence::Optional));

}  // namespace vl::ipc
