// Starts the real `vellarn --serve` and talks to it over HTTP the way the page does.
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "platform/executor.h"
#include "shell/serve_support.h"
#include "support/fixtures.h"

namespace {

namespace fs = std::filesystem;
using vl::test::connect_loopback;
using vl::test::Served;
using vl::test::start_serve;
using vl::test::stop;

class ServeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = fs::temp_directory_path() / ("vl-serve-" + std::to_string(getpid()));
    fs::create_directories(home_);
    served_ = start_serve(home_);
    ASSERT_TRUE(served_.ready.is_object()) << "no ready line";
    port_ = served_.ready["port"].get<int>();
    token_ = served_.ready["token"].get<std::string>();
  }
  void TearDown() override {
    stop(served_);
    std::error_code ec;
    fs::remove_all(home_, ec);
  }
  httplib::Headers good_headers() const {
    return {{"X-Vellarn-Token", token_}};
  }
  // A raw connection to the server.
  int connect_raw() const {
    return connect_loopback(port_);
  }
  // Sends text on a new connection and returns what comes back before the server closes it
  // or `wait` passes.
  std::string exchange(const std::string& text, std::chrono::milliseconds wait = std::chrono::seconds(10)) const {
    const int fd = connect_raw();
    if (fd < 0) return {};
    (void)::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    std::string got;
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      char buf[4096];
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return got;
  }
  // Each instance names its cookie after its port.
  std::string cookie_name() const { return "vl_token_" + std::to_string(port_); }
  std::string host() const { return "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n"; }
  fs::path home_;
  Served served_;
  int port_ = 0;
  std::string token_;
};

TEST_F(ServeTest, ReadyLineNamesLoopbackUrlWithToken) {
  EXPECT_GT(port_, 0);
  EXPECT_EQ(token_.size(), 64u);
  EXPECT_EQ(served_.ready["url"], "http://127.0.0.1:" + std::to_string(port_) + "/?token=" + token_);
}

TEST_F(ServeTest, AppInfoAnswersOverHttp) {
  httplib::Client client("127.0.0.1", port_);
  auto res = client.Post("/invoke/app_info", good_headers(), "", "application/json");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200);
  const auto answer = nlohmann::json::parse(res->body);
  ASSERT_TRUE(answer.contains("ok")) << res->body;
  EXPECT_TRUE(answer["ok"]["engines"].is_array());
}

TEST_F(ServeTest, RefusesCallsWithoutTheRightPeer) {
  httplib::Client client("127.0.0.1", port_);
  const std::string own = "127.0.0.1:" + std::to_string(port_);
  struct Case {
    const char* what;
    httplib::Headers headers;
  };
  const Case cases[] = {
      {"no token", {}},
      {"wrong token", {{"X-Vellarn-Token", std::string(64, 'a')}}},
      {"foreign Host", {{"X-Vellarn-Token", token_}, {"Host", "evil.example:" + std::to_string(port_)}}},
      {"foreign Origin", {{"X-Vellarn-Token", token_}, {"Origin", "http://evil.example"}}},
      {"wrong token in cookie", {{"Cookie", cookie_name() + "=" + std::string(64, 'b')}}},
      // Another instance's cookie name, even with this instance's token, is not this one's.
      {"cookie of another port", {{"Cookie", "vl_token_" + std::to_string(port_ + 1) + "=" + token_}}},
      {"cookie without a port", {{"Cookie", "vl_token=" + token_}}},
  };
  for (const auto& c : cases) {
    auto res = client.Post("/invoke/app_info", c.headers, "", "application/json");
    ASSERT_TRUE(res) << c.what;
    EXPECT_EQ(res->status, 403) << c.what;
  }
  // The page's own origin and the localhost name pass, the name in any case.
  auto ok = client.Post("/invoke/app_info", {{"X-Vellarn-Token", token_}, {"Origin", "http://" + own}}, "",
                        "application/json");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  for (const char* name : {"localhost", "LOCALHOST", "LocalHost"}) {
    auto named = client.Post("/invoke/app_info",
                             {{"X-Vellarn-Token", token_}, {"Host", std::string(name) + ":" + std::to_string(port_)}}, "",
                             "application/json");
    ASSERT_TRUE(named) << name;
    EXPECT_EQ(named->status, 200) << name;
  }
}

