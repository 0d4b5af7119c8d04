// The simmac daemon's object on the bus: serves one SimulatedMac's Machine
// calls and control calls, and emits its events as signals. Who calls is
// what the bus says about the sender; a process's assertions and SMC
// connections end when its last connection leaves the bus.
//
// Everything runs on the thread that serves the connection (the loop's),
// except scripts run with administrator rights: each runs on a thread of its
// own and its answer goes back to the loop.
#pragma once

#include <sys/types.h>

#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/machine/machine.h"
#include "simmac/bus/loop.h"
#include "simmac/model/simulated_mac.h"
#include "simmac/privileged/services.h"

namespace sdbus {
class IConnection;
class IObject;
class IProxy;
class MethodCall;
class MethodReply;
}  // namespace sdbus

namespace simmac {

class Server {
 public:
  // Registers the object on `connection`, which `loop` serves; the caller
  // then takes the name. `busAddress` is the bus's address, for scripts.
  // The privileged services serve root and `servedUser` (the run's user)
  // alone: they run anything as root once the administrator allows.
  Server(std::shared_ptr<SimulatedMac> mac, sdbus::IConnection& connection, bus::Loop& loop, std::string busAddress,
         std::optional<uid_t> servedUser = std::nullopt);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

 private:
  using Handler = std::function<void(sdbus::MethodCall&, sdbus::MethodReply&)>;
  void method(const char* interface, const char* name, const char* in, const char* out, Handler handler);
  void registerMachine();
  void registerControl();
  void registerPrivileged();
  void createAuthorization(sdbus::MethodCall call);
  void runScript(sdbus::MethodCall call);
  void startScript(sdbus::MethodCall call, const std::string& path);
  void reloadBus();

  // The administrator's answer for one request: the set answer, or, when it
  // is "ask", the authentication agent's (false when there is none or it
  // does not answer in time). `answered` runs on the loop's thread, at once
  // or later; the loop serves other callers meanwhile.
  void askAdministrator(const machine::Caller& caller, const std::vector<std::string>& rights,
                        const std::string& script, std::function<void(bool)> answered);
  void registerAgent(const machine::Caller& caller, const std::string& sender, const std::string& path);
  void retireAgent();

  // The sender of `call`, from the bus; throws sdbus::Error when it cannot tell.
  machine::Caller callerOf(const sdbus::MethodCall& call);
  // Throws sdbus::Error (access denied) for a caller the privileged
  // services do not serve.
  void admitPrivileged(const machine::Caller& caller) const;
  void senderLeft(const std::string& sender);
  void emit(machine::Event event);

  std::shared_ptr<SimulatedMac> _mac;
  sdbus::IConnection& _connection;
  std::unique_ptr<sdbus::IObject> _object;
  std::unique_ptr<sdbus::IProxy> _driver;  // the bus itself
  std::unique_ptr<void, std::function<void(void*)>> _departures;
  machine::Subscription _events;

  std::map<std::string, machine::Caller> _senders;  // by unique name
  std::map<pid_t, int> _sendersOfProcess;
  std::map<uint32_t, pid_t> _smcOwners;  // SMC connection → the process that opened it

  // The authentication agent: the program that shows the administrator's
  // dialog, registered by root or the served user; gone with its sender.
  struct Agent {
    std::string sender;
    machine::Caller caller;
    std::unique_ptr<sdbus::IProxy> proxy;
  };
  std::optional<Agent> _agent;
  std::vector<std::unique_ptr<sdbus::IProxy>> _retiredAgents;  // one per agent the daemon had
  uint64_t _nextQuestion = 0;

  bus::Loop& _loop;
  const std::string _busAddress;
  const std::optional<uid_t> _servedUser;
  privileged::Services _privileged;
  // Scripts: their calls wait here (loop thread only) for their threads.
  std::map<uint64_t, std::unique_ptr<sdbus::MethodCall>> _scriptCalls;
  uint64_t _nextScript = 0;
  struct ScriptThreads;
  std::unique_ptr<ScriptThreads> _scripts;
  std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
};

}  // namespace simmac
