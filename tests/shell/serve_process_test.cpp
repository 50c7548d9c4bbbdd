// Starts the real `vellarn --serve` and talks to it over HTTP the way the page does.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <chrono>
#include <cstdlib>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "shell/serve_support.h"

namespace {

namespace fs = std::filesystem;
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
      {"wrong token in cookie", {{"Cookie", "vl_token=" + std::string(64, 'b')}}},
  };
  for (const auto& c : cases) {
    auto res = client.Post("/invoke/app_info", c.headers, "", "application/json");
    ASSERT_TRUE(res) << c.what;
    EXPECT_EQ(res->status, 403) << c.what;
  }
  // The page's own origin and the localhost name pass.
  auto ok = client.Post("/invoke/app_info", {{"X-Vellarn-Token", token_}, {"Origin", "http://" + own}}, "",
                        "application/json");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
}

TEST_F(ServeTest, PageIsServedWithCookieCspAndShellScript) {
  httplib::Client client("127.0.0.1", port_);
  auto page = client.Get(("/?token=" + token_).c_str());
  ASSERT_TRUE(page);
  ASSERT_EQ(page->status, 200);
  EXPECT_NE(page->get_header_value("Content-Type").find("text/html"), std::string::npos);
  EXPECT_NE(page->get_header_value("Content-Security-Policy").find("default-src 'self'"), std::string::npos);
  const std::string cookie = page->get_header_value("Set-Cookie");
  EXPECT_NE(cookie.find("HttpOnly"), std::string::npos);
  EXPECT_NE(cookie.find("SameSite=Strict"), std::string::npos);
  EXPECT_NE(page->body.find("/__vl_shell.js"), std::string::npos);
  // Later requests carry only the cookie.
  auto script = client.Get("/js/api.js", {{"Cookie", "vl_token=" + token_}});
  ASSERT_TRUE(script);
  EXPECT_EQ(script->status, 200);
  EXPECT_NE(script->get_header_value("Content-Type").find("javascript"), std::string::npos);
  auto missing = client.Get("/../CMakeLists.txt", {{"Cookie", "vl_token=" + token_}});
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

TEST_F(ServeTest, SigtermEndsCleanly) { EXPECT_EQ(stop(served_), 0); }

TEST_F(ServeTest, ScanOfRealImageReportsDoneOverEventStream) {
  const fs::path image = home_ / "card.img";
  const std::string make = "mkfs.fat -C " + image.string() + " 4096 >/dev/null && echo hello >" +
                           (home_ / "a.txt").string() + " && mcopy -i " + image.string() + " " +
                           (home_ / "a.txt").string() + " ::/a.txt";
  ASSERT_EQ(std::system(make.c_str()), 0);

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
