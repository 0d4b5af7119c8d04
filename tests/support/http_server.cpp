/*
 * Serves HTTP/1.1 for tests on a loopback port chosen by the kernel. The constructor binds and
 * starts an accept thread, and each connection is handled on its own thread. A handler reads one
 * request, logs it, takes the reply set for its exact target (or the default), waits out any
 * delay, writes the response and closes the socket. The destructor sets `_stop`, wakes delayed
 * handlers through the condition variable and the accept loop through a pipe, then joins every
 * thread. The reply tables, request log and connection list share `_mutex`.
 */
#include "tests/support/http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace testsupport {
namespace {

// 4 MiB cap on bytes read for one request; it also caps the body length taken from Content-Length.
constexpr size_t kMaxRequestBytes = 4u << 20;

// Statuses not listed get a generic phrase; the numeric code still goes into the status line.
const char* reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    default: return "Status";
  }
}

// Reads what is available within the time limit; false on end or time-out.
bool readMore(int fd, std::string& buffer) {
  // Waits at most 5 seconds for each read, so a client that stalls longer gets its connection
  // closed with no reply.
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, 5000) <= 0) return false;
  char chunk[16384];
  ssize_t n = recv(fd, chunk, sizeof chunk, 0);
  if (n <= 0) return false;
  buffer.append(chunk, static_cast<size_t>(n));
  // Answers false once the buffer grows past the cap, which abandons the request unanswered.
  return buffer.size() <= kMaxRequestBytes;
}

void sendAll(int fd, const std::string& data) {
  size_t sent = 0;
  while (sent < data.size()) {
    // MSG_NOSIGNAL makes a peer that already closed give an error here instead of raising SIGPIPE
    // in the test process. Partial sends loop, and any error drops the rest of the response.
    ssize_t n = send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;
    sent += static_cast<size_t>(n);
  }
}

}  // namespace

HttpServer::HttpServer() {
  _listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (_listener < 0) throw std::runtime_error("socket failed");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port; getsockname() reads it back into `_port`.
  address.sin_port = 0;
  if (bind(_listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(_listener, 64) != 0)
    throw std::runtime_error("bind or listen failed");
  socklen_t length = sizeof address;
  getsockname(_listener, reinterpret_cast<sockaddr*>(&address), &length);
  _port = ntohs(address.sin_port);
  // The destructor writes to this pipe to wake serve() out of its blocking poll.
  if (pipe(_wake) != 0) throw std::runtime_error("pipe failed");
  _thread = std::thread([this] { serve(); });
}

HttpServer::~HttpServer() {
  {
    std::lock_guard lock(_mutex);
    // Set under the lock so that a handler waiting in wait_for() sees it when notified.
    _stop = true;
  }
  _stopping.notify_all();
  char byte = 0;
  (void)!write(_wake[1], &byte, 1);
  _thread.join();
  // Connection threads are joined only after the accept thread, so no new ones are added to the
  // vector while it is walked.
  for (auto& connection : _connections) connection.join();
  close(_listener);
  close(_wake[0]);
  close(_wake[1]);
}

std::string HttpServer::origin() const { return "http://127.0.0.1:" + std::to_string(_port); }

void HttpServer::setReply(const std::string& target, Reply reply) {
  std::lock_guard lock(_mutex);
  _replies[target] = std::move(reply);
}

void HttpServer::setDefaultReply(Reply reply) {
  std::lock_guard lock(_mutex);
  _default = std::move(reply);
}

std::vector<HttpServer::Recorded> HttpServer::requests() const {
  std::lock_guard lock(_mutex);
  return _requests;
}

size_t HttpServer::requestCount() const {
  std::lock_guard lock(_mutex);
  return _requests.size();
}

// Decodes a form-encoded body: "a=1&b=x%20y+z" gives (a, "1") and (b, "x y z"). A '%' without two
// characters after it is kept as is.
std::vector<std::pair<std::string, std::string>> HttpServer::formFields(const std::string& body) {
  auto decode = [](const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '+') {
        out += ' ';
      } else if (text[i] == '%' && i + 2 < text.size()) {
        out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
        i += 2;
      } else {
        out += text[i];
      }
    }
    return out;
  };
  std::vector<std::pair<std::string, std::string>> fields;
  size_t start = 0;
  while (start < body.size()) {
    size_t end = body.find('&', start);
    if (end == std::string::npos) end = body.size();
    const std::string part = body.substr(start, end - start);
    // A part without '=' becomes a name with an empty value, and "&&" yields an empty pair.
    const size_t equals = part.find('=');
    fields.emplace_back(decode(part.substr(0, equals)),
                        equals == std::string::npos ? "" : decode(part.substr(equals + 1)));
    start = end + 1;
  }
  return fields;
}

