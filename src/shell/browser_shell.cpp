#include "shell/browser_shell.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <set>

#include <nlohmann/json.hpp>

#include "app/data_dir.h"
#include "ipc/dispatcher.h"
#include "platform/executor.h"
#include "platform/loopback_listener.h"
#include "platform/random.h"
#include "shell/assets.h"
#include "shell/http_request.h"
#include "shell/page_api.h"

namespace vl::shell {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kTokenHeader = "x-vellarn-token";
// Cookies are kept per host, not per port: each instance's cookie carries its port in its
// name, so that a second instance in the same browser leaves the first one's tab working.
constexpr std::string_view kCookiePrefix = "vl_token_";
constexpr size_t kEventBacklog = 1024;  // events kept for a stream that is briefly behind

// Each connection is a blocking task of its own on the executor, so an event stream or a slow
// client never holds up another request. The places are counted in three groups, so that no
// local process can take the page's:
// - connections still reading a request (or idle between two): any process can open them, so
//   they get a short deadline and a group of their own, and when it is full a new connection
//   ends the oldest waiting one rather than being turned away (a page's connection sends its
//   request at once, so a flood of idle ones cannot keep it out);
// - requests whose token was checked, being answered; one that finds them all taken waits a
//   moment for a place, then gets the busy rejection, which the page retries;
// - event streams; a new one ends the oldest when they are all taken (its page reconnects).
constexpr size_t kMaxWaitingConnections = 256;
constexpr size_t kMaxActiveRequests = 64;
constexpr size_t kMaxEventStreams = 16;
constexpr auto kRequestQueueWait = std::chrono::seconds(2);
// How long a new connection waits for the place an evicted one gives back.
constexpr auto kEvictionWait = std::chrono::milliseconds(200);
constexpr const char* kConnectionTaskName = "vl-http";
// How long the accept loop waits before it looks at the stop again.
constexpr auto kAcceptWait = std::chrono::milliseconds(1000);
// The request line and headers must arrive whole within this time and size, and a kept-alive
// connection may stay idle this long between requests.
constexpr auto kHeaderTimeout = std::chrono::seconds(2);
// The rejection of a call that found no place: inside the contract (HTTP 200, {"err": ...}),
// and marked so that the page knows the command never ran and may send it again.
constexpr std::string_view kBusyAnswer =
    R"({"err":{"code":"LIMIT_EXCEEDED","detail":"busy: too many calls at once; try again","busy":true}})";
constexpr size_t kMaxHeaderBytes = 16 * 1024;
// The largest argument object the page sends is far smaller.
constexpr size_t kMaxBodyBytes = 8 * 1024 * 1024;
constexpr auto kBodyTimeout = std::chrono::seconds(30);
constexpr auto kWriteTimeout = std::chrono::seconds(10);
constexpr auto kKeepAliveInterval = std::chrono::seconds(15);
constexpr size_t kMaxRequestsPerConnection = 1000;

struct Event {
  uint64_t seq;
  std::string name;
  std::string payload;
};



std::string cookie_name(int port) { return std::string(kCookiePrefix) + std::to_string(port); }

std::string cookie_token(const Request& req, const std::string& name) {
  const std::string cookies = req.header("cookie");
  const std::string key = name + "=";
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

const char* reason_of(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 411: return "Length Required";
    case 413: return "Payload Too Large";
    case 431: return "Request Header Fields Too Large";
    case 503: return "Service Unavailable";
    default: return "Error";
  }
}

using platform::LoopbackConnection;

bool write_all(LoopbackConnection& conn, std::string_view data) {
  return conn.write_all(data, Clock::now() + kWriteTimeout);
}

// After a refusal: ends our side and discards a little of what the client is still sending,
// so that closing does not reset the connection before the answer is read. The rest of a
// large body is never read.
void finish_refusal(LoopbackConnection& conn) {
  conn.shutdown_write();
  const auto deadline = Clock::now() + std::chrono::milliseconds(200);
  std::string sink;
  size_t drained = 0;
  while (drained < 256 * 1024 && conn.read_some(sink, deadline, 16384)) {
    drained += sink.size();
    sink.clear();
  }
}

struct Response {
  int status = 200;
  std::string content_type = "text/plain";
  // The body is body_open, body and body_close, sent in turn: a command's answer is wrapped
  // without copying it (it can be tens of megabytes).
  std::string_view body_open;
  std::string body;
  std::string_view body_close;
  std::vector<std::pair<std::string, std::string>> headers;
};

Response busy_response() {
  Response res;
  res.content_type = "application/json";
  res.body = std::string(kBusyAnswer);
  res.headers.emplace_back("Retry-After", "1");
  return res;
}

// A counted group of places.
class Places {
 public:
  explicit Places(size_t cap) : cap_(cap) {}
  bool try_take() {
    std::lock_guard lock(mu_);
    if (used_ >= cap_) return false;
    ++used_;
    return true;
  }
  // Waits until `deadline` for a place, or until `give_up` says so.
  template <class GiveUp>
  bool take_until(Clock::time_point deadline, GiveUp give_up) {
    std::unique_lock lock(mu_);
    while (used_ >= cap_) {
      if (give_up() || Clock::now() >= deadline) return false;
      // Woken by a freed place, or now and then to look at give_up.
      freed_.wait_until(lock, std::min(deadline, Clock::now() + std::chrono::milliseconds(100)));
    }
    ++used_;
    return true;
  }
  void give_back() {
    {
      std::lock_guard lock(mu_);
      --used_;
    }
    freed_.notify_one();
  }

