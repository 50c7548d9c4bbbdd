#include "shell/browser_shell.h"

#include <sys/random.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include <httplib.h>

#include "ipc/dispatcher.h"
#include "shell/assets.h"
#include "shell/page_api.h"

namespace vl::shell {

namespace {

constexpr std::string_view kTokenHeader = "X-Vellarn-Token";
constexpr std::string_view kCookieName = "vl_token";
constexpr size_t kEventBacklog = 1024;  // events kept for a stream that is briefly behind

std::string cookie_token(const httplib::Request& req) {
  const std::string cookies = req.get_header_value("Cookie");
  const std::string key = std::string(kCookieName) + "=";
  size_t at = 0;
  while (at < cookies.size()) {
    while (at < cookies.size() && (cookies[at] == ' ' || cookies[at] == ';')) ++at;
    size_t end = cookies.find(';', at);
    if (end == std::string::npos) end = cookies.size();
    if (cookies.compare(at, key.size(), key) == 0) return cookies.substr(at + key.size(), end - at - key.size());
    at = end;
  }
  return {};
}

struct Event {
  uint64_t seq;
  std::string name;
  std::string payload;
};

}  // namespace

Result<std::string> random_token() {
  unsigned char bytes[32];
  size_t got = 0;
  while (got < sizeof bytes) {
    const ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(ErrorKind::Internal, "no random bytes for the session token");
    }
    got += static_cast<size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string token;
  for (unsigned char b : bytes) {
    token += kHex[b >> 4];
    token += kHex[b & 15];
  }
  return token;
}

bool token_matches(std::string_view given, std::string_view expected) {
  if (given.size() != expected.size() || expected.empty()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < given.size(); ++i) diff |= static_cast<unsigned char>(given[i] ^ expected[i]);
  return diff == 0;
}

struct BrowserShell::Impl {
  CommandHandler handler;
  std::string token;
  int port = 0;
  httplib::Server server;

  std::mutex events_mutex;
  std::condition_variable events_cv;
  std::deque<Event> events;
  uint64_t next_seq = 1;
  bool stopping = false;

  bool host_allowed(const httplib::Request& req) const {
    const std::string host = req.get_header_value("Host");
    const std::string p = ":" + std::to_string(port);
    return host == "127.0.0.1" + p || host == "localhost" + p;
  }

  bool origin_allowed(const httplib::Request& req) const {
    if (!req.has_header("Origin")) return true;  // same-origin GETs and non-browser clients
    return req.get_header_value("Origin") == "http://" + req.get_header_value("Host");
  }

  // Header, cookie or, for the page itself, the query parameter; the query sets the cookie.
  bool authorised(const httplib::Request& req, httplib::Response& res) const {
    if (token_matches(req.get_header_value(std::string(kTokenHeader).c_str()), token)) return true;
    if (token_matches(cookie_token(req), token)) return true;
    if (req.method == "GET" && token_matches(req.get_param_value("token"), token)) {
      res.set_header("Set-Cookie", std::string(kCookieName) + "=" + token + "; Path=/; HttpOnly; SameSite=Strict");
      return true;
    }
    return false;
  }

  std::string own_origin() const { return "http://127.0.0.1:" + std::to_string(port); }

  void serve_asset(const httplib::Request& req, httplib::Response& res) {
    PageResponse page = page_response(req.path, own_origin(), browser_page_api_script());
    res.status = page.status;
    for (auto& [name, value] : page.headers) res.set_header(name, value);
    res.set_content(std::move(page.body), page.content_type);
  }

  void invoke(const httplib::Request& req, httplib::Response& res) {
    const std::string name = req.matches[1];
    std::optional<nlohmann::json> args;
    if (!req.body.empty()) {
      auto parsed = nlohmann::json::parse(req.body, nullptr, false);
      if (parsed.is_discarded() || !parsed.is_object()) {
        res.set_content(nlohmann::json{{"err", "the request body is not a JSON object"}}.dump(), "application/json");
        return;
      }
      args = std::move(parsed);
    }
    auto promise = std::make_shared<std::promise<CommandReply>>();
    auto future = promise->get_future();
    auto once = std::make_shared<std::once_flag>();
    const bool taken = handler(name, std::move(args), [promise, once](CommandReply reply) {
      std::call_once(*once, [&] { promise->set_value(std::move(reply)); });
    });
    if (!taken) {
      res.set_content("{\"err\":" + ipc::command_not_found_text(name) + "}", "application/json");
      return;
    }
    const CommandReply reply = future.get();
    res.set_content((reply.ok ? "{\"ok\":" : "{\"err\":") + reply.json + "}", "application/json");
  }

