/*
 * Adapts validate_structure to the engine's StructureValidator interface, so code that holds only
 * such a pointer gets the same reports. Each call of the factory makes a new shared instance.
 */
#include "repair/validate/independent.h"

#include "repair/validate.h"

namespace vl::repair {

namespace {

class IndependentValidator final : public engine::StructureValidator {
 public:
  vl::ValidationReport validate(std::span<const uint8_t> data, FileKind kind, const CancelFlag& cancel) const override {
    ValidationReport r = validate_structure(data, kind, cancel);
    return vl::ValidationReport{std::move(r.method), std::move(r.issues), r.status};
  }
};

}  // namespace

engine::StructureValidatorPtr run_independent_validator() { return std::make_shared<IndependentValidator>(); }

}  // namespace vl::repair
