// A small HTTP/1.1 server on 127.0.0.1 with an ephemeral port: it answers
// canned replies by request path and records every request it received.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace testsupport {

class HttpServer {
 public:
  struct Reply {
    int status = 200;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    std::chrono::milliseconds delay{0};  // before the reply is sent
  };
  struct Recorded {
    std::string method;
    std::string target;                          // path and query as sent
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
  };

  HttpServer();
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  uint16_t port() const { return _port; }
  // "http://127.0.0.1:<port>"
  std::string origin() const;

  // Replies to requests whose target equals `target`; others get the default
  // reply (404 with an empty body unless set).
  void setReply(const std::string& target, Reply reply);
  void setDefaultReply(Reply reply);

  // The fields of an application/x-www-form-urlencoded body, decoded, in order.
  static std::vector<std::pair<std::string, std::string>> formFields(const std::string& body);

  std::vector<Recorded> requests() const;
  size_t requestCount() const;
  void clearRequests();

 private:
  void serve();
  void handle(int fd);

  int _listener = -1;
  int _wake[2] = {-1, -1};
  uint16_t _port = 0;
  std::thread _thread;
  mutable std::mutex _mutex;
  std::condition_variable _stopping;
  bool _stop = false;
  std::map<std::string, Reply> _replies;
  Reply _default{404, "", {}, {}};
  std::vector<Recorded> _requests;
  std::vector<std::thread> _connections;
};

}  // namespace testsupport
