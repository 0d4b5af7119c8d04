/*
 * Serves a simulated Mac on a bus object with machine, control and privileged interfaces. Most
 * methods go through method, which turns a handler's exception into a D-Bus error reply;
 * CreateAuthorization and RunScript are registered directly because they answer later, after an
 * authentication agent or a script thread. A caller's uid and pid come from the bus driver's
 * credentials, cached per unique sender and counted per process; when a process's last sender
 * leaves the bus, its assertions, privileged state and SMC connections go with it. Script threads
 * hand their results back through _loop.post, and the weak pointers to _alive let late callbacks
 * see that the server is gone.
 */
#include "simmac/daemon/server.h"

#include <sdbus-c++/sdbus-c++.h>

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <optional>

#include "platform/cf/plist.h"
#include "platform/log/log.h"
#include "platform/paths/paths.h"
#include "simmac/bus/protocol.h"
#include "simmac/privileged/local.h"

namespace simmac {

namespace log = platform::log;
using bus::Bytes;
using machine::Caller;
using machine::Event;
using machine::Status;
namespace sm = platform::servicemanagement;

namespace {

constexpr const char* kDriverName = "org.freedesktop.DBus";
constexpr const char* kDriverPath = "/org/freedesktop/DBus";
// Bounds every synchronous call to the bus driver (credential queries and ReloadConfig) to 2 s, in
// microseconds as sd-bus takes it.
constexpr uint64_t kDriverTimeoutMicroseconds = 2'000'000;
// A person answers the administrator's dialog; the callers' clients wait a
// little longer than this for the answer.
constexpr uint64_t kAgentTimeoutMicroseconds = 180'000'000;
// An SMC block is 80 bytes; a caller asking for more than this is refused
// before anything is allocated for it.
constexpr uint32_t kMostOutput = 4096;

// These spellings are also what SetAuthorizationAnswer accepts, so they are part of the control
// interface; a value outside the enum gives "?".
const char* answerName(privileged::Services::Answer answer) {
  switch (answer) {
    case privileged::Services::Answer::allow: return "allow";
    case privileged::Services::Answer::deny: return "deny";
    case privileged::Services::Answer::ask: return "ask";
  }
  return "?";
}

// The program a process runs, as the kernel names it (for the dialog).
std::string executableOf(pid_t pid) {
  std::error_code error;
  // Reads the kernel's link to the running executable; if it cannot be read (the process is gone,
  // or no permission), the dialog gets "process 42" for pid 42 instead.
  const auto path = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", error);
  return error ? std::string("process ") + std::to_string(pid) : path.string();
}

template <class T>
T take(sdbus::MethodCall& call) {
  // Reads the call's next argument into a value-initialized T.
  T value{};
  call >> value;
  return value;
}

}  // namespace

// Threads of the scripts that run. Ending the daemon ends the scripts.
struct Server::ScriptThreads {
  // done is set by the thread itself after its work returns, so start can tell which threads join
  // without blocking.
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex mutex;
  bool stopping = false;
  std::set<pid_t> running;
  std::list<Worker> workers;