TEST_F(ServeTest, PageIsServedWithCookieCspAndShellScript) {
  httplib::Client client("127.0.0.1", port_);
  auto page = client.Get(("/?token=" + token_).c_str());
  ASSERT_TRUE(page);
  ASSERT_EQ(page->status, 200);
  EXPECT_NE(page->get_header_value("Content-Type").find("text/html"), std::string::npos);
  EXPECT_NE(page->get_header_value("Content-Security-Policy").find("default-src 'self'"), std::string::npos);
  const std::string cookie = page->get_header_value("Set-Cookie");
  EXPECT_TRUE(cookie.starts_with(cookie_name() + "=" + token_ + ";")) << cookie;
  EXPECT_NE(cookie.find("HttpOnly"), std::string::npos);
  EXPECT_NE(cookie.find("SameSite=Strict"), std::string::npos);
  EXPECT_NE(page->body.find("/__vl_shell.js"), std::string::npos);
  // Later requests carry only the cookie.
  auto script = client.Get("/js/api.js", {{"Cookie", cookie_name() + "=" + token_}});
  ASSERT_TRUE(script);
  EXPECT_EQ(script->status, 200);
  EXPECT_NE(script->get_header_value("Content-Type").find("javascript"), std::string::npos);
  auto missing = client.Get("/../CMakeLists.txt", {{"Cookie", "other=1; " + cookie_name() + "=" + token_}});
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
}

TEST_F(ServeTest, ListensOnLoopbackOnly) {
  // Every listening socket on the port is bound to 127.0.0.1, none to a wildcard or IPv6.
  char port_hex[8];
  std::snprintf(port_hex, sizeof port_hex, "%04X", port_);
  int listening = 0;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    FILE* f = std::fopen(table, "r");
    if (f == nullptr) continue;
    char line[512];
    while (std::fgets(line, sizeof line, f) != nullptr) {
      char local[64] = {}, remote[64] = {}, state[8] = {};
      if (std::sscanf(line, "%*d: %63s %63s %7s", local, remote, state) != 3) continue;
      const std::string address = local;
      if (std::string(state) != "0A" || address.substr(address.size() - 4) != port_hex) continue;
      ++listening;
      EXPECT_EQ(address, std::string("0100007F:") + port_hex) << table;
    }
    std::fclose(f);
  }
  EXPECT_EQ(listening, 1);
}

TEST_F(ServeTest, SecondLaunchWithSameDataDirectoryIsRefused) {
  Served second = start_serve(home_);
  EXPECT_FALSE(second.ready.is_object());
  EXPECT_EQ(second.exit_code, 1);
}

TEST_F(ServeTest, EventStreamsAndIdleConnectionsDoNotHoldUpRequests) {
  // Ten open event streams (ten tabs) and twenty connections that never send a byte.
  const std::string events = "GET /events HTTP/1.1\r\n" + host() + "X-Vellarn-Token: " + token_ + "\r\n\r\n";
  std::vector<int> held;
  for (int i = 0; i < 10; ++i) {
    const int fd = connect_raw();
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::send(fd, events.data(), events.size(), MSG_NOSIGNAL), static_cast<ssize_t>(events.size()));
    held.push_back(fd);
  }
  for (int i = 0; i < 20; ++i) held.push_back(connect_raw());
  httplib::Client client("127.0.0.1", port_);
  client.set_read_timeout(3);
  const auto start = std::chrono::steady_clock::now();
  auto res = client.Post("/invoke/app_info", good_headers(), "", "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  for (int fd : held) ::close(fd);

  // A connection that does not finish its headers in time is answered 408 and closed.
  const auto slow_start = std::chrono::steady_clock::now();
  const std::string slow = exchange("GET / HTTP/1.1\r\n", std::chrono::seconds(20));
  EXPECT_TRUE(slow.starts_with("HTTP/1.1 408 ")) << slow.substr(0, 40);
  EXPECT_LT(std::chrono::steady_clock::now() - slow_start, std::chrono::seconds(15));
}

