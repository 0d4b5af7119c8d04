/*
 * Runs the simulated-machine daemon. It loads the profile and speed into a SimulatedMac,
 * optionally points system paths at a root and writes the system version there, then blocks SIGINT
 * and SIGTERM into a signalfd, connects to the bus, builds the Server and claims the bus name. One
 * bus::Loop serves the connection, advances the machine by the real time elapsed on each tick, and
 * stops on a signal or a lost connection. The status records which of the two ended the loop, and
 * the server is destroyed once the loop has returned.
 */
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <sdbus-c++/sdbus-c++.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>

#include "platform/fileio/fileio.h"
#include "platform/log/log.h"
#include "platform/paths/paths.h"
#include "simmac/bus/loop.h"
#include "simmac/bus/protocol.h"
#include "simmac/daemon/server.h"
#include "simmac/tool/tool.h"

namespace simmac::tool {

namespace log = platform::log;

namespace {

// A few times a second keeps the battery's numbers moving smoothly.
constexpr std::chrono::milliseconds kTick{250};

// Logs the message as an error and yields kFailed, so each failure path can be a single `return
// fail(...)`.
int fail(const std::string& message) {
  log::write("" + message, log::Level::error);
  return kFailed;
}

// SIGINT and SIGTERM as a descriptor the loop watches.
int signalDescriptor() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // The signals must be blocked process-wide first, or their default action would end the process
  // before the descriptor could report them. A -1 here leaves errno set for the caller's message.
  if (sigprocmask(SIG_BLOCK, &set, nullptr) != 0) return -1;
  // Nonblocking, so the read in the loop's handler never stalls; close-on-exec keeps the
  // descriptor out of child processes.
  return signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
}

}  // namespace

int serve(const ServeOptions& options) {
  log::open("simmac");
  std::shared_ptr<SimulatedMac> mac;
  try {
    mac = SimulatedMac::fromProfile(options.profile);
    mac->setSpeed(options.speed);
  } catch (const ProfileError& e) {
    return fail(e.what());
  } catch (const ControlError& e) {
    return fail(std::string("--speed: ") + e.what());
  } catch (const std::exception& e) {
    return fail("cannot load the profile " + options.profile + ": " + e.what());
  }

  std::optional<std::filesystem::path> root = options.systemRoot;
  // The option wins. The environment variable is used only when no option was given and the
  // variable is set and non-empty; an empty value counts as unset.
  if (const char* variable = std::getenv("KALVENTO_SYSTEM_ROOT"); !root && variable && *variable) root = variable;
  if (root) {
    // Anchors, installed helpers and their jobs live under it too.
    platform::paths::setSystemRoot(*root);
    try {
      // A failure here ends the run before the bus is touched.
      mac->writeSystemVersion(*root);
    } catch (const std::exception& e) {
      return fail("cannot write the system version under " + root->string() + ": " + e.what());
    }
  }

  const platform::fileio::UniqueFd signals(signalDescriptor());
  // A failed descriptor tests false. errno still holds the reason from the failing sigprocmask or
  // signalfd call.
  if (!signals) return fail(std::string("cannot watch for signals: ") + std::strerror(errno));

  const std::string address = bus::systemBusAddress();
  std::unique_ptr<sdbus::IConnection> connection;
  try {
    connection = bus::connect(address);
  } catch (const sdbus::Error& e) {
    return fail("cannot reach the bus at " + address + ": " + e.getMessage());
  }
  bus::Loop loop;
  std::unique_ptr<Server> server;
  try {
    server = std::make_unique<Server>(mac, *connection, loop, address, options.user);
    // The name is claimed only after the Server exists. A failure in either step is reported with
    // the hint that another instance may already hold the name.
    connection->requestName(bus::kBusName);
  } catch (const std::exception& e) {
    return fail("cannot serve " + std::string(bus::kBusName) + " on " + address +
                " (is another simmac running?): " + e.what());
  }

  // Stays kOK unless the connection-lost handler replaces it.
  int status = kOK;
  loop.serve(connection.get());
  loop.onConnectionLost([&](const std::string& why) {
    status = fail("lost the bus at " + address + ": " + why);
    loop.stop();
  });
  // Each tick passes the real interval since the previous one, not kTick, so a late tick does not
  // slow the simulation. For example, a tick arriving 300 ms after the last one elapses 300 ms.
  auto last = std::chrono::steady_clock::now();
  loop.every(kTick, [&] {
    const auto now = std::chrono::steady_clock::now();
    mac->elapse(now - last);
    last = now;
  });
  loop.watch(signals.get(), [&] {
    signalfd_siginfo info;
    // The siginfo is read only to drain the descriptor. Which of the two signals came does not
    // matter, since both stop the loop.
    [[maybe_unused]] auto read = ::read(signals.get(), &info, sizeof info);
    loop.stop();
  });

  log::write("serving " + mac->profile().name + " (" + mac->profile().modelIdentifier + ") as " + bus::kBusName +
                 " on " + address,
             log::Level::notice);
  // Blocks until a signal or a lost connection calls stop.
  loop.run();
  log::write("stopped", log::Level::notice);
  // The server is destroyed explicitly once the loop has stopped, before returning the status.
  server.reset();
  return status;
}

}  // namespace simmac::tool
