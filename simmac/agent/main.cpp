// simmac-auth-agent: shows the administrator's dialog of the simulated Mac
// on this display. It registers with simmac on the system bus
// (DBUS_SYSTEM_BUS_ADDRESS) and answers simmac's questions with what the
// person chooses; it registers again whenever simmac starts anew. Run it as
// the user of the display (scripts/run does); simmac accepts it from root
// and the user it serves only.
//
// The bus is served by a loop on a thread of its own (sd-bus is not
// thread-safe); the dialogs live on Qt's main thread. Exits with 1 when the
// bus goes away or simmac refuses the registration.
#include <sdbus-c++/sdbus-c++.h>

#include <QApplication>
#include <QPointer>

#include <iostream>
#include <map>
#include <memory>

#include "platform/log/log.h"
#include "simmac/agent/agent_dialog.h"
#include "simmac/bus/loop.h"
#include "simmac/bus/protocol.h"

namespace {

namespace agent = simmac::agent;
namespace bus = simmac::bus;
namespace log = platform::log;

constexpr const char* kAgentPath = "/de/quorvantis/simmac/AuthenticationAgent";
constexpr const char* kDriverName = "org.freedesktop.DBus";
constexpr const char* kDriverPath = "/org/freedesktop/DBus";

// The bus side, on the loop's thread only.
class Agent {
 public:
  Agent(bus::Loop& loop, const std::string& address) : _loop(loop), _connection(bus::connect(address)) {
    _object = sdbus::createObject(*_connection, kAgentPath);
    _object->registerMethod(bus::kAgentInterface, "BeginAuthentication", "tsuuass", "b",
                            [this](sdbus::MethodCall call) { begin(std::move(call)); });
    _object->registerMethod(bus::kAgentInterface, "CancelAuthentication", "t", "",
                            [this](sdbus::MethodCall call) { cancel(std::move(call)); });
    _object->finishRegistration();
    _driver = sdbus::createProxy(*_connection, kDriverName, kDriverPath);
    _simmacMoved = _connection->addMatch(std::string("type='signal',sender='") + kDriverName +
                                             "',member='NameOwnerChanged',arg0='" + bus::kBusName + "'",
                                         [this](sdbus::Message& message) {
                                           std::string name, oldOwner, newOwner;
                                           message >> name >> oldOwner >> newOwner;
                                           if (!message || newOwner.empty()) return;
                                           try {
                                             registerWithSimmac();
                                           } catch (const sdbus::Error& e) {
                                             log::write("cannot register with the new simmac: " + e.getMessage(),
                                                        log::Level::error);
                                           }
                                         });
    _loop.serve(_connection.get());
  }

  // Throws sdbus::Error when simmac is not there or refuses.
  void registerWithSimmac() {
    auto proxy = sdbus::createProxy(*_connection, bus::kBusName, bus::kObjectPath);
    proxy->callMethod("RegisterAuthenticationAgent")
        .onInterface(bus::kPrivilegedInterface)
        .withArguments(sdbus::ObjectPath(kAgentPath))
        .withTimeout(std::chrono::seconds(5));
    log::write("registered with simmac", log::Level::info);
  }

  // From the main thread, through the loop.
  void answer(uint64_t id, bool allowed) {
    auto waiting = _waiting.find(id);
    if (waiting == _waiting.end()) return;
    try {
      auto reply = waiting->second.createReply();
      reply << allowed;
      reply.send();
    } catch (const sdbus::Error& e) {
      log::write("cannot answer simmac: " + e.getMessage(), log::Level::warning);
    }
    _waiting.erase(waiting);
  }

 private:
  // Only simmac asks: a question from anyone else (a dialog of theirs on
  // this display) is refused.
  bool fromSimmac(const sdbus::MethodCall& call) {
    try {
      std::string owner;
      _driver->callMethod("GetNameOwner")
          .onInterface(kDriverName)
          .withArguments(std::string(bus::kBusName))
          .storeResultsTo(owner);
      return !owner.empty() && owner == call.getSender();
    } catch (const sdbus::Error&) {
      return false;
    }
  }

  void begin(sdbus::MethodCall call) {
    if (!fromSimmac(call)) {
      call.createErrorReply(sdbus::Error(bus::kAccessDenied, "only simmac asks the administrator")).send();
      return;
    }
    agent::Request request;
    uint32_t pid = 0, uid = 0;
    call >> request.id >> request.program >> pid >> uid >> request.rights >> request.script;
    request.pid = static_cast<pid_t>(pid);
    request.uid = static_cast<uid_t>(uid);
    _waiting.insert_or_assign(request.id, call);
    QMetaObject::invokeMethod(
        qApp, [this, request] { show(request); }, Qt::QueuedConnection);
  }

  void cancel(sdbus::MethodCall call) {
    if (!fromSimmac(call)) return;
    uint64_t id = 0;
    call >> id;
    _waiting.erase(id);
    QMetaObject::invokeMethod(
        qApp, [this, id] { close(id); }, Qt::QueuedConnection);
  }

  // --- the main thread ------------------------------------------------------------

  void show(const agent::Request& request) {
    auto* dialog = new agent::AgentDialog(request, [this](uint64_t id, bool allowed) {
      _dialogs.erase(id);
      _loop.post([this, id, allowed] { answer(id, allowed); });
    });
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    _dialogs[request.id] = dialog;
    dialog->show();
    dialog->raise();
    dialog->activateWindow();
  }

  void close(uint64_t id) {
    auto dialog = _dialogs.find(id);
    if (dialog == _dialogs.end()) return;
    QPointer<agent::AgentDialog> shown = dialog->second;
    _dialogs.erase(dialog);
    if (shown) shown->reject();  // its answer finds nobody waiting
  }

  bus::Loop& _loop;
  std::unique_ptr<sdbus::IConnection> _connection;
  std::unique_ptr<sdbus::IObject> _object;
  std::unique_ptr<sdbus::IProxy> _driver;
  std::unique_ptr<void, std::function<void(void*)>> _simmacMoved;
  std::map<uint64_t, sdbus::MethodCall> _waiting;             // loop thread
  std::map<uint64_t, QPointer<agent::AgentDialog>> _dialogs;  // main thread
};

}  // namespace

int main(int argc, char** argv) {
  log::open("simmac-auth-agent");
  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("simmac-auth-agent"));
  QApplication::setQuitOnLastWindowClosed(false);

  const std::string address = bus::systemBusAddress();
  // The loop ends (and its thread is joined) before the agent it serves.
  std::unique_ptr<Agent> agent;
  auto loop = std::make_unique<bus::Loop>();
  try {
    agent = std::make_unique<Agent>(*loop, address);
    agent->registerWithSimmac();
  } catch (const sdbus::Error& e) {
    std::cerr << "simmac-auth-agent: cannot serve simmac on " << address << ": " << e.getName() << ": "
              << e.getMessage() << "\n";
    return 1;
  }
  loop->onConnectionLost([](const std::string& why) {
    std::cerr << "simmac-auth-agent: lost the bus: " << why << "\n";
    QMetaObject::invokeMethod(
        qApp, [] { QApplication::exit(1); }, Qt::QueuedConnection);
  });
  loop->start();
  const int status = QApplication::exec();
  loop.reset();
  return status;
}
