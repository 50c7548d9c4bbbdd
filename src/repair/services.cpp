/*
 * Adapts the on-device classifier to the repair layer's content port and answers which engine, if
 * any, a service set offers for a kind.
 */
#include "repair/services.h"

namespace vl::repair {

// Changes a copy, so the shared default set keeps its own model pointer.
RepairServices repair_services_with(ContentModelPort& model) {
  RepairServices services = default_repair_services();
  services.content_model = &model;
  return services;
}

std::optional<ContentPrediction> ClassifierContentPort::identify(formats::Bytes bytes) {
  return engine::classifier::identify_content(model_, bytes);
}

// When the classifier proposes no kind to adopt, Unknown stands for that.
ContentVerdict ClassifierContentPort::verdict(FileKind expected, const ContentPrediction& prediction) {
  auto v = engine::classifier::content_mismatch_verdict(expected, prediction);
  return ContentVerdict{std::move(v.ai_type), v.adopt_kind.value_or(FileKind::Unknown), std::move(v.mismatch)};
}

// An engine registered under a kind without a slot is still not returned. The map keeps ownership,
// so the pointer must not outlive its entry.
const RepairEngine* engine_for_kind(const RepairServices& services, FileKind kind) {
  if (!kind_has_engine_slot(kind)) return nullptr;
  const auto it = services.engines.find(kind);
  return it == services.engines.end() ? nullptr : it->second.get();
}

bool is_salvage_kind(FileKind k) {
  return k == FileKind::Docx || k == FileKind::Xlsx || k == FileKind::Doc || k == FileKind::Xls;
}

DomainError no_engine_error() { return DomainError(ErrorKind::NotSupported, "no repair engine for this file type"); }

}  // namespace vl::repair