 private:
  std::mutex mu_;
  std::condition_variable freed_;
  size_t cap_;
  size_t used_ = 0;
};

// The status line and headers, up to the blank line before the body.
std::string serialize_head(const Response& res, bool keep_alive) {
  const size_t length = res.body_open.size() + res.body.size() + res.body_close.size();
  std::string out = "HTTP/1.1 " + std::to_string(res.status) + " " + reason_of(res.status) + "\r\n";
  out += "Content-Type: " + res.content_type + "\r\n";
  out += "Content-Length: " + std::to_string(length) + "\r\n";
  for (const auto& [name, value] : res.headers) out += name + ": " + value + "\r\n";
  out += keep_alive ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n";
  return out;
}

std::string serialize(const Response& res, bool keep_alive) {
  std::string out = serialize_head(res, keep_alive);
  out.append(res.body_open).append(res.body).append(res.body_close);
  return out;
}

enum class HeadResult { Ok, Closed, TimedOut, TooLarge, Malformed };

// Reads and parses the request line and headers; `buffer` keeps bytes read past them.
HeadResult read_head(LoopbackConnection& conn, std::string& buffer, Request& req) {
  const auto deadline = Clock::now() + kHeaderTimeout;
  size_t end;
  while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
    if (buffer.size() > kMaxHeaderBytes) return HeadResult::TooLarge;
    if (!conn.read_some(buffer, deadline, kMaxHeaderBytes + 4 - buffer.size())) {
      return buffer.empty() || Clock::now() < deadline ? HeadResult::Closed : HeadResult::TimedOut;
    }
  }
  if (end > kMaxHeaderBytes) return HeadResult::TooLarge;
  const std::string head = buffer.substr(0, end);
  buffer.erase(0, end + 4);
  if (!parse_request_head(head, req)) return HeadResult::Malformed;
  return HeadResult::Ok;
}

}  // namespace

