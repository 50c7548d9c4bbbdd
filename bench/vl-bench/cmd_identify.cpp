// `vl-bench identify FILE...`: what the content classifier says about each file, one JSON
// line per file ({"file","label","score","kind","rule","ms"}, or {"file","prediction":null}
// when it gives none), then the closing line. "ms" is the time of the identification alone.
#include <chrono>

#include "domain/json/writer.h"
#include "engine/classifier/content_model.h"
#include "engine/classifier/onnx_classifier.h"
#include "terminal/command.h"

namespace {

namespace cls = vl::engine::classifier;

int run_identify(const vl::terminal::Args& args) {
  cls::ContentModel model;
  return vl::terminal::for_each_file(
      args, "identify FILE...",
      [&](vl::json::Writer& w, const std::string&, const std::vector<uint8_t>& bytes) {
        const auto start = std::chrono::steady_clock::now();
        const auto prediction = cls::identify_content(model, bytes);
        const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        if (!prediction) {
          w.key("prediction");
          w.null();
          return;
        }
        std::vector<uint8_t> storage;
        w.key("label");
        w.string(prediction->label);
        w.key("score");
        w.number(static_cast<double>(prediction->score));
        w.key("kind");
        w.string(vl::file_kind_name(prediction->kind));
        w.key("rule");
        w.boolean(cls::classifier_rule(cls::classifier_input(bytes, storage)).has_value());
        w.key("ms");
        w.number(ms);
      });
}

vl::terminal::Registration reg{"identify", "FILE...", run_identify};

}  // namespace
