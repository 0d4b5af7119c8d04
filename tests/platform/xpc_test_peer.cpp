// The other end of the XPC tests, as a program of its own:
//   xpc_test_peer serve NAME        a listener with echo, pid and hang; admits everyone
//   xpc_test_peer call NAME TEXT    one echo through a Connection; prints "reply TEXT"
//                                   or "error NAME MESSAGE"
//   xpc_test_peer flood NAME        echo calls without end, many in flight, answers unread
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <string>

#include "platform/xpc/xpc.h"
#include "tests/platform/xpc_test_names.h"

namespace xpc = platform::xpc;
namespace dispatch = platform::dispatch;

namespace {

int serve(const std::string& name) {
  xpc::Interface interface {
    xpctest::kInterface, xpctest::kPath, {}
  };
  interface.methods.push_back(xpc::method<std::string>(
      "echo", xpc::returns<std::string>, [](xpc::Reply<std::string> reply, std::string text) { reply(text); }));
  interface.methods.push_back(xpc::method<>(
      "pid", xpc::returns<uint32_t>, [](xpc::Reply<uint32_t> reply) { reply(static_cast<uint32_t>(getpid())); }));
  interface.methods.push_back(xpc::method<>("hang", xpc::returns<std::string>, [](xpc::Reply<std::string>) {}));
  xpc::Listener listener(name, std::move(interface));
  listener.setDelegate([](const xpc::Peer&) { return true; });
  listener.setInvalidationHandler([] { _exit(0); });  // the bus has gone
  try {
    listener.resume();
  } catch (const xpc::Exception& e) {
    std::cerr << e.error().name << ": " << e.error().message << "\n";
    return 1;
  }
  for (;;) pause();
}

int call(const std::string& name, const std::string& text) {
  xpc::Connection connection(name, xpctest::kPath, xpctest::kInterface);
  auto done = std::make_shared<dispatch::Semaphore>();
  auto outcome = std::make_shared<std::string>();
  connection.call<std::string>(
      "echo",
      [done, outcome](std::string reply) {
        *outcome = "reply " + reply;
        done->signal();
      },
      [done, outcome](const xpc::Error& error) {
        *outcome = "error " + error.name + " " + error.message;
        done->signal();
      },
      text);
  if (!done->wait(dispatch::after(std::chrono::seconds(10)))) {
    std::cout << "no answer\n";
    return 2;
  }
  std::cout << *outcome << "\n";
  return outcome->rfind("reply ", 0) == 0 ? 0 : 1;
}

// Single-threaded, so the bus connection needs no loop thread of ours.
int flood(const std::string& name) {
  auto bus = sdbus::createSessionBusConnectionWithAddress(xpc::systemBusAddress());
  auto proxy = sdbus::createProxy(*bus, name, xpctest::kPath);
  int inFlight = 0;
  for (;;) {
    while (inFlight < 64) {
      auto message = proxy->createMethodCall(xpctest::kInterface, "echo");
      message << std::string("flood");
      proxy->callMethod(
          message, [&](sdbus::MethodReply&, const sdbus::Error*) { --inFlight; }, std::chrono::seconds(30));
      ++inFlight;
    }
    while (bus->processPendingRequest()) {
    }
    const auto data = bus->getEventLoopPollData();
    pollfd fd{data.fd, data.events, 0};
    poll(&fd, 1, data.getPollTimeout());
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "serve" && argc == 3) return serve(argv[2]);
  if (mode == "call" && argc == 4) return call(argv[2], argv[3]);
  if (mode == "flood" && argc == 3) return flood(argv[2]);
  std::cerr << "usage: xpc_test_peer serve NAME | call NAME TEXT | flood NAME\n";
  return 64;
}