  ~ScriptThreads() {
    {
      std::lock_guard lock(mutex);
      stopping = true;
      // kill with a negated pid signals the whole process group, so each script's children die
      // too; this comes before the joins, which would otherwise wait out every running script.
      for (pid_t pid : running) kill(-pid, SIGKILL);
    }
    for (auto& worker : workers) worker.thread.join();
  }
  void start(std::function<void()> work) {
    std::lock_guard lock(mutex);
    // Reaps finished workers under the lock before adding one, so the list holds only threads that
    // may still be running.
    for (auto it = workers.begin(); it != workers.end();) {
      if (!*it->done) {
        ++it;
        continue;
      }
      it->thread.join();
      it = workers.erase(it);
    }
    auto done = std::make_shared<std::atomic<bool>>(false);
    workers.push_back({std::thread([work = std::move(work), done] {
                         work();
                         *done = true;
                       }),
                       done});
  }
  void started(pid_t pid) {
    std::lock_guard lock(mutex);
    running.insert(pid);
    // A script that starts after the destructor's kill sweep is killed at once, so the join does
    // not wait for it.
    if (stopping) kill(-pid, SIGKILL);
  }
  void ended(pid_t pid) {
    std::lock_guard lock(mutex);
    // Forgetting an ended pid keeps the destructor from signalling a process group whose id may
    // have been reused.
    running.erase(pid);
  }
};

Server::Server(std::shared_ptr<SimulatedMac> mac, sdbus::IConnection& connection, bus::Loop& loop,
               std::string busAddress, std::optional<uid_t> servedUser)
    : _mac(std::move(mac)),
      _connection(connection),
      _loop(loop),
      _busAddress(std::move(busAddress)),
      _servedUser(servedUser),
      _privileged(privileged::Settings{privileged::defaultLauncher(), [this] { reloadBus(); }}),
      _scripts(std::make_unique<ScriptThreads>()) {
  // Every method and signal is registered before finishRegistration publishes the object; the
  // departure match and the event subscription follow, so neither can act on an object without its
  // interfaces.
  _object = sdbus::createObject(_connection, bus::kObjectPath);
  _driver = sdbus::createProxy(_connection, kDriverName, kDriverPath);
  registerMachine();
  registerControl();
  registerPrivileged();
  for (Event event : {Event::powerSourcesChanged, Event::willSleep, Event::didWake}) {
    _object->registerSignal(bus::kMachineInterface, bus::signalName(event), "");
  }
  _object->finishRegistration();

  // Matches NameOwnerChanged for every name on the bus; an empty new owner means the name left,
  // and senderLeft ignores names that never called.
  _departures = _connection.addMatch(std::string("type='signal',sender='") + kDriverName + "',path='" + kDriverPath +
                                         "',interface='" + kDriverName + "',member='NameOwnerChanged'",
                                     [this](sdbus::Message& message) {
                                       std::string name, oldOwner, newOwner;
                                       message >> name >> oldOwner >> newOwner;
                                       // The message is checked after reading, so a signal with
                                       // missing arguments is ignored.
                                       if (message && newOwner.empty()) senderLeft(name);
                                     });

  auto events = _mac->subscribe([this](Event event) { emit(event); });
  // The constructor throws if the Mac offers no subscription, so a Server without event signals
  // never exists.
  if (!events) throw std::runtime_error("the simulated Mac gives no notifications");
  _events = std::move(*events);
}

Server::~Server() {
  // Events stop first, so nothing is emitted on a half-destroyed server; resetting _alive makes
  // pending agent answers and posted script results return without touching it; ScriptThreads then
  // kills and joins the script threads.
  _events.reset();
  _departures.reset();
  _alive.reset();
  _scripts.reset();
}

void Server::method(const char* interface, const char* name, const char* in, const char* out, Handler handler) {
  // The reply is created before the handler runs so the handler writes into it; exactly one of the
  // reply or an error reply is sent. ControlError maps to the control error, PlistError to invalid
  // arguments, sdbus errors pass unchanged, and anything else is logged and becomes a generic
  // failure.
  _object->registerMethod(interface, name, in, out, [handler = std::move(handler), name](sdbus::MethodCall call) {
    sdbus::MethodReply reply;
    std::optional<sdbus::Error> error;
    try {
      reply = call.createReply();
      handler(call, reply);
    } catch (const ControlError& e) {
      error.emplace(bus::kControlError, e.what());
    } catch (const platform::cf::PlistError& e) {
      error.emplace(bus::kInvalidArgs, std::string("not a usable property list: ") + e.what());
    } catch (const sdbus::Error& e) {
      error = e;
    } catch (const std::exception& e) {
      log::write(std::string("") + name + " failed: " + e.what(), log::Level::error);
      error.emplace(bus::kFailed, e.what());
    }
    try {
      if (error) {
        call.createErrorReply(*error).send();
      } else {
        reply.send();
      }
    } catch (const sdbus::Error& e) {
      log::write(std::string("cannot answer ") + name + ": " + e.getMessage(), log::Level::warning);
    }
  });
}

// --- who calls ------------------------------------------------------------------

Caller Server::callerOf(const sdbus::MethodCall& call) {
  const std::string sender = call.getSender();
  // A cache hit skips the driver round trip; entries are removed only in senderLeft.
  if (auto it = _senders.find(sender); it != _senders.end()) return it->second;
  // Unique names are never reused, so the answer holds until the sender
  // leaves. The bus's word, never the caller's.
  auto query = _driver->createMethodCall(kDriverName, "GetConnectionCredentials");
  query << sender;
  // A synchronous driver query bounded by 2 s; its error propagates as an sdbus::Error and becomes
  // the handler's error reply.
  auto reply = _driver->callMethod(query, kDriverTimeoutMicroseconds);
  std::map<std::string, sdbus::Variant> credentials;
  reply >> credentials;
  auto uid = credentials.find("UnixUserID");
  auto pid = credentials.find("ProcessID");
  // Both uid and pid are required: a caller the bus cannot identify is refused rather than given
  // defaults.
  if (uid == credentials.end() || pid == credentials.end()) {
    throw sdbus::Error(bus::kAccessDenied, "the bus cannot tell who " + sender + " is");
  }
  const Caller caller{static_cast<uid_t>(uid->second.get<uint32_t>()), static_cast<pid_t>(pid->second.get<uint32_t>())};
  _senders.emplace(sender, caller);
  // Counts the unique names per pid: a process with two connections has count 2 and is treated as
  // ended only when both have left.
  ++_sendersOfProcess[caller.pid];
  return caller;
}

void Server::admitPrivileged(const Caller& caller) const {
  // Root always passes, and so does the served user when one is configured; anyone else is logged
  // and gets an access-denied error reply through method.
  if (caller.uid == 0 || (_servedUser && caller.uid == *_servedUser)) return;
  const std::string served = _servedUser ? "root and uid " + std::to_string(*_servedUser) : "root";
  const std::string why =
      "the privileged services of this simulated Mac serve only " + served + ", not uid " + std::to_string(caller.uid);
  log::write("refused pid " + std::to_string(caller.pid) + ": " + why, log::Level::notice);
  throw sdbus::Error(bus::kAccessDenied, why);
}

void Server::senderLeft(const std::string& sender) {
  auto it = _senders.find(sender);
  if (it == _senders.end()) return;
  const pid_t pid = it->second.pid;
  _senders.erase(it);
  // An agent that leaves is retired at once, so the next question finds no agent and is refused
  // instead of being sent to a name that is gone.
  if (_agent && _agent->sender == sender) {
    log::write("the authentication agent (pid " + std::to_string(pid) + ") left", log::Level::info);
    retireAgent();
  }
  // With count 2, the first departure leaves 1 and returns here; only the last one reaches the
  // clean-up below.
  if (--_sendersOfProcess[pid] > 0) return;
  _sendersOfProcess.erase(pid);
  // Its last connection is gone: the process has, as far as the Mac can tell.
  _mac->processEnded(pid);
  _privileged.processEnded(pid);
  // Drops the SMC connections that pid opened, so a later process with the same pid cannot use
  // them.
  std::erase_if(_smcOwners, [pid](const auto& owner) { return owner.second == pid; });
}

void Server::emit(Event event) {
  try {
    auto signal = _object->createSignal(bus::kMachineInterface, bus::signalName(event));
    _object->emitSignal(signal);
  } catch (const sdbus::Error& e) {
    log::write(std::string("cannot emit ") + bus::signalName(event) + ": " + e.getMessage(), log::Level::error);
  }
}

// --- Machine ----------------------------------------------------------------------

void Server::registerMachine() {
  const char* const I = bus::kMachineInterface;
  method(I, "Architecture", "", "s", [this](auto&, auto& reply) { reply << _mac->architecture(); });
  method(I, "ModelIdentifier", "", "s", [this](auto&, auto& reply) { reply << _mac->modelIdentifier(); });

  method(I, "SMCOpen", "", "iu", [this](auto& call, auto& reply) {
    const Caller caller = callerOf(call);
    uint32_t connection = 0;
    const Status status = _mac->smcOpen(caller, connection);
    // Ownership is recorded only on success, so SMCClose and SMCCall refuse a connection number
    // that never opened.
    if (status == machine::kSuccess) _smcOwners[connection] = caller.pid;
    reply << status << connection;
  });
  // An SMC connection is its opener's: another process (another user) may
  // neither use nor close it.
  method(I, "SMCClose", "u", "i", [this](auto& call, auto& reply) {
    const Caller caller = callerOf(call);
    const auto connection = take<uint32_t>(call);
    auto owner = _smcOwners.find(connection);
    Status status = machine::kBadArgument;
    // A connection that is unknown or opened by another pid answers kBadArgument and never reaches
    // the Mac.
    if (owner != _smcOwners.end() && owner->second == caller.pid) {
      status = _mac->smcClose(connection);
      _smcOwners.erase(owner);
    }
    reply << status;
  });
  method(I, "SMCCall", "uuayu", "iay", [this](auto& call, auto& reply) {
    const Caller caller = callerOf(call);
    const auto connection = take<uint32_t>(call);
    const auto selector = take<uint32_t>(call);
    const auto input = take<Bytes>(call);
    const auto outputSize = take<uint32_t>(call);
    // Checked before allocating: 5000 exceeds 4096 and answers kBadArgument with empty bytes,
    // while 80 allocates 80 zero bytes.
    if (outputSize > kMostOutput) {
      reply << machine::kBadArgument << Bytes{};
      return;
    }
    Bytes output(outputSize, 0);
    Status status = machine::kNotOpen;
    auto owner = _smcOwners.find(connection);
    // A connection not owned by this pid answers kNotOpen together with the zero-filled output.
    if (owner != _smcOwners.end() && owner->second == caller.pid) {
      status = _mac->smcCall(connection, selector, input, output);
    }
    reply << status << output;
  });

  method(I, "HasRegistryEntry", "s", "b",
         [this](auto& call, auto& reply) { reply << _mac->hasRegistryEntry(take<std::string>(call)); });
  method(I, "RegistryProperties", "s", "aay", [this](auto& call, auto& reply) {
    reply << bus::encodeOptional(_mac->registryProperties(take<std::string>(call)));
  });
  method(I, "PowerSources", "", "aay",
         [this](auto&, auto& reply) { reply << bus::encodeOptional(_mac->powerSources()); });
  method(I, "ExternalAdapterDetails", "", "aay",
         [this](auto&, auto& reply) { reply << bus::encodeOptional(_mac->externalAdapterDetails()); });

  method(I, "SetSystemPowerSetting", "say", "i", [this](auto& call, auto& reply) {
    const Caller caller = callerOf(call);
    const auto key = take<std::string>(call);
    // Bytes that do not decode throw PlistError, which method answers as invalid arguments.
    const cf::Value value = bus::decode(take<Bytes>(call));
    reply << _mac->setSystemPowerSetting(caller, key, value);
  });
  method(I, "SystemPowerSettings", "", "ay",
         [this](auto&, auto& reply) { reply << bus::encode(_mac->systemPowerSettings()); });
  method(I, "CreateAssertion", "sus", "iu", [this](auto& call, auto& reply) {
    const Caller caller = callerOf(call);
    const auto type = take<std::string>(call);
    const auto level = take<uint32_t>(call);
    const auto name = take<std::string>(call);
    uint32_t id = 0;
    // id stays 0 unless the Mac assigns one.
    const Status status = _mac->createAssertion(caller, type, level, name, id);
    reply << status << id;
  });
  method(I, "ReleaseAssertion", "u", "i", [this](auto& call, auto& reply) {
    const Caller caller = callerOf(call);
    reply << _mac->releaseAssertion(caller, take<uint32_t>(call));
  });
  method(I, "AssertionsByProcess", "", "aay",
         [this](auto&, auto& reply) { reply << bus::encodeOptional(_mac->assertionsByProcess()); });
}

// --- control ----------------------------------------------------------------------

void Server::registerControl() {
  const char* const I = bus::kControlInterface;
  method(I, "Status", "", "s", [this](auto&, auto& reply) {
    // Appends the current authorization answer and the agent's pid and uid, or "none", to the
    // Mac's own description.
    const std::string agent =
        _agent ? "pid " + std::to_string(_agent->caller.pid) + ", uid " + std::to_string(_agent->caller.uid) : "none";
    reply << describe(_mac->snapshot()) + "authorization: " + answerName(_privileged.answer()) + "\nagent: " + agent +
                 "\n";
  });
  method(I, "SetAdapterPlugged", "b", "", [this](auto& call, auto&) {
    const bool plugged = take<bool>(call);
    _mac->setAdapterPlugged(plugged);
    log::write(std::string("adapter ") + (plugged ? "plugged in" : "unplugged"), log::Level::info);
  });
  method(I, "SetLevel", "d", "", [this](auto& call, auto&) { _mac->setLevel(take<double>(call)); });
  method(I, "SetTemperature", "ad", "", [this](auto& call, auto&) {
    const auto value = take<std::vector<double>>(call);
    // Takes an array of at most one value: an empty array clears the temperature, two or more
    // values are refused.
    if (value.size() > 1) throw sdbus::Error(bus::kInvalidArgs, "one temperature at most");
    _mac->setTemperature(value.empty() ? std::nullopt : std::optional(value.front()));
  });
  method(I, "SetLidClosed", "b", "", [this](auto& call, auto&) { _mac->setLidClosed(take<bool>(call)); });
  method(I, "Sleep", "", "b", [this](auto&, auto& reply) { reply << _mac->sleep(); });
  method(I, "Wake", "", "b", [this](auto&, auto& reply) { reply << _mac->wake(); });
  method(I, "SetSpeed", "d", "", [this](auto& call, auto&) { _mac->setSpeed(take<double>(call)); });
  // What the privileged services decide is root's and the served user's to
  // set, not every account's.
  auto setAnswer = [this](const sdbus::MethodCall& call, privileged::Services::Answer answer) {
    // The admission check runs before anything changes, so a refused caller leaves the answer as
    // it was.
    admitPrivileged(callerOf(call));
    _privileged.setAnswer(answer);
    log::write(std::string("the administrator's answer is now: ") + answerName(answer), log::Level::info);
  };
  method(I, "SetAuthorizationAllowed", "b", "", [setAnswer](auto& call, auto&) {
    setAnswer(call, take<bool>(call) ? privileged::Services::Answer::allow : privileged::Services::Answer::deny);
  });
  method(I, "SetAuthorizationAnswer", "s", "", [setAnswer](auto& call, auto&) {
    const auto name = take<std::string>(call);
    for (auto answer :
         {privileged::Services::Answer::allow, privileged::Services::Answer::deny, privileged::Services::Answer::ask}) {
      // Accepts only the exact answerName spellings; anything else, including "?", is refused with
      // the valid choices listed.
      if (name == answerName(answer)) return setAnswer(call, answer);
    }
    throw sdbus::Error(bus::kInvalidArgs, "the answer is allow, deny or ask, not \"" + name + "\"");
  });
}

// --- privileged services ------------------------------------------------------------

void Server::reloadBus() {
  // Asks the bus driver to reread its configuration; the privileged services are given this as a
  // callback, and the call waits at most 2 s.
  _driver->callMethod("ReloadConfig").onInterface(kDriverName).withTimeout(kDriverTimeoutMicroseconds);
}

void Server::registerPrivileged() {
  const char* const I = bus::kPrivilegedInterface;
  // Registered directly rather than through method, because the reply may have to wait for the
  // administrator.
  _object->registerMethod(I, "CreateAuthorization", "asu", "it",
                          [this](sdbus::MethodCall call) { createAuthorization(std::move(call)); });
  method(I, "FreeAuthorization", "tu", "i", [this](auto& call, auto& reply) {
    const Caller caller = callerOf(call);
    admitPrivileged(caller);
    const auto reference = take<uint64_t>(call);
    reply << _privileged.freeAuthorization(caller, reference, take<uint32_t>(call));
  });
  method(I, "JobBless", "ust", "is", [this](auto& call, auto& reply) {
    const Caller caller = callerOf(call);
    admitPrivileged(caller);
    const auto domain = take<uint32_t>(call);
    const auto label = take<std::string>(call);
    const auto authorization = take<uint64_t>(call);
    // Domain numbers above userLaunchd are refused before the cast to sm::Domain.
    if (domain > static_cast<uint32_t>(sm::Domain::userLaunchd))
      throw sdbus::Error(bus::kInvalidArgs, "no such domain");
    const auto error = _privileged.bless(caller, static_cast<sm::Domain>(domain), label, authorization);
    // Success is code 0 with an empty description, which the client reads as no error.
    reply << (error ? static_cast<int32_t>(error->code) : 0) << (error ? error->localizedDescription : "");
  });
  _object->registerMethod(I, "RunScript", "s", "aay", [this](sdbus::MethodCall call) { runScript(std::move(call)); });
  method(I, "RegisterAuthenticationAgent", "o", "", [this](auto& call, auto&) {
    const Caller caller = callerOf(call);
    admitPrivileged(caller);
    // The agent's object path comes from the call, and the caller's unique name becomes the
    // proxy's destination.
    registerAgent(caller, call.getSender(), take<sdbus::ObjectPath>(call));
  });
}

void Server::registerAgent(const Caller& caller, const std::string& sender, const std::string& path) {
  if (path.empty()) throw sdbus::Error(bus::kInvalidArgs, "the agent's object path is empty");
  // The latest agent serves; one that leaves the bus is forgotten.
  retireAgent();
  // The proxy targets the registering connection's unique name, so questions go only to that
  // connection.
  _agent = Agent{sender, caller, sdbus::createProxy(_connection, sender, path)};
  log::write("authentication agent: pid " + std::to_string(caller.pid) + ", uid " + std::to_string(caller.uid) + " (" +
                 sender + " " + path + ")",
             log::Level::info);
}

void Server::retireAgent() {
  // Its questions still wait for their answers (the bus answers for an agent
  // that left): dropping the proxy would drop them, and their callers would
  // wait out their time-out.
  if (_agent) _retiredAgents.push_back(std::move(_agent->proxy));
  _agent.reset();
}

void Server::askAdministrator(const Caller& caller, const std::vector<std::string>& rights, const std::string& script,
                              std::function<void(bool)> answered) {
  // Without "ask", the answer is given at once, allow meaning true, and no agent is involved.
  if (_privileged.answer() != privileged::Services::Answer::ask) {
    return answered(_privileged.answer() == privileged::Services::Answer::allow);
  }
  if (!_agent) {
    log::write("refused pid " + std::to_string(caller.pid) + ": no authentication agent to ask the administrator",
               log::Level::notice);
    return answered(false);
  }
  // Each question gets a new number, which the agent uses to match a later CancelAuthentication to
  // its dialog.
  const uint64_t question = ++_nextQuestion;
  try {
    auto ask = _agent->proxy->createMethodCall(bus::kAgentInterface, "BeginAuthentication");
    ask << question << executableOf(caller.pid) << static_cast<uint32_t>(caller.pid)
        << static_cast<uint32_t>(caller.uid) << rights << script;
    // The raw pointer is compared later to tell whether the agent that was asked is still the
    // current one.
    auto* proxy = _agent->proxy.get();
    _agent->proxy->callMethod(
        ask,
        [this, alive = std::weak_ptr<bool>(_alive), proxy, question, pid = caller.pid, answered](
            sdbus::MethodReply& reply, const sdbus::Error* error) {
          // An expired _alive means the server is gone, so the callback returns without touching
          // it.
          if (alive.expired()) return;
          bool allowed = false;
          if (error) {
            log::write("the authentication agent did not answer for pid " + std::to_string(pid) + ": " +
                           error->getName() + " " + error->getMessage(),
                       log::Level::notice);
            // Its dialog may still be up: nobody waits for it any more.
            if (_agent && _agent->proxy.get() == proxy) {
              try {
                auto cancel = proxy->createMethodCall(bus::kAgentInterface, "CancelAuthentication");
                cancel << question;
                cancel.dontExpectReply();
                proxy->callMethod(cancel);
              } catch (const sdbus::Error&) {
              }
            }
          } else {
            // A reply that cannot be read leaves allowed false, so any error counts as a refusal.
            reply >> allowed;
          }
          log::write(
              "the administrator " + std::string(allowed ? "allowed" : "refused") + " pid " + std::to_string(pid),
              log::Level::notice);
          answered(allowed);
        },
        kAgentTimeoutMicroseconds);
  } catch (const sdbus::Error& e) {
    log::write("cannot ask the authentication agent: " + e.getMessage(), log::Level::warning);
    // A question that cannot even be sent is treated as a refusal, so answered runs exactly once
    // on every path.
    answered(false);
  }
}

// Answered once the administrator has, from the loop; the loop serves other
// callers meanwhile.
void Server::createAuthorization(sdbus::MethodCall call) {
  auto fail = [&call](const sdbus::Error& error) {
    try {
      call.createErrorReply(error).send();
    } catch (const sdbus::Error& e) {
      log::write("cannot answer CreateAuthorization: " + e.getMessage(), log::Level::warning);
    }
  };
  Caller caller;
  std::vector<std::string> rights;
  uint32_t flags = 0;
  // Unknown callers, refused callers and unreadable arguments get an error reply at once, before
  // any agent is asked.
  try {
    caller = callerOf(call);
    admitPrivileged(caller);
    call >> rights >> flags;
  } catch (const sdbus::Error& e) {
    return fail(e);
  }
  const std::string sender = call.getSender();
  // Captures the call and everything it needs by value, so the reply can still be sent after this
  // method has returned.
  auto finish = [this, call, caller, rights, flags, sender](std::optional<bool> answered) {
    sm::AuthorizationReference reference = 0;
    sm::AuthorizationStatus status = sm::kAuthorizationDenied;
    // A caller that left while the administrator was asked gets nothing: its
    // process id may already be another's.
    if (_senders.contains(sender)) {
      status = _privileged.createAuthorization(caller, rights, flags, &reference, answered);
    }
    try {
      auto reply = call.createReply();
      reply << status << reference;
      reply.send();
    } catch (const sdbus::Error& e) {
      log::write("cannot answer CreateAuthorization: " + e.getMessage(), log::Level::warning);
    }
  };
  // When the request does not need the administrator, finish runs at once with no answer and the
  // privileged services decide alone.
  if (!privileged::Services::asksAdministrator(rights, flags)) return finish(std::nullopt);
  askAdministrator(caller, rights, "", [finish](bool allowed) { finish(allowed); });
}

// Answered when the script has ended, from the loop; the loop serves other
// callers meanwhile, and a script may call the daemon itself.
void Server::runScript(sdbus::MethodCall call) {
  auto answer = [](const sdbus::MethodCall& call, const std::optional<cf::Dictionary>& error) {
    try {
      auto reply = call.createReply();
      reply << bus::encodeOptional(error);
      reply.send();
    } catch (const sdbus::Error& e) {
      log::write("cannot answer RunScript: " + e.getMessage(), log::Level::warning);
    }
  };
  try {
    admitPrivileged(callerOf(call));
  } catch (const sdbus::Error& e) {
    call.createErrorReply(e).send();
    return;
  }
  std::string path;
  try {
    call >> path;
    // A call without a string argument is refused as invalid arguments.
    if (!call) throw sdbus::Error(bus::kInvalidArgs, "RunScript takes the script's path");
  } catch (const sdbus::Error& e) {
    call.createErrorReply(sdbus::Error(bus::kInvalidArgs, e.getMessage())).send();
    return;
  }
  // The second callerOf hits the cache filled by the admission check above.
  askAdministrator(callerOf(call), {}, path, [this, call, path, answer](bool allowed) {
    // admitScript returns a refusal dictionary, which is sent as the reply, or nothing, in which
    // case the script starts.
    if (auto refusal = _privileged.admitScript(allowed)) return answer(call, refusal);
    startScript(call, path);
  });
}

void Server::startScript(sdbus::MethodCall call, const std::string& path) {
  auto answer = [](const sdbus::MethodCall& call, const std::optional<cf::Dictionary>& error) {
    try {
      auto reply = call.createReply();
      reply << bus::encodeOptional(error);
      reply.send();
    } catch (const sdbus::Error& e) {
      log::write("cannot answer RunScript: " + e.getMessage(), log::Level::warning);
    }
  };
  log::write("running " + path + " with administrator rights", log::Level::notice);
  // The waiting call stays in _scriptCalls on the loop's side; the script thread carries only this
  // id.
  const uint64_t id = ++_nextScript;
  _scriptCalls.emplace(id, std::make_unique<sdbus::MethodCall>(std::move(call)));
  // Passes the system root and the daemon's bus address, so a script can reach the daemon itself.
  const privileged::ScriptEnvironment environment{platform::paths::systemRoot(), _busAddress};
  _scripts->start([this, scripts = _scripts.get(), id, path, environment, alive = std::weak_ptr<bool>(_alive), answer] {
    pid_t pid = -1;
    // Registering the pid as soon as the script starts lets the destructor kill it while it runs.
    auto result = privileged::runScript(path, environment, [&](pid_t started) {
      pid = started;
      scripts->started(started);
    });
    // pid stays -1 when the script never started, and then there is nothing to unregister.
    if (pid > 0) scripts->ended(pid);
    // The result goes back to the loop thread, which owns _scriptCalls; once the server is gone,
    // or the id is no longer waiting, it is dropped.
    _loop.post([this, id, result, alive, answer] {
      if (alive.expired()) return;
      auto waiting = _scriptCalls.find(id);
      if (waiting == _scriptCalls.end()) return;
      answer(*waiting->second, result);
      _scriptCalls.erase(waiting);
    });
  });
}

}  // namespace simmac
