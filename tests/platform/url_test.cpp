#include "platform/url/url.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "tests/support/http_server.h"
#include "tests/support/support.h"

using namespace platform;
using testsupport::HttpServer;

namespace {

std::string text(const std::vector<uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

}  // namespace

TEST(UrlPolicy, HttpsEverywhereAndPlainHttpOnlyToThisMachine) {
  struct Case {
    const char* url;
    bool allowed;
  } cases[] = {
      {"https://kalvento.quorvantis.de/kalvento/configurations//app-config-1.0.plist", true},
      {"https://[2001:db8::1]/x", true},
      {"http://127.0.0.1:8080/x", true},
      {"http://127.200.3.4/x", true},
      {"http://localhost/x", true},
      {"http://LOCALHOST:99/x", true},
      {"http://[::1]:8080/x", true},
      {"http://kalvento.quorvantis.de/x", false},
      {"http://10.0.0.1/x", false},
      {"http://127.0.0.1.example.org/x", false},
      {"http://[::2]/x", false},
      {"ftp://127.0.0.1/x", false},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"no url at all", false},
      {"", false},
  };
  for (const auto& c : cases) {
    std::string why;
    EXPECT_EQ(url::isAllowed(c.url, &why), c.allowed) << c.url;
    EXPECT_EQ(why.empty(), c.allowed) << c.url;
  }
  EXPECT_TRUE(url::isHttps("https://kalvento.quorvantis.de/help"));
  EXPECT_FALSE(url::isHttps("http://kalvento.quorvantis.de/help"));
  EXPECT_FALSE(url::isHttps("https://"));
  EXPECT_FALSE(url::isHttps("mailto:support@quorvantis.de"));
  for (const char* near :
       {"https://127.0.0.1:4443/news", "http://LOCALHOST/x", "https://[::1]/x", "http://127.9.0.1/"}) {
    EXPECT_TRUE(url::isLoopback(near)) << near;
  }
  for (const char* far :
       {"https://127.0.0.1.example.org/", "https://localhost.example/", "https://[::2]/", "file:///x"}) {
    EXPECT_FALSE(url::isLoopback(far)) << far;
  }
}

TEST(UrlPolicy, ComponentsAreTheLowerCaseSchemeAndHost) {
  auto parts = url::components("HTTP://LocalHost:8080/a?b");
  ASSERT_TRUE(parts);
  EXPECT_EQ(parts->scheme, "http");
  EXPECT_EQ(parts->host, "localhost");
  EXPECT_EQ(url::components("https://[::1]/x")->host, "[::1]");
  EXPECT_FALSE(url::components("relative/path"));
  EXPECT_FALSE(url::components("file:///etc/passwd"));
}

TEST(UrlPolicy, RefusedUrlFailsWithoutAnyTransfer) {
  url::Response r = url::load({.url = "http://192.0.2.1/x"});
  EXPECT_FALSE(r.completed());
  EXPECT_EQ(r.statusCode, 0);
  EXPECT_NE(r.error.find("only to this machine"), std::string::npos) << r.error;
}

TEST(UrlPolicy, PercentEncodingKeepsOnlyUnreservedCharacters) {
  EXPECT_EQ(url::percentEncode("App - Launched"), "App%20-%20Launched");
  EXPECT_EQ(url::percentEncode("MacBookPro18,3&x=1/ü"), "MacBookPro18%2C3%26x%3D1%2F%C3%BC");
  EXPECT_EQ(url::percentEncode("a-b.c_d~e"), "a-b.c_d~e");
}

class UrlLoad : public ::testing::Test {
 protected:
  HttpServer server;
  std::string at(const std::string& path) const { return server.origin() + path; }
};

TEST_F(UrlLoad, GetAnswersStatusAndBodyAndAsksForNoCachedCopy) {
  server.setReply("/ok", {200, "hello"});
  url::Response r = url::load({.url = at("/ok"), .userAgent = "Probe/1"});
  ASSERT_TRUE(r.ok()) << r.error;
  EXPECT_EQ(text(r.body), "hello");
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].headers["cache-control"], "no-cache");
  EXPECT_EQ(requests[0].headers["user-agent"], "Probe/1");
}