  void stream_events(httplib::Response& res) {
    uint64_t cursor;
    {
      std::lock_guard lock(events_mutex);
      cursor = next_seq;
    }
    res.set_header("Cache-Control", "no-store");
    res.set_chunked_content_provider("text/event-stream", [this, cursor](size_t, httplib::DataSink& sink) mutable {
      std::string chunk;
      {
        std::unique_lock lock(events_mutex);
        events_cv.wait_for(lock, std::chrono::seconds(15), [&] { return stopping || next_seq > cursor; });
        if (stopping) {
          sink.done();
          return true;
        }
        for (const auto& event : events) {
          if (event.seq < cursor) continue;
          chunk += "event: " + event.name + "\ndata: " + event.payload + "\n\n";
          cursor = event.seq + 1;
        }
        cursor = std::max(cursor, next_seq);  // events dropped from a full backlog are skipped
      }
      if (chunk.empty()) chunk = ": keep-alive\n\n";
      return sink.write(chunk.data(), chunk.size());
    });
  }
};

BrowserShell::BrowserShell(CommandHandler handler, std::string token) : impl_(std::make_unique<Impl>()) {
  impl_->handler = std::move(handler);
  impl_->token = std::move(token);
  Impl* self = impl_.get();
  self->server.set_pre_routing_handler([self](const httplib::Request& req, httplib::Response& res) {
    if (!self->host_allowed(req) || !self->origin_allowed(req) || !self->authorised(req, res)) {
      res.status = 403;
      res.set_content("forbidden", "text/plain");
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });
  self->server.Post(R"(/invoke/([A-Za-z0-9_]+))",
                    [self](const httplib::Request& req, httplib::Response& res) { self->invoke(req, res); });
  self->server.Get("/events", [self](const httplib::Request&, httplib::Response& res) { self->stream_events(res); });
  self->server.Get(R"(/.*)", [self](const httplib::Request& req, httplib::Response& res) { self->serve_asset(req, res); });
}

BrowserShell::~BrowserShell() { stop(); }

Result<int> BrowserShell::bind(int port) {
  const int bound = port == 0 ? impl_->server.bind_to_any_port("127.0.0.1")
                              : (impl_->server.bind_to_port("127.0.0.1", port) ? port : -1);
  if (bound <= 0) return fail(ErrorKind::Internal, "cannot listen on 127.0.0.1:" + std::to_string(port));
  impl_->port = bound;
  return bound;
}

void BrowserShell::run() {
  // The server's own stop() acts only on a running loop, so a stop() that came before the loop
  // started (a signal right after the ready line) would be lost and run() would never return.
  // Such a stop is applied again once the loop runs.
  std::atomic<bool> done{false};
  std::thread late_stop([this, &done] {
    while (!done.load() && !impl_->server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::lock_guard lock(impl_->events_mutex);
    if (impl_->stopping) impl_->server.stop();
  });
  impl_->server.listen_after_bind();
  done = true;
  late_stop.join();
}

void BrowserShell::stop() {
  {
    std::lock_guard lock(impl_->events_mutex);
    impl_->stopping = true;
  }
  impl_->events_cv.notify_all();
  impl_->server.stop();
}

void BrowserShell::emit(const std::string& name, const std::string& payload) {
  {
    std::lock_guard lock(impl_->events_mutex);
    impl_->events.push_back(Event{impl_->next_seq++, name, payload});
    if (impl_->events.size() > kEventBacklog) impl_->events.pop_front();
  }
  impl_->events_cv.notify_all();
}

std::string BrowserShell::ready_line() const {
  const std::string url = "http://127.0.0.1:" + std::to_string(impl_->port) + "/?token=" + impl_->token;
  return nlohmann::json{{"url", url}, {"port", impl_->port}, {"token", impl_->token}}.dump();
}

}  // namespace vl::shell