void HttpServer::clearRequests() {
  std::lock_guard lock(_mutex);
  _requests.clear();
}

void HttpServer::serve() {
  for (;;) {
    pollfd fds[2] = {{_listener, POLLIN, 0}, {_wake[0], POLLIN, 0}};
    // A failed poll (for example one interrupted by a signal) is simply retried.
    if (poll(fds, 2, -1) < 0) continue;
    // The wake pipe is checked before accepting, so shutdown wins even if connections are waiting.
    if (fds[1].revents) return;
    int fd = accept4(_listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lock(_mutex);
    // Each thread is kept until the destructor joins it.
    _connections.emplace_back([this, fd] {
      handle(fd);
      close(fd);
    });
  }
}

void HttpServer::handle(int fd) {
  std::string buffer;
  size_t headerEnd;
  // Reads until the blank line that ends the headers.
  while ((headerEnd = buffer.find("\r\n\r\n")) == std::string::npos) {
    if (!readMore(fd, buffer)) return;
  }
  Recorded request;
  std::string head = buffer.substr(0, headerEnd);
  size_t lineEnd = head.find("\r\n");
  std::string requestLine = head.substr(0, lineEnd);
  size_t firstBlank = requestLine.find(' ');
  size_t secondBlank = requestLine.find(' ', firstBlank + 1);
  // A request line without two spaces is dropped unlogged and unanswered.
  if (firstBlank == std::string::npos || secondBlank == std::string::npos) return;
  request.method = requestLine.substr(0, firstBlank);
  request.target = requestLine.substr(firstBlank + 1, secondBlank - firstBlank - 1);
  size_t position = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
  while (position < head.size()) {
    size_t end = head.find("\r\n", position);
    if (end == std::string::npos) end = head.size();
    std::string line = head.substr(position, end - position);
    if (size_t colon = line.find(':'); colon != std::string::npos) {
      std::string name = line.substr(0, colon);
      // Header names are lowercased so lookups match any case. A repeated header keeps its last
      // value.
      std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
      std::string value = line.substr(colon + 1);
      value.erase(0, value.find_first_not_of(' '));
      request.headers[name] = value;
    }
    position = end + 2;
  }
  size_t contentLength = 0;
  if (auto it = request.headers.find("content-length"); it != request.headers.end())
    contentLength = std::min<size_t>(std::stoul(it->second), kMaxRequestBytes);
  // Reads until the whole declared body has arrived.
  while (buffer.size() - (headerEnd + 4) < contentLength) {
    if (!readMore(fd, buffer)) return;
  }
  request.body = buffer.substr(headerEnd + 4, contentLength);

  Reply reply;
  {
    std::unique_lock lock(_mutex);
    auto it = _replies.find(request.target);
    // Matched against the exact target, query string included; anything else gets `_default`.
    reply = it != _replies.end() ? it->second : _default;
    // Logged before the delay, so requestCount() already includes a request whose reply is still
    // waiting.
    _requests.push_back(request);
    // wait_for() releases the lock while waiting, so other handlers and setters run meanwhile. If
    // `_stop` is raised during the delay, the handler returns and the client gets no response.
    if (reply.delay.count() > 0 && _stopping.wait_for(lock, reply.delay, [this] { return _stop; })) return;
  }
  std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " + reason(reply.status) + "\r\n";
  for (const auto& [name, value] : reply.headers) out += name + ": " + value + "\r\n";
  // The length is always computed from the body, and the connection is closed because each one
  // serves a single request.
  out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\nConnection: close\r\n\r\n";
  out += reply.body;
  sendAll(fd, out);
}

}  // namespace testsupport
