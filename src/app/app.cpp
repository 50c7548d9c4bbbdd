#include "app/app.h"
#include "domain/version.h"

#include "domain/json/report_json.h"

namespace vl::app {

App::App(engine::EngineRegistryPtr engine_set, std::optional<std::string> dir, std::shared_ptr<JobEventSink> sink,
         AppEnvironment environment)
    : data_dir(std::move(dir)),
      engines(std::move(engine_set)),
      events(sink ? std::move(sink) : std::make_shared<NullEventSink>()),
      host(environment.host ? *environment.host : platform::system_storage()),
      clock(environment.clock ? std::move(environment.clock)
                              : MonotonicClock([] { return std::chrono::steady_clock::now(); })),
      settings(data_dir ? read_settings_file(*data_dir) : default_settings()) {}

AppPtr new_app(engine::EngineRegistryPtr engines, std::optional<std::string> data_dir,
               std::shared_ptr<JobEventSink> events, AppEnvironment environment) {
  if (!engines) engines = std::make_shared<const engine::EngineRegistry>();
  return std::make_shared<App>(std::move(engines), std::move(data_dir), std::move(events), std::move(environment));
}

AppInfo app_info_core(const App& app) {
  AppInfo info;
  info.version = std::string(vl::kVersion);
  info.platform = std::string(kPlatformText);
  for (const auto& engine : app.engines->native_engines)
    if (engine) info.engines.push_back(engine->describe());
  for (const auto& engine : app.engines->adapter_engines)
    if (engine) info.engines.push_back(engine->describe());
  info.engines.push_back(engine::describe_engine_registry(*app.engines));
  return info;
}

void write_app_info(json::Writer& w, const AppInfo& info) {
  w.begin_object();
  w.member("version", std::string_view(info.version));
  w.member("platform", std::string_view(info.platform));
  w.key("engines");
  w.begin_array();
  for (const auto& engine : info.engines) json::write_engine_descriptor(w, engine);
  w.end_array();
  w.member("is_elevated", info.is_elevated);
  w.key("build");
  w.begin_object();
  w.key("signed");
  if (info.build.signed_build)
    w.boolean(*info.build.signed_build);
  else
    w.null();
  w.member("commit", std::string_view(info.build.commit));
  w.end_object();
  w.end_object();
}

}  // namespace vl::app
