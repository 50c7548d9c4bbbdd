#include "ipc/async_commands.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "app/results/preview.h"
#include "app/results/results_json.h"
#include "app/selections.h"
#include "app/sources.h"
#include "app/targets.h"
#include "diagnostics/target.h"
#include "domain/json/writer.h"
#include "ipc/command_support.h"
#include "ipc/request.h"
#include "repair/entry.h"
#include "repair/json_forms.h"
#include "reporting/job_report.h"

namespace vl::ipc {

namespace {

struct PoolState {
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::function<void()>> queue;
  size_t threads = 0;
  size_t idle = 0;
};

void worker(PoolState& state) {
  std::unique_lock lock(state.mutex);
  for (;;) {
    ++state.idle;
    const bool woken = state.wake.wait_for(lock, std::chrono::seconds(10), [&] { return !state.queue.empty(); });
    --state.idle;
    if (!woken) {
      --state.threads;
      return;
    }
    auto task = std::move(state.queue.front());
    state.queue.pop_front();
    lock.unlock();
    task();
    lock.lock();
  }
}

std::atomic<uint64_t> g_task_number{0};

}  // namespace

BlockingPool& BlockingPool::shared() {
  static BlockingPool pool;
  return pool;
}

void BlockingPool::submit(std::function<void()> task) {
  // Never destroyed: detached workers may outlive static destruction at exit.
  static PoolState* state = new PoolState();
  std::lock_guard lock(state->mutex);
  state->queue.push_back(std::move(task));
  if (state->idle < state->queue.size() && state->threads < kMaxThreads) {
    try {
      std::thread(worker, std::ref(*state)).detach();
      ++state->threads;
    } catch (const std::system_error&) {
      // No new thread: the queued task waits for a busy one.
    }
  }
  state->wake.notify_one();
}

void run_blocking(std::function<Result<std::string>()> work, std::function<void(Result<std::string>)> done) {
  const uint64_t number = ++g_task_number;
  BlockingPool::shared().submit([number, work = std::move(work), done = std::move(done)] {
    Result<std::string> result = fail(ErrorKind::Internal, "task " + std::to_string(number) + " panicked");
    try {
      result = work();
    } catch (const std::exception& e) {
      // The message as a quoted literal, so quotes and control characters inside it stay visible.
      std::string quoted;
      json::append_string(quoted, e.what());
      result = fail(ErrorKind::Internal, fmt::format("task {} panicked with message {}", number, quoted));
    } catch (...) {
    }
    done(std::move(result));
  });
}

AsyncStarter pool_command(const RequestType* type, PoolCall call) {
  return [type, call = std::move(call)](const app::AppPtr& app, Invocation invocation) {
    RequestValues values;
    if (type != nullptr) {
      auto req = read_call(invocation, *type);
      if (!req) {
        invocation.reply(Answer{false, json::to_compact(req.error())});
        return;
      }
      values = std::move(*req);
    }
    run_blocking([app, call, values = std::move(values)] { return call(app, values); },
                 [reply = std::move(invocation.reply)](Result<std::string> result) {
                   if (result) {
                     reply(Answer{true, std::move(*result)});
                   } else {
                     reply(Answer{false, json::to_compact(map_error_code(result.error()))});
                   }
                 });
  };
}

namespace {


const FieldSpec kHexSourceFields[] = {{"path", FieldType::Text, Presence::Required},
                                      {"offset", FieldType::U64, Presence::Required},
                                      {"length", FieldType::U64, Presence::Optional}};
const RequestType kHexSourceReq{"HexSourceReq", kHexSourceFields};

const FieldSpec kSaveSelFields[] = {{"jobId", FieldType::Text, Presence::Required},
                                    {"candidateIds", FieldType::TextList, Presence::Required},
                                    {"destPath", FieldType::Text, Presence::Required}};
const RequestType kSaveSelReq{"SaveSelReq", kSaveSelFields};

const FieldSpec kRepairFields[] = {{"path", FieldType::Text, Presence::Required},
                                   {"destDir", FieldType::Text, Presence::Required}};
const RequestType kRepairReq{"RepairReq", kRepairFields};

const FieldSpec kExportFields[] = {{"jobId", FieldType::Text, Presence::Required},
                                   {"format", FieldType::Text, Presence::Required},
                                   {"destPath", FieldType::Text, Presence::Required},
                                   {"maskPaths", FieldType::Flag, Presence::Defaulted}};
const RequestType kExportReq{"ExportReq", kExportFields};

Result<std::string> list_targets(const app::AppPtr& app, const RequestValues&) {
  auto targets = app::list_targets_core(*app);
  if (!targets) return fail(targets.error());
  return written([&](json::Writer& w) { diagnostics::write_target_list(w, *targets); });
}

Result<std::string> probe_target(const app::AppPtr& app, const RequestValues& req) {
  auto reply = app::probe_target_core(*app, req[0].get<std::string>());
  if (!reply) return fail(reply.error());
  return written([&](json::Writer& w) { app::write_target_probe_reply(w, *reply); });
}

Result<std::string> save_selection(const app::AppPtr& app, const RequestValues& req) {
  auto path = app::export_selection(app, req[0].get<std::string>(), req[1].get<std::vector<std::string>>(),
                                    req[2].get<std::string>());
  if (!path) return fail(path.error());
  return nlohmann::json(*path).dump();
}

// {ids, sizes, matchedByName, missing, source}
void write_selection_match(json::Writer& w, const app::SelectionMatch& match) {
  w.begin_object();
  w.key("ids");
  w.begin_array();
  for (const auto& id : match.ids) w.string(id);
  w.end_array();
  w.key("sizes");
  w.begin_array();
  for (uint64_t size : match.sizes) w.uint(size);
  w.end_array();
  w.member("matchedByName", match.matchedByName);
  w.member("missing", match.missing);
  w.member("source", match.source);
  w.end_object();
}

Result<std::string> load_selection(const app::AppPtr& app, const RequestValues& req) {
  auto match = app::import_selection(app, req[0].get<std::string>(), req[1].get<std::string>());
  if (!match) return fail(match.error());
  return written([&](json::Writer& w) { write_selection_match(w, *match); });
}

Result<std::string> hex_source(const app::AppPtr& app, const RequestValues& req) {
  auto source = app::resolve_source(*app, req[0].get<std::string>());
  if (!source) return fail(source.error());
  const uint64_t length = req[2].is_null() ? kDefaultHexLength : req[2].get<uint64_t>();
  auto view = app::results::read_source_bytes(**source, req[1].get<uint64_t>(), length);
  if (!view) return fail(view.error());
  return written([&](json::Writer& w) { app::results::write_hex_view(w, *view); });
}

Result<std::string> inspect_file(const app::AppPtr& app, const RequestValues& req) {
  repair::ClassifierContentModel model(app->content_model);
  auto report = repair::inspect_file_core(req[0].get<std::string>(), repair::repair_services_with(model));
  if (!report) return fail(report.error());
  return written([&](json::Writer& w) { repair::write_inspect_report(w, *report); });
}

Result<std::string> identify_file(const app::AppPtr& app, const RequestValues& req) {
  repair::ClassifierContentModel model(app->content_model);
  auto report = repair::identify_file_core(req[0].get<std::string>(), repair::repair_services_with(model));
  if (!report) return fail(report.error());
  return written([&](json::Writer& w) { repair::write_identify_report(w, *report); });
}

Result<std::string> repair_file(const app::AppPtr&, const RequestValues& req) {
  auto outcome = repair::repair_file_core(req[0].get<std::string>(), req[1].get<std::string>());
  if (!outcome) return fail(outcome.error());
  return written([&](json::Writer& w) { repair::write_repair_outcome(w, *outcome); });
}

Result<std::string> export_report(const app::AppPtr& app, const RequestValues& req) {
  const bool mask = !req[3].is_null() && req[3].get<bool>();
  auto path = reporting::export_job_report(*app, req[0].get<std::string>(), req[1].get<std::string>(),
                                           req[2].get<std::string>(), mask);
  if (!path) return fail(path.error());
  return nlohmann::json(*path).dump();
}

}  // namespace

void register_async_commands(Dispatcher& dispatcher) {
  dispatcher.register_async("list_targets", pool_command(nullptr, list_targets));
  dispatcher.register_async("probe_target", pool_command(&kPathReq, probe_target));
  dispatcher.register_async("save_selection", pool_command(&kSaveSelReq, save_selection));
  dispatcher.register_async("load_selection", pool_command(&kPathJobReq, load_selection));
  dispatcher.register_async("hex_source", pool_command(&kHexSourceReq, hex_source));
  dispatcher.register_async("inspect_file", pool_command(&kPathReq, inspect_file));
  dispatcher.register_async("repair_file", pool_command(&kRepairReq, repair_file));
  dispatcher.register_async("identify_file", pool_command(&kPathReq, identify_file));
  dispatcher.register_async("export_report", pool_command(&kExportReq, export_report));
}

}  // namespace vl::ipc
