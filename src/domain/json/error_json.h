// JSON form of a DomainError ({"code", "detail"[, "context"]}) and of a job's engine failures.
#pragma once

#include <nlohmann/json.hpp>
#include <vector>

#include "domain/error.h"
#include "domain/json/writer.h"

namespace vl::json {

// {"code": "SOURCE_READ_ERROR", "detail": message}, and "context": [{"operation", "path"}, ...]
// when the error says where it happened.
void write_domain_error(Writer& w, const DomainError& error);
nlohmann::json domain_error_value(const DomainError& error);
// "engine_failures": [[engine id, error], ...] as a member of the record being written.
void write_engine_failure(Writer& w, const std::vector<EngineFailure>& failures);

}  // namespace vl::json