// Any local process can open connections and send half a request. Those never take the
// places of calls that carry the token: with many held, a page call is still answered, and
// with more held than there are places for them, a new connection ends the oldest of them.
TEST_F(ServeTest, HalfOpenConnectionsCannotLockThePageOut) {
  const std::string half = "POST /invoke/app_info HTTP/1.1\r\n" + host();
  auto hold = [&](size_t n, std::vector<int>& held) {
    for (size_t i = 0; i < n; ++i) {
      const int fd = connect_raw();
      if (fd < 0) continue;
      (void)::send(fd, half.data(), half.size(), MSG_NOSIGNAL);
      held.push_back(fd);
    }
  };
  auto page_call = [&] {
    httplib::Client client("127.0.0.1", port_);
    client.set_read_timeout(10);
    return client.Post("/invoke/app_info", good_headers(), "", "application/json");
  };
  std::vector<int> held;
  hold(70, held);
  auto res = page_call();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_TRUE(nlohmann::json::parse(res->body).contains("ok")) << res->body;

  hold(300, held);
  auto crowded = page_call();
  ASSERT_TRUE(crowded);
  EXPECT_EQ(crowded->status, 200);
  EXPECT_TRUE(nlohmann::json::parse(crowded->body).contains("ok")) << crowded->body;
  for (int fd : held) ::close(fd);
}

// The threads of the served process, counted the way a user would: its /proc tasks.
size_t task_count(pid_t pid) {
  std::error_code ec;
  size_t n = 0;
  for (fs::directory_iterator it(fs::path("/proc") / std::to_string(pid) / "task", ec), end; !ec && it != end;
       it.increment(ec)) {
    ++n;
  }
  return n;
}

// Waits until the server has closed the connection (it reads end of file), at most `most`.
void wait_closed(int fd, std::chrono::seconds most) {
  const auto deadline = std::chrono::steady_clock::now() + most;
  char buf[4096];
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    if (::recv(fd, buf, sizeof buf, 0) <= 0) return;
  }
}