Result<std::string> random_token() {
  uint8_t bytes[32];
  if (!platform::fill_secure_random(bytes)) return fail(ErrorKind::Internal, "no random bytes for the session token");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string token;
  for (uint8_t b : bytes) {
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

struct BrowserShell::Impl : std::enable_shared_from_this<Impl> {
  CommandHandler handler;
  std::string token;
  platform::Executor* executor = nullptr;
  int port = 0;
  std::optional<platform::LoopbackListener> listener;  // its wake-up ends the accept loop and every read

  std::mutex events_mutex;
  std::condition_variable events_cv;
  std::deque<Event> events;
  uint64_t next_seq = 1;
  bool stopping = false;  // under events_mutex

  Places waiting{kMaxWaitingConnections};
  // The connections holding a waiting place, oldest first, for the eviction.
  std::mutex waiting_mutex;
  std::map<uint64_t, std::weak_ptr<LoopbackConnection>> waiting_connections;
  uint64_t next_waiting = 0;
  Places active{kMaxActiveRequests};
  // Open event streams by number, oldest first; a stream whose number is gone from the set ends.
  std::set<uint64_t> streams;  // under events_mutex
  uint64_t next_stream = 0;    // under events_mutex

  std::function<void()> first_answer_hook;
  std::once_flag first_answer_once;

  // The connection's waiting place, taken and listed; its ticket, or nothing when none is free.
  std::optional<uint64_t> take_waiting(const std::shared_ptr<LoopbackConnection>& conn) {
    if (!waiting.try_take()) return std::nullopt;
    return enlist(conn);
  }
  uint64_t enlist(const std::shared_ptr<LoopbackConnection>& conn) {
    std::lock_guard lock(waiting_mutex);
    const uint64_t ticket = next_waiting++;
    waiting_connections.emplace(ticket, conn);
    return ticket;
  }
  void give_back_waiting(uint64_t ticket) {
    {
      std::lock_guard lock(waiting_mutex);
      waiting_connections.erase(ticket);
    }
    waiting.give_back();
  }
  // Ends the oldest connection still waiting for its request; whether there was one. Its task
  // then gives its place back.
  bool evict_oldest_waiting() {
    std::shared_ptr<LoopbackConnection> oldest;
    {
      std::lock_guard lock(waiting_mutex);
      while (!waiting_connections.empty() && !oldest) {
        oldest = waiting_connections.begin()->second.lock();
        waiting_connections.erase(waiting_connections.begin());
      }
    }
    if (!oldest) return false;
    oldest->abort();
    return true;
  }

  bool is_stopping() {
    std::lock_guard lock(events_mutex);
    return stopping;
  }

  void stop() {
    {
      std::lock_guard lock(events_mutex);
      stopping = true;
    }
    events_cv.notify_all();
    if (listener) listener->wake();
  }

  bool host_allowed(const Request& req) const {
    // Host names are case-insensitive.
    const std::string host = lower(req.header("host"));
    const std::string p = ":" + std::to_string(port);
    return host == "127.0.0.1" + p || host == "localhost" + p;
  }

  bool origin_allowed(const Request& req) const {
    if (!req.has_header("origin")) return true;  // same-origin GETs and non-browser clients
    return req.header("origin") == "http://" + req.header("host");
  }

  // Header, cookie or, on the page's own URL only, the query parameter, which sets the cookie.
  bool authorised(const Request& req, Response& res) const {
    if (token_matches(req.header(kTokenHeader), token)) return true;
    if (token_matches(cookie_token(req, cookie_name(port)), token)) return true;
    if (req.method == "GET" && (req.path == "/" || req.path == "/index.html") &&
        token_matches(query_value(req.query, "token"), token)) {
      res.headers.emplace_back("Set-Cookie",
                               cookie_name(port) + "=" + token + "; Path=/; HttpOnly; SameSite=Strict");
      return true;
    }
    return false;
  }

  // The user's home, where a file name saved without a folder goes.
  static const std::string& save_folder() {
    static const std::string folder = app::process_environment()("HOME").value_or("");
    return folder;
  }

  std::string own_origin() const { return "http://127.0.0.1:" + std::to_string(port); }

  void serve_asset(const Request& req, Response& res) {
    PageResponse page = page_response(req.path, own_origin(), browser_page_api_script(save_folder()));
    res.status = page.status;
    for (auto& [name, value] : page.headers) res.headers.emplace_back(name, value);
    res.content_type = page.content_type;
    res.body = std::move(page.body);
  }

  void invoke(const std::string& name, const std::string& body, Response& res) {
    res.content_type = "application/json";
    std::optional<nlohmann::json> args;
    // An empty body (or none) means the command takes no argument object.
    if (!body.empty()) {
      auto parsed = nlohmann::json::parse(body, nullptr, false);
      if (parsed.is_discarded() || !parsed.is_object()) {
        res.body = nlohmann::json{{"err", "the request body is not a JSON object"}}.dump();
        return;
      }
      args = std::move(parsed);
    }
    auto promise = std::make_shared<std::promise<ipc::Answer>>();
    auto future = promise->get_future();
    auto once = std::make_shared<std::once_flag>();
    const bool taken = handler(name, std::move(args), [promise, once](ipc::Answer reply) {
      std::call_once(*once, [&] { promise->set_value(std::move(reply)); });
    });
    if (!taken) {
      res.body = "{\"err\":" + ipc::command_not_found_text(name) + "}";
      return;
    }
    ipc::Answer reply = future.get();
    res.body_open = reply.ok ? "{\"ok\":" : "{\"err\":";
    res.body = std::move(reply.json);
    res.body_close = "}";
  }

  // Holds the connection's task until the peer leaves or the shell stops.
  void stream_events(LoopbackConnection& conn) {
    uint64_t cursor, number;
    {
      std::lock_guard lock(events_mutex);
      cursor = next_seq;
      number = next_stream++;
      if (streams.size() >= kMaxEventStreams) streams.erase(streams.begin());
      streams.insert(number);
    }
    events_cv.notify_all();
    struct Leave {
      Impl& self;
      uint64_t number;
      ~Leave() {
        std::lock_guard lock(self.events_mutex);
        self.streams.erase(number);
      }
    } leave{*this, number};
    if (!write_all(conn, "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-store\r\n"
                        "Connection: close\r\n\r\n")) {
      return;
    }
    for (;;) {
      std::string chunk;
      {
        std::unique_lock lock(events_mutex);
        events_cv.wait_for(lock, kKeepAliveInterval,
                           [&] { return stopping || next_seq > cursor || !streams.contains(number); });
        if (stopping || !streams.contains(number)) return;
        for (const auto& event : events) {
          if (event.seq < cursor) continue;
          chunk += "event: " + event.name + "\ndata: " + event.payload + "\n\n";
          cursor = event.seq + 1;
        }
        cursor = std::max(cursor, next_seq);  // events dropped from a full backlog are skipped
      }
      if (chunk.empty()) {
        if (conn.peer_gone()) return;
        chunk = ": keep-alive\n\n";
      }
      if (!write_all(conn, chunk)) return;
    }
  }

  bool answer(LoopbackConnection& conn, const Response& res, bool keep_alive) {
    const std::string head = serialize_head(res, keep_alive);
    const std::array<std::string_view, 4> pieces{head, res.body_open, res.body, res.body_close};
    const bool written = conn.write_all(pieces, Clock::now() + kWriteTimeout);
    if (written && first_answer_hook) std::call_once(first_answer_once, first_answer_hook);
    return written && keep_alive;
  }

  bool refuse(LoopbackConnection& conn, int status, std::string body) {
    Response res;
    res.status = status;
    res.body = std::move(body);
    answer(conn, res, false);
    finish_refusal(conn);
    return false;
  }

  // One request; whether the connection may carry another. `waiting` holds the ticket of the
  // connection's waiting place (it has one on entry, and when this returns true).
  bool serve_one(const std::shared_ptr<LoopbackConnection>& conn_ptr, std::string& buffer,
                 std::optional<uint64_t>& waiting_ticket) {
    LoopbackConnection& conn = *conn_ptr;
    Request req;
    switch (read_head(conn, buffer, req)) {
      case HeadResult::Ok: break;
      case HeadResult::Closed: return false;
      case HeadResult::TimedOut: return refuse(conn, 408, "request timeout");
      case HeadResult::TooLarge: return refuse(conn, 431, "request header too large");
      case HeadResult::Malformed: return refuse(conn, 400, "bad request");
    }
    Response res;
    // Access is decided from the headers alone, before any body is read.
    if (!host_allowed(req) || !origin_allowed(req) || !authorised(req, res)) return refuse(conn, 403, "forbidden");
    // From here the request counts among the checked ones; the connection takes a waiting
    // place again only for its next request.
    give_back_waiting(*waiting_ticket);
    waiting_ticket.reset();
    const bool stream = req.method == "GET" && req.path == "/events";
    bool placed = stream;
    if (!stream) {
      placed = active.take_until(Clock::now() + kRequestQueueWait, [&] { return is_stopping(); });
    }
    const bool more = placed && serve_checked(conn, buffer, req, res, stream);
    if (placed && !stream) active.give_back();
    if (!placed) {
      // The body, if any, is left unread: the connection closes after the answer. A call gets
      // the rejection inside the contract; a page file, the status a browser retries later.
      Response busy = busy_response();
      if (req.method != "POST") busy.status = 503;
      answer(conn, busy, false);
      finish_refusal(conn);
    }
    // Without a waiting place for its next request, the connection ends here.
    if (more) waiting_ticket = take_waiting(conn_ptr);
    return waiting_ticket.has_value();
  }

  // The rest of a request whose access was checked; whether the connection may carry another.
  bool serve_checked(LoopbackConnection& conn, std::string& buffer, const Request& req, Response& res, bool stream) {
    if (req.has_header("transfer-encoding")) return refuse(conn, 411, "length required");
    uint64_t length = 0;
    if (req.has_header("content-length")) {
      const std::string text = req.header("content-length");
      auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), length);
      if (text.empty() || ec != std::errc() || ptr != text.data() + text.size()) return refuse(conn, 400, "bad request");
    }
    if (length > kMaxBodyBytes) return refuse(conn, 413, "request body too large");
    if (length > 0 && lower(req.header("expect")) == "100-continue" &&
        !write_all(conn, "HTTP/1.1 100 Continue\r\n\r\n")) {
      return false;
    }
    const auto deadline = Clock::now() + kBodyTimeout;
    while (buffer.size() < length) {
      if (!conn.read_some(buffer, deadline, static_cast<size_t>(length - buffer.size()))) return false;
    }
    const std::string body = buffer.substr(0, static_cast<size_t>(length));
    buffer.erase(0, static_cast<size_t>(length));

    const bool keep_alive = req.keep_alive && !is_stopping();
    if (req.method == "POST" && req.path.starts_with("/invoke/")) {
      const std::string name = req.path.substr(8);
      const bool valid = !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
      });
      if (!valid) return refuse(conn, 404, "not found");
      invoke(name, body, res);
      return answer(conn, res, keep_alive);
    }
    if (stream) {
      stream_events(conn);
      return false;
    }
    if (req.method == "GET") {
      serve_asset(req, res);
      return answer(conn, res, keep_alive);
    }
    return refuse(conn, 405, "method not allowed");
  }

  void serve_connection(std::shared_ptr<LoopbackConnection> conn, uint64_t ticket) {
    std::string buffer;
    std::optional<uint64_t> waiting_ticket = ticket;
    for (size_t n = 0; n < kMaxRequestsPerConnection && !is_stopping(); ++n) {
      if (!serve_one(conn, buffer, waiting_ticket)) break;
    }
    conn.reset();  // closed before its place is given back
    if (waiting_ticket) give_back_waiting(*waiting_ticket);
  }

  void accept_loop() {
    for (;;) {
      auto accepted = listener->accept(kAcceptWait);
      if (is_stopping()) break;
      if (!accepted) {
        if (platform::listener_broken(accepted.error())) break;
        continue;
      }
      auto conn = std::make_shared<LoopbackConnection>(std::move(*accepted));
      std::optional<uint64_t> ticket = take_waiting(conn);
      if (!ticket && evict_oldest_waiting() &&
          waiting.take_until(Clock::now() + kEvictionWait, [&] { return is_stopping(); })) {
        ticket = enlist(conn);
      }
      if (!ticket) {
        // Still full: told at once rather than left waiting, with the answer the page retries.
        // The write has a short deadline of its own: this loop must not wait on one client.
        (void)conn->write_all(serialize(busy_response(), false), Clock::now() + std::chrono::milliseconds(100));
        continue;
      }
      // The executor's shutdown stops the shell, which wakes every read; it then waits for the
      // connections' tasks with the rest of the background work.
      auto spawned = executor->spawn(
          kConnectionTaskName,
          [self = shared_from_this(), conn, t = *ticket]() mutable { self->serve_connection(std::move(conn), t); },
          [weak = weak_from_this()] {
            if (auto self = weak.lock()) self->stop();
          });
      if (!spawned) {
        // Shutting down: the connection closes unanswered, as it would after stop().
        conn.reset();
        give_back_waiting(*ticket);
      }
    }
  }
};

BrowserShell::BrowserShell(CommandHandler handler, std::string token, platform::Executor* executor)
    : impl_(std::make_shared<Impl>()) {
  impl_->handler = std::move(handler);
  impl_->token = std::move(token);
  impl_->executor = executor != nullptr ? executor : &platform::Executor::process();
}

BrowserShell::~BrowserShell() { stop(); }

Result<int> BrowserShell::bind(int port) {
  auto listener = platform::LoopbackListener::open(port);
  if (!listener) return fail(listener.error().retold(ErrorKind::Internal, "cannot listen on 127.0.0.1:" + std::to_string(port)));
  impl_->port = listener->port();
  impl_->listener.emplace(std::move(*listener));
  return impl_->port;
}

void BrowserShell::run() {
  if (!impl_->listener) return;
  impl_->accept_loop();
}

void BrowserShell::after_first_answer(std::function<void()> hook) { impl_->first_answer_hook = std::move(hook); }

void BrowserShell::stop() { impl_->stop(); }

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