TEST_F(UrlLoad, ErrorStatusesCompleteWithTheirCodeAndRedirectsAreNotFollowed) {
  server.setReply("/moved", {301, "", {{"Location", at("/ok")}}});
  server.setReply("/ok", {200, "followed"});
  url::Response missing = url::load({.url = at("/missing")});
  EXPECT_TRUE(missing.completed());
  EXPECT_EQ(missing.statusCode, 404);
  url::Response moved = url::load({.url = at("/moved")});
  EXPECT_EQ(moved.statusCode, 301);
  EXPECT_FALSE(moved.ok());
  EXPECT_EQ(server.requestCount(), 2u);
}

TEST_F(UrlLoad, PostSendsItsBodyAndHeaders) {
  server.setReply("/analytics/event", {204, ""});
  url::Response r = url::load({.url = at("/analytics/event"),
                               .method = "POST",
                               .headers = {{"Content-Type", "application/x-www-form-urlencoded"}},
                               .body = "site=2&kind=event"});
  EXPECT_EQ(r.statusCode, 204);
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].body, "site=2&kind=event");
  EXPECT_EQ(requests[0].headers["content-type"], "application/x-www-form-urlencoded");
}

TEST_F(UrlLoad, BodyOverTheCapIsAnErrorWithNoPartialBody) {
  server.setReply("/big", {200, std::string(5000, 'x')});
  url::Response r = url::load({.url = at("/big"), .maxBodyBytes = 4096});
  EXPECT_FALSE(r.completed());
  EXPECT_TRUE(r.body.empty());
  EXPECT_NE(r.error.find("larger than 4096"), std::string::npos) << r.error;
  EXPECT_TRUE(url::load({.url = at("/big"), .maxBodyBytes = 5000}).ok());
}

TEST_F(UrlLoad, ProgressReportsTheBytesAndItsFalseStopsTheTransfer) {
  server.setReply("/big", {200, std::string(300000, 'b')});
  uint64_t received = 0, expected = 0;
  url::Response r = url::load({.url = at("/big"), .progress = [&](uint64_t got, uint64_t total) {
                                 received = got;
                                 expected = total;
                                 return true;
                               }});
  ASSERT_TRUE(r.ok()) << r.error;
  EXPECT_EQ(received, 300000u);
  EXPECT_EQ(expected, 300000u);

  r = url::load({.url = at("/big"), .progress = [](uint64_t, uint64_t) { return false; }});
  EXPECT_EQ(r.error, "cancelled");
  EXPECT_TRUE(r.body.empty());
}

TEST_F(UrlLoad, SlowServerRunsIntoTheTimeOut) {
  server.setReply("/slow", {200, "late", {}, std::chrono::seconds(5)});
  url::Response r = url::load({.url = at("/slow"), .timeout = std::chrono::milliseconds(200)});
  EXPECT_FALSE(r.completed());
  EXPECT_TRUE(r.body.empty());
}

TEST(UrlLoadNoServer, ConnectionRefusedIsAnError) {
  uint16_t port;
  { port = HttpServer().port(); }  // a port that was just free
  url::Response r = url::load({.url = "http://127.0.0.1:" + std::to_string(port) + "/x"});
  EXPECT_FALSE(r.completed());
  EXPECT_EQ(r.statusCode, 0);
}

TEST_F(UrlLoad, AsyncFormReturnsAtOnceAndCompletesOnAnotherThread) {
  server.setReply("/slow", {200, "done", {}, std::chrono::milliseconds(300)});
  std::atomic<bool> finished{false};
  std::atomic<bool> otherThread{false};
  const auto caller = std::this_thread::get_id();
  std::string body;
  url::loadAsync({.url = at("/slow")}, [&](url::Response r) {
    otherThread = std::this_thread::get_id() != caller;
    body = text(r.body);
    finished = true;
  });
  EXPECT_FALSE(finished.load());
  ASSERT_TRUE(testsupport::eventually([&] { return finished.load(); }));
  EXPECT_TRUE(otherThread.load());
  EXPECT_EQ(body, "done");
}