// A Recycle Bin folder of `n` deleted files, each an index record (version 2) and its data.
fs::path make_recycle_bin(const fs::path& volume, int n) {
  const fs::path user = volume / "$Recycle.Bin" / "S-1-5-21-1111-2222-3333-1001";
  fs::create_directories(user);
  for (int i = 0; i < n; ++i) {
    char id[8];
    std::snprintf(id, sizeof id, "%06X", i);
    const std::string original = "C:\\Users\\Ann\\note" + std::to_string(i) + ".txt";
    std::string record;
    const auto put = [&record](uint64_t v, int bytes) {
      for (int k = 0; k < bytes; ++k) record.push_back(static_cast<char>((v >> (8 * k)) & 0xFF));
    };
    put(2, 8);                                           // version
    put(100 + static_cast<uint64_t>(i), 8);              // size
    put(133'540'000'000'000'000ull, 8);                  // deleted at (FILETIME)
    put(original.size() + 1, 4);                         // name length in UTF-16 units
    for (char c : original) put(static_cast<unsigned char>(c), 2);
    put(0, 2);
    std::ofstream(user / ("$I" + std::string(id) + ".txt"), std::ios::binary) << record;
    std::ofstream(user / ("$R" + std::string(id) + ".txt"), std::ios::binary) << std::string(static_cast<size_t>(100 + i), 'x');
  }
  return volume;
}

// Threads are given back after load: a burst of idle connections, half-sent headers and
// listings run side by side leaves the process with a bounded number more than it had, not
// one for every connection or call it once served.
TEST_F(ServeTest, ThreadsReturnToASteadyCountAfterLoad) {
  const fs::path volume = make_recycle_bin(home_ / "volume", 300);
  const std::string body = nlohmann::json{{"req", {{"volumeRoot", volume.string()}}}}.dump();
  const auto list = [&] {
    httplib::Client client("127.0.0.1", port_);
    client.set_read_timeout(60);
    auto res = client.Post("/invoke/recycle_bin", good_headers(), body, "application/json");
    return res && res->status == 200 && nlohmann::json::parse(res->body)["ok"]["entries"].size() == 300;
  };
  ASSERT_TRUE(list());
  ASSERT_TRUE(list());
  const size_t steady = task_count(served_.pid);
  ASSERT_GT(steady, 0u);

  const std::string half = "POST /invoke/recycle_bin HTTP/1.1\r\n" + host() + "X-Vellarn-Token: " + token_ + "\r\n";
  std::vector<int> held;
  for (int i = 0; i < 120; ++i) {
    const int fd = connect_raw();
    ASSERT_GE(fd, 0);
    if (i % 2 == 0) (void)::send(fd, half.data(), half.size(), MSG_NOSIGNAL);
    held.push_back(fd);
  }
  std::vector<std::thread> callers;
  std::atomic<int> listed{0};
  for (int i = 0; i < 24; ++i) {
    callers.emplace_back([&] {
      if (list()) listed.fetch_add(1);
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(listed.load(), 24);
  const size_t loaded = task_count(served_.pid);
  // The server ends each held connection once its headers are overdue.
  for (int fd : held) {
    wait_closed(fd, std::chrono::seconds(30));
    ::close(fd);
  }
  ASSERT_TRUE(list());
  // Beyond the steady count: the idle threads the executor keeps, and the parallel library's
  // workers that a small listing may not have woken yet (one per core at most). A thread whose
  // connection ended may still be on its way out: looked at until it is gone or a minute has
  // passed, which only keeps a failing run from hanging.
  const size_t bound = steady + vl::platform::kKeptIdleThreads + std::thread::hardware_concurrency();
  size_t after = task_count(served_.pid);
  for (int i = 0; i < 600 && after > bound; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    after = task_count(served_.pid);
  }
  EXPECT_LE(after, bound) << "steady " << steady << ", under load " << loaded;
}

TEST_F(ServeTest, OversizedHeadersAndBodiesAreRefusedBeforeTheyAreRead) {
  // A header line past the cap: 431, whatever follows.
  const std::string huge = "GET / HTTP/1.1\r\n" + host() + "X-Filler: " + std::string(100000, 'a') + "\r\n\r\n";
  EXPECT_TRUE(exchange(huge).starts_with("HTTP/1.1 431 ")) << exchange(huge).substr(0, 40);
  // A body announced as 2 GiB: without the token 403 from the headers alone, with it 413;
  // neither waits for the body.
  const std::string post = "POST /invoke/app_info HTTP/1.1\r\n" + host() +
                           "Content-Type: application/json\r\nContent-Length: 2147483648\r\n";
  EXPECT_TRUE(exchange(post + "\r\n{").starts_with("HTTP/1.1 403 "));
  EXPECT_TRUE(exchange(post + "X-Vellarn-Token: " + token_ + "\r\n\r\n{").starts_with("HTTP/1.1 413 "));
}

TEST_F(ServeTest, ABodylessPostHasNoArgumentsAndTheQueryTokenOnlyOpensThePage) {
  const std::string bare = "POST /invoke/app_info HTTP/1.1\r\n" + host() + "X-Vellarn-Token: " + token_ +
                           "\r\nConnection: close\r\n\r\n";
  const std::string answer = exchange(bare);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 ")) << answer.substr(0, 40);
  EXPECT_NE(answer.find("{\"ok\":"), std::string::npos);

  httplib::Client client("127.0.0.1", port_);
  auto script = client.Get(("/js/api.js?token=" + token_).c_str());
  ASSERT_TRUE(script);
  EXPECT_EQ(script->status, 403);
  EXPECT_FALSE(script->has_header("Set-Cookie"));
  auto events = client.Get(("/events?token=" + token_).c_str());
  ASSERT_TRUE(events);
  EXPECT_EQ(events->status, 403);
  auto page = client.Get(("/?token=" + token_).c_str());
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_TRUE(page->has_header("Set-Cookie"));
}

TEST_F(ServeTest, SigtermEndsCleanly) { EXPECT_EQ(stop(served_), 0); }

// A repair that walks half a gigabyte of junk byte by byte: SIGTERM cancels it through the
// shell's shutdown, and the program ends at once, with nothing written.
TEST_F(ServeTest, SigtermDuringALongRepairEndsPromptly) {
  const fs::path wav = home_ / "long.wav";
  {
    // A format chunk and then nothing but zero bytes, which the walk resynchronises over.
    std::string head("RIFF\0\0\0\0WAVEfmt \x10\0\0\0\x01\0\x01\0\x40\x1f\0\0\x80\x3e\0\0\x02\0\x10\0", 36);
    std::FILE* f = std::fopen(wav.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(std::fwrite(head.data(), 1, head.size(), f), head.size());
    std::fclose(f);
    fs::resize_file(wav, 512u << 20);  // sparse: no disk space taken
  }
  const fs::path out = home_ / "out";
  fs::create_directories(out);
  std::string answer;
  std::thread caller([&] {
    httplib::Client client("127.0.0.1", port_);
    client.set_read_timeout(600);
    const nlohmann::json args{{"req", {{"path", wav.string()}, {"destDir", out.string()}}}};
    if (auto res = client.Post("/invoke/repair_file", good_headers(), args.dump(), "application/json")) answer = res->body;
  });
  std::this_thread::sleep_for(std::chrono::seconds(1));  // the repair is under way
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(stop(served_), 0);
  const auto took = std::chrono::steady_clock::now() - start;
  caller.join();
  // The repair takes seconds; the bound leaves room for a loaded machine. The call was
  // cancelled, not left to finish (or it had no answer at all).
  EXPECT_LT(took, std::chrono::seconds(10));
  if (!answer.empty()) {
    EXPECT_EQ(nlohmann::json::parse(answer)["err"]["code"], "CANCELLED_BY_USER") << answer;
  }
  EXPECT_TRUE(fs::is_empty(out));
}

// The browser shell never loads the desktop toolkit: that comes only with the window's module.
TEST_F(ServeTest, RunsWithoutTheDesktopToolkit) {
  std::FILE* maps = std::fopen(("/proc/" + std::to_string(served_.pid) + "/maps").c_str(), "r");
  ASSERT_NE(maps, nullptr);
  std::vector<std::string> toolkit;
  bool saw_libc = false;
  char line[4096];
  while (std::fgets(line, sizeof line, maps) != nullptr) {
    const std::string text = line;
    saw_libc |= text.find("/libc.so") != std::string::npos;
    for (const char* name : {"libgtk-3", "libgdk-3", "libwebkit2gtk", "libjavascriptcoregtk", "vellarn-desktop"}) {
      if (text.find(name) != std::string::npos) toolkit.push_back(text);
    }
  }
  std::fclose(maps);
  EXPECT_TRUE(saw_libc);  // the maps were read
  EXPECT_TRUE(toolkit.empty()) << toolkit.front();
}

TEST_F(ServeTest, ScanOfRealImageReportsDoneOverEventStream) {
  const fs::path image = home_ / "card.img";
  const std::string make = "mkfs.fat -C " + image.string() + " 4096 >/dev/null && echo hello >" +
                           (home_ / "a.txt").string() + " && mcopy -i " + image.string() + " " +
                           (home_ / "a.txt").string() + " ::/a.txt";
  ASSERT_TRUE(vl::test::run_quiet(make));

  // Subscribe first, so the job's events cannot be missed.
  std::string stream;
  std::string job_id;
  httplib::Client events("127.0.0.1", port_);
  events.set_read_timeout(120);
  std::thread reader([&] {
    events.Get("/events", good_headers(), [&](const char* data, size_t len) {
      stream.append(data, len);
      return stream.find("event: job://done") == std::string::npos;
    });
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));

  httplib::Client client("127.0.0.1", port_);
  const nlohmann::json args{{"req", {{"path", image.string()}}}};
  auto res = client.Post("/invoke/start_scan", good_headers(), args.dump(), "application/json");
  ASSERT_TRUE(res);
  const auto answer = nlohmann::json::parse(res->body);
  ASSERT_TRUE(answer.contains("ok")) << res->body;
  reader.join();
  const auto at = stream.find("event: job://done\ndata: ");
  ASSERT_NE(at, std::string::npos) << stream;
  const auto line_end = stream.find('\n', at + 18);
  const auto payload = nlohmann::json::parse(stream.substr(at + 24, line_end - at - 24));
  EXPECT_EQ(payload["state"], "done") << payload.dump();
}

}  // namespace
