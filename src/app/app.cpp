#include "app/app.h"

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
  info.version = std::string(kAppVersion);
  info.platform = std::string(kPlatformText);
  for (const auto& engine : app.engines->native_engines)
    if (engine) info.engines.push_back(engine->describe());
  for (const auto& engine : app.engines->adapter_engines)
    if (engine) info.engines.push_back(engine->describe());
  info.engines.push_back(engine::describe_engine_registry(*app.engines));
  return info;
}

}  // namespace vl::app
