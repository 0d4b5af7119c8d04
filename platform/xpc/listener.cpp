#include <malloc.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <optional>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "platform/log/log.h"
#include "platform/xpc/event_loop.h"
#include "platform/xpc/xpc.h"

namespace platform::xpc {

namespace detail {
namespace {

constexpr uint64_t kBusCallTimeoutUsec = 25'000'000;

// A refused sender's first call is answered AccessDenied, so that its client
// knows; its later calls get no answer at all. dbus-daemon walks the list of
// every call awaiting a reply on the bus for each call and each reply it
// routes, and a caller may keep 128 calls pending on each of 256
// connections: answering a flood keeps the daemon routing new calls through
// that list, and it can drain the answers from our one connection only a few
// kilobytes at a time, so they queue ahead of every genuine answer. Left
// unanswered, a flood stops once its calls are all pending. What a user can
// still make the daemon do is connect anew: each new connection's calls are
// routed through the list once. So each user's first refusals are paced
// (kRefusalBurst, then kRefusalsPerSecond): a client that connects anew after
// each refusal waits for it. At most one call of each refused sender is held
// for its answer.
constexpr double kRefusalsPerSecond = 0.5;
constexpr double kRefusalBurst = 10;

constexpr auto kTrimDelay = std::chrono::seconds(5);

// Two or more elements of letters, digits and '_', none starting with a
// digit, at most 255 characters.
bool isErrorName(const std::string& name) {
  if (name.empty() || name.size() > 255) return false;
  size_t elements = 0;
  size_t start = 0;
  for (;;) {
    const size_t end = std::min(name.find('.', start), name.size());
    if (end == start || std::isdigit(static_cast<unsigned char>(name[start]))) return false;
    for (size_t i = start; i < end; ++i) {
      const unsigned char c = static_cast<unsigned char>(name[i]);
      if (c > 127 || !(std::isalnum(c) || c == '_')) return false;
    }
    ++elements;
    if (end == name.size()) break;
    start = end + 1;
  }
  return elements >= 2;
}

// Admissions (the delegate's work) of every listener. A few threads of their
// own, so that nothing else queued in the process waits behind them; at most
// two of one user at a time, and users take turns, so that one user's flood
// of new connections delays another user's admission by one admission at
// most.
class AdmissionPool {
 public:
  static AdmissionPool& shared() {
    static auto* pool = new AdmissionPool();  // never destroyed: threads outlive statics
    return *pool;
  }

  void submit(uid_t uid, dispatch::Work work) {
    std::unique_lock lock(_mutex);
    User& user = _users[uid];
    user.waiting.push_back(std::move(work));
    if (!user.inTurn && user.running < kPerUser) {
      user.inTurn = true;
      _turns.push_back(uid);
    }
    if (_idle == 0 && _threads < kThreads) {
      ++_threads;
      std::thread([this] { serve(); }).detach();
    }
    lock.unlock();
    _available.notify_one();
  }

 private:
  static constexpr int kThreads = 4;
  static constexpr size_t kPerUser = 2;

  struct User {
    std::deque<dispatch::Work> waiting;
    size_t running = 0;
    bool inTurn = false;  // listed in _turns
  };

  void serve() {
    std::unique_lock lock(_mutex);
    for (;;) {
      ++_idle;
      _available.wait(lock, [&] { return !_turns.empty(); });
      --_idle;
      const uid_t uid = _turns.front();
      _turns.pop_front();
      User& user = _users[uid];
      dispatch::Work work = std::move(user.waiting.front());
      user.waiting.pop_front();
      ++user.running;
      user.inTurn = !user.waiting.empty() && user.running < kPerUser;
      if (user.inTurn) _turns.push_back(uid);
      lock.unlock();
      try {
        work();
      } catch (const std::exception& e) {
        log::write(std::string("xpc: an admission failed: ") + e.what(), log::Level::error);
      }
      work = nullptr;
      lock.lock();
      User& after = _users[uid];
      --after.running;
      if (!after.inTurn && !after.waiting.empty()) {
        after.inTurn = true;
        _turns.push_back(uid);
      } else if (after.running == 0 && after.waiting.empty()) {
        _users.erase(uid);
      }
    }
  }

  std::mutex _mutex;
  std::condition_variable _available;
  std::unordered_map<uid_t, User> _users;
  std::deque<uid_t> _turns;
  int _threads = 0;
  int _idle = 0;
};

}  // namespace

class ListenerCore : public std::enable_shared_from_this<ListenerCore> {
 public:
  ListenerCore(std::string serviceName, Interface interface)
      : _service(std::move(serviceName)), _interface(std::move(interface)) {}

  void setDelegate(Delegate delegate) {
    std::lock_guard lock(_settingsMutex);
    _delegate = std::make_shared<Delegate>(std::move(delegate));
  }

  void setInvalidationHandler(dispatch::Work handler) {
    std::lock_guard lock(_settingsMutex);
    _invalidationHandler = std::move(handler);
  }

  void resume() {
    {
      std::lock_guard lock(_resumeMutex);
      if (_resumed) return;
      _resumed = true;
    }
    std::promise<std::optional<Error>> ready;
    auto done = ready.get_future();
    _loop->start();
    _loop->post([this, &ready] {
      std::optional<Error> failure;
      try {
        setUp();
      } catch (const Exception& e) {
        failure = e.error();
      } catch (const sdbus::Error& e) {
        failure = Error{e.getName(), e.getMessage()};
      }
      if (failure) tearDown();
      ready.set_value(std::move(failure));
    });
    if (auto failure = done.get()) {
      std::lock_guard lock(_resumeMutex);
      _resumed = false;  // may be tried again
      // Thrown here, so that the error is the caller's own.
      throw Exception(std::move(*failure));
    }
  }

  void shutdown() {
    _loop->stop();
    _loop->withBus([&] { tearDown(); });
  }

  // Sent from the answering thread: waking the loop for it would cost a
  // hand-off per call.
  void answer(uint64_t id, const Writer& write) {
    _loop->withBus([&] { answerLocked(id, write, std::nullopt); });
  }

  void fail(uint64_t id, const Error& error) {
    _loop->withBus([&] { answerLocked(id, nullptr, error); });
  }

  size_t senderCount() const { return _senderCount; }
  size_t unansweredCount() const { return _unansweredCount; }

 private:
  enum class State { pending, accepted, rejected };

  struct Waiting {
    size_t method;
    sdbus::MethodCall call;
  };

  struct Sender {
    State state = State::pending;
    Peer peer;
    dispatch::QueuePtr queue;
    // Repeated before each call of a checked method.
    std::function<bool()> check;
    // Cleared when the sender leaves, so that work queued for it is skipped.
    std::shared_ptr<std::atomic<bool>> present = std::make_shared<std::atomic<bool>>(true);
    // Set when its check fails: queued work is answered AccessDenied.
    std::shared_ptr<std::atomic<bool>> refused = std::make_shared<std::atomic<bool>>(false);
    std::deque<Waiting> waiting;
    std::unordered_set<uint64_t> unanswered;
    // Refused: whether its first call was answered, or that call while it
    // waits for its user's turn (listed in the user's RefusalBudget).
    bool refusedOnce = false;
    std::optional<sdbus::MethodCall> refusing;
  };

  // The first refusals of one user's senders.
  struct RefusalBudget {
    double tokens = kRefusalBurst;
    std::chrono::steady_clock::time_point refilled = std::chrono::steady_clock::now();
    std::deque<std::string> waiting;

    void refill(std::chrono::steady_clock::time_point now) {
      const double seconds = std::chrono::duration<double>(now - refilled).count();
      refilled = now;
      tokens = std::min(kRefusalBurst, tokens + seconds * kRefusalsPerSecond);
    }
  };

  struct Unanswered {
    sdbus::MethodCall call;
    std::string sender;
  };

  // While credentials are being asked for.
  struct Lookup {
    Peer peer;
    int answers = 0;
    bool failed = false;
  };

  // --- bus lock held (the loop thread, or an answering one) -----------------

  void setUp() {
    const std::string address = systemBusAddress();
    try {
      _bus = openSystemBus();
    } catch (const sdbus::Error& e) {
      throw Exception({errors::noServer, "cannot connect to the bus at " + address + ": " + e.getMessage()});
    }
    _busProxy = sdbus::createProxy(*_bus, kBusName, kBusPath);
    _busPid = busDaemonProcess();
    _ownerChanges = _bus->addMatch(ownerChangesMatch(""), [this](sdbus::Message& message) { onOwnerChanged(message); });
    _object = sdbus::createObject(*_bus, _interface.objectPath);
    for (size_t i = 0; i < _interface.methods.size(); ++i) {
      const Method& method = _interface.methods[i];
      _object->registerMethod(_interface.name, method.name, method.inputSignature, method.outputSignature,
                              [this, i](sdbus::MethodCall call) { onCall(i, std::move(call)); });
    }
    _object->finishRegistration();
    _loop->watch(_bus.get(), [this](const sdbus::Error& e) {
      log::write("xpc: the listener for " + _service + " lost the bus: " + e.getMessage(), log::Level::error);
      tearDown();
      dispatch::Work handler;
      {
        std::lock_guard lock(_settingsMutex);
        handler = std::move(_invalidationHandler);
      }
      if (handler) _loop->handOff([handler = std::move(handler)] { dispatch::globalQueue()->async(handler); });
    });
    try {
      _bus->requestName(_service);
    } catch (const sdbus::Error& e) {
      throw Exception({errors::nameNotAcquired,
                       "cannot own the name " + _service + " on the bus at " + address + ": " + e.getMessage()});
    }
  }

  // The bus daemon's process: the bus names it, and it must hold the other
  // end of our connection. (Our socket's peer credentials name whoever
  // listened, which a daemon that forked is no longer.) 0 when unknown.
  pid_t busDaemonProcess() {
    try {
      uint32_t pid = 0;
      _busProxy->callMethod("GetConnectionUnixProcessID")
          .onInterface(kBusName)
          .withArguments(std::string(kBusName))
          .storeResultsTo(pid);
      return busDaemonHolding(_bus->getEventLoopPollData().fd, static_cast<pid_t>(pid));
    } catch (const sdbus::Error& e) {
      log::write("xpc: the bus does not say which process it is: " + e.getMessage(), log::Level::warning);
      return 0;
    }
  }

  void tearDown() {
    _loop->watch(nullptr, nullptr);
    forgetAll();
    _ownerChanges.reset();
    _object.reset();
    _busProxy.reset();
    _bus.reset();
  }

  void forgetAll() {
    for (auto& [name, sender] : _senders) *sender.present = false;
    _senders.clear();
    _unanswered.clear();
    _lookups.clear();
    _refusalBudgets.clear();
    updateCounts();
  }

  void updateCounts() {
    _senderCount = _senders.size();
    _unansweredCount = _unanswered.size();
  }

  void onCall(size_t method, sdbus::MethodCall call) {
    const std::string name = call.getSender();
    auto [it, isNew] = _senders.try_emplace(name);
    Sender& sender = it->second;
    switch (sender.state) {
      case State::rejected: refuseCall(name, sender, std::move(call)); break;
      case State::pending:
        sender.waiting.push_back({method, std::move(call)});
        if (isNew) lookUp(name);
        break;
      case State::accepted: start(name, sender, method, std::move(call)); break;
    }
    updateCounts();
  }

  // Asks the bus for the sender's process and user ids, then the delegate.
  void lookUp(const std::string& name) {
    auto& lookup = _lookups[name];
    lookup.peer.uniqueName = name;
    lookup.peer.busPid = _busPid;
    askBus("GetConnectionUnixProcessID", name,
           [](Peer& peer, uint32_t value) { peer.pid = static_cast<pid_t>(value); });
    askBus("GetConnectionUnixUser", name, [](Peer& peer, uint32_t value) { peer.uid = static_cast<uid_t>(value); });
  }

  void askBus(const char* member, const std::string& name, void (*store)(Peer&, uint32_t)) {
    try {
      auto message = _busProxy->createMethodCall(kBusName, member);
      message << name;
      _busProxy->callMethod(
          message,
          [this, name, store](sdbus::MethodReply& reply, const sdbus::Error* error) {
            auto it = _lookups.find(name);
            if (it == _lookups.end()) return;
            Lookup& lookup = it->second;
            ++lookup.answers;
            uint32_t value = 0;
            if (error) {
              lookup.failed = true;
            } else {
              try {
                reply >> value;
                if (!reply) throw sdbus::Error(errors::invalidArgs, "no value");
                store(lookup.peer, value);
              } catch (const sdbus::Error&) {
                lookup.failed = true;
              }
            }
            if (lookup.answers == 2) {
              Lookup done = std::move(lookup);
              _lookups.erase(it);
              askDelegate(std::move(done));
            }
          },
          kBusCallTimeoutUsec);
    } catch (const sdbus::Error& e) {
      log::write("xpc: cannot ask the bus about " + name + ": " + e.getMessage(), log::Level::error);
      _lookups.erase(name);
      onVerdict(name, Verdict(false));
    }
  }

  void askDelegate(Lookup lookup) {
    if (auto it = _senders.find(lookup.peer.uniqueName); it != _senders.end()) it->second.peer = lookup.peer;
    if (lookup.failed) {
      // The sender left, or the bus would not say who it is.
      onVerdict(lookup.peer.uniqueName, Verdict(false));
      return;
    }
    std::shared_ptr<Delegate> delegate;
    {
      std::lock_guard lock(_settingsMutex);
      delegate = _delegate;
    }
    const uid_t uid = lookup.peer.uid;
    auto ask = [weak = weak_from_this(), delegate, peer = std::move(lookup.peer)] {
      Verdict verdict(false);
      try {
        if (delegate && *delegate) verdict = (*delegate)(peer);
      } catch (const std::exception& e) {
        log::write(std::string("xpc: the listener delegate failed: ") + e.what(), log::Level::error);
      }
      if (auto core = weak.lock()) {
        core->_loop->post([core = core.get(), name = peer.uniqueName, peer, verdict = std::move(verdict)] {
          if (auto it = core->_senders.find(name); it != core->_senders.end()) it->second.peer = peer;
          core->onVerdict(name, verdict);
        });
      }
    };
    _loop->handOff([uid, ask = std::move(ask)]() mutable { AdmissionPool::shared().submit(uid, std::move(ask)); });
  }

  void onVerdict(const std::string& name, const Verdict& verdict) {
    auto it = _senders.find(name);
    if (it == _senders.end()) return;  // it left meanwhile
    if (verdict.accepted() && verdict.awaitsConfirmation()) {
      confirm(name, it->second.peer.pid, verdict.check());
      return;
    }
    Sender& sender = it->second;
    sender.state = verdict.accepted() ? State::accepted : State::rejected;
    if (verdict.accepted()) {
      sender.queue = dispatch::makeSerialQueue("xpc." + _service + "." + name);
      sender.check = verdict.check();
    }
    auto waiting = std::move(sender.waiting);
    sender.waiting.clear();
    for (auto& call : waiting) onCall(call.method, std::move(call.call));
    updateCounts();
  }

  // The bus answers in order: when it says the sender is still connected,
  // it has told us first of any connection it dropped before (and a sender
  // that left is forgotten by then).
  void confirm(const std::string& name, pid_t pid, std::function<bool()> check) {
    try {
      auto message = _busProxy->createMethodCall(kBusName, "GetConnectionUnixProcessID");
      message << name;
      _busProxy->callMethod(
          message,
          [this, name, pid, check = std::move(check)](sdbus::MethodReply& reply, const sdbus::Error* error) {
            uint32_t value = 0;
            bool connected = false;
            if (!error) {
              try {
                reply >> value;
                connected = reply && static_cast<pid_t>(value) == pid;
              } catch (const sdbus::Error&) {
              }
            }
            onVerdict(name, connected ? Verdict::acceptedWithCheck(check) : Verdict(false));
          },
          kBusCallTimeoutUsec);
    } catch (const sdbus::Error& e) {
      log::write("xpc: cannot ask the bus about " + name + ": " + e.getMessage(), log::Level::error);
      onVerdict(name, Verdict(false));
    }
  }

  // Hands an admitted call to its sender's queue.
  void start(const std::string& name, Sender& sender, size_t index, sdbus::MethodCall call) {
    const Method& method = _interface.methods[index];
    const uint64_t id = ++_lastId;
    auto pending = std::make_shared<PendingCall>(weak_from_this(), id, sender.peer, method.name);
    dispatch::Work work;
    try {
      work = method.bind(call, pending);
    } catch (const sdbus::Error& e) {
      replyError(call, errors::invalidArgs, e.getMessage());
      return;
    } catch (const std::exception& e) {
      replyError(call, errors::failed, e.what());
      return;
    }
    _unanswered.emplace(id, Unanswered{std::move(call), name});
    sender.unanswered.insert(id);
    std::function<bool()> check = method.checked ? sender.check : nullptr;
    _loop->handOff([brief = _interface.briefHandlers && !method.waits, queue = sender.queue, present = sender.present,
                    refused = sender.refused, check = std::move(check), weak = weak_from_this(), name,
                    work = std::move(work), pending = std::move(pending)]() mutable {
      auto run = [present = std::move(present), refused = std::move(refused), check = std::move(check),
                  weak = std::move(weak), name = std::move(name), work = std::move(work),
                  pending = std::move(pending)] {
        if (!*present) return;
        if (!*refused && check && !runCheck(check)) {
          *refused = true;
          // Before the answer goes out: a call the client sends once it has
          // the answer must find the sender refused.
          if (auto core = weak.lock()) core->_loop->withBus([&] { core->refuse(name); });
        }
        if (*refused) {
          pending->fail({errors::accessDenied, refusalOf(pending->method())});
          return;
        }
        try {
          work();
        } catch (const std::exception& e) {
          pending->fail({errors::failed, std::string("the handler of ") + pending->method() + " failed: " + e.what()});
        }
      };
      if (brief)
        queue->asyncHere(std::move(run));
      else
        queue->async(std::move(run));
    });
  }

  static bool runCheck(const std::function<bool()>& check) {
    try {
      return check();
    } catch (const std::exception& e) {
      log::write(std::string("xpc: the check of a sender failed: ") + e.what(), log::Level::error);
      return false;
    }
  }

  const std::string& refusal() const { return _refusal; }

  void refuseCall(const std::string& name, Sender& sender, sdbus::MethodCall call) {
    if (sender.refusedOnce || sender.refusing) return;  // left unanswered
    RefusalBudget& budget = _refusalBudgets[sender.peer.uid];
    budget.refill(std::chrono::steady_clock::now());
    if (budget.waiting.empty() && budget.tokens >= 1) {
      budget.tokens -= 1;
      sender.refusedOnce = true;
      replyError(call, errors::accessDenied, refusal());
      return;
    }
    sender.refusing = std::move(call);
    budget.waiting.push_back(name);
    scheduleRefusals();
  }

  void scheduleRefusals() {
    if (_refusalsScheduled) return;
    _refusalsScheduled = true;
    const auto wait = std::chrono::duration<double>(1 / kRefusalsPerSecond);
    dispatch::globalQueue()->asyncAfter(dispatch::after(wait), [weak = weak_from_this()] {
      if (auto core = weak.lock()) core->_loop->post([core = core.get()] { core->answerWaitingRefusals(); });
    });
  }

  void answerWaitingRefusals() {
    _refusalsScheduled = false;
    const auto now = std::chrono::steady_clock::now();
    bool waiting = false;
    for (auto it = _refusalBudgets.begin(); it != _refusalBudgets.end();) {
      RefusalBudget& budget = it->second;
      budget.refill(now);
      while (!budget.waiting.empty() && budget.tokens >= 1) {
        const std::string name = std::move(budget.waiting.front());
        budget.waiting.pop_front();
        auto sender = _senders.find(name);
        if (sender == _senders.end() || !sender->second.refusing) continue;  // it left
        budget.tokens -= 1;
        sender->second.refusedOnce = true;
        replyError(*sender->second.refusing, errors::accessDenied, refusal());
        sender->second.refusing.reset();
      }
      waiting = waiting || !budget.waiting.empty();
      // A user whose budget is whole again needs no entry.
      if (budget.waiting.empty() && budget.tokens >= kRefusalBurst) {
        it = _refusalBudgets.erase(it);
      } else {
        ++it;
      }
    }
    if (waiting || !_refusalBudgets.empty()) scheduleRefusals();
  }

  static std::string refusalOf(const std::string& method) { return "this client may no longer call " + method; }

  // A sender whose check failed: it is refused from now on.
  void refuse(const std::string& name) {
    auto it = _senders.find(name);
    if (it == _senders.end()) return;
    it->second.state = State::rejected;
    it->second.refusedOnce = true;  // that call was answered so
    it->second.check = nullptr;
  }

  void answerLocked(uint64_t id, const Writer& write, const std::optional<Error>& error) {
    auto it = _unanswered.find(id);
    if (it == _unanswered.end()) return;  // the sender has left
    Unanswered call = std::move(it->second);
    _unanswered.erase(it);
    if (auto sender = _senders.find(call.sender); sender != _senders.end()) sender->second.unanswered.erase(id);
    updateCounts();
    if (error) {
      replyError(call.call, error->name, error->message);
      return;
    }
    try {
      auto reply = call.call.createReply();
      write(reply);
      reply.send();
    } catch (const sdbus::Error& e) {
      // A value the bus cannot carry (text that is not UTF-8, say).
      replyError(call.call, errors::failed,
                 "the reply of " + call.call.getMemberName() + " could not be sent: " + e.getMessage());
    }
  }

  void replyError(const sdbus::MethodCall& call, const std::string& name, const std::string& message) {
    // The bus drops a connection that sends a malformed error name, and
    // sd-bus does not look at it first.
    if (isErrorName(name)) {
      try {
        call.createErrorReply(sdbus::Error(name, message)).send();
        return;
      } catch (const sdbus::Error&) {
        // the text was not fit for the bus
      }
    }
    try {
      call.createErrorReply(sdbus::Error(errors::failed, "an error unfit for the bus was dropped")).send();
    } catch (const sdbus::Error& e) {
      log::write("xpc: cannot send an error reply: " + e.getMessage(), log::Level::warning);
    }
  }

  void onOwnerChanged(sdbus::Message& message) {
    // A unique name that has no owner any more: that client has left.
    const auto change = readOwnerChange(message);
    if (!change || change->name.empty() || change->name.front() != ':' || !change->newOwner.empty()) return;
    auto it = _senders.find(change->name);
    if (it == _senders.end()) return;
    *it->second.present = false;
    for (uint64_t id : it->second.unanswered) _unanswered.erase(id);
    _senders.erase(it);
    updateCounts();
    trimSoon();
  }

  // Senders that come and go (a flood of new connections, a burst of new
  // clients) leave freed memory behind that malloc keeps for later; given
  // back a while after they went.
  void trimSoon() {
    if (_trimScheduled.exchange(true)) return;
    dispatch::globalQueue(dispatch::QoS::background)
        ->asyncAfter(dispatch::after(kTrimDelay), [weak = weak_from_this()] {
          if (auto core = weak.lock()) core->_trimScheduled = false;
          malloc_trim(0);
        });
  }

  const std::string _service;
  const Interface _interface;
  // Made once: a refused sender's every call is answered with it.
  const std::string _refusal = "the service " + _service + " does not accept this client";
  const std::shared_ptr<EventLoop> _loop = std::make_shared<EventLoop>();

  std::mutex _settingsMutex;
  std::shared_ptr<Delegate> _delegate;
  dispatch::Work _invalidationHandler;
  std::mutex _resumeMutex;
  bool _resumed = false;

  std::atomic<size_t> _senderCount{0};
  std::atomic<size_t> _unansweredCount{0};

  // Under the loop's bus lock.
  std::unique_ptr<sdbus::IConnection> _bus;
  std::unique_ptr<sdbus::IProxy> _busProxy;
  std::unique_ptr<sdbus::IObject> _object;
  sdbus::Slot _ownerChanges;
  std::unordered_map<std::string, Sender> _senders;
  std::unordered_map<std::string, Lookup> _lookups;
  std::unordered_map<uint64_t, Unanswered> _unanswered;
  uint64_t _lastId = 0;
  pid_t _busPid = 0;
  std::unordered_map<uid_t, RefusalBudget> _refusalBudgets;
  bool _refusalsScheduled = false;
  std::atomic<bool> _trimScheduled{false};
};

bool PendingCall::claim() {
  if (!_answered.exchange(true)) return true;
  log::write("xpc: " + _method + " was answered more than once; later answers are dropped", log::Level::warning);
  return false;
}

void PendingCall::answer(Writer write) {
  if (!claim()) return;
  if (auto core = _core.lock()) core->answer(_id, write);
}

void PendingCall::fail(Error error) {
  if (!claim()) return;
  if (auto core = _core.lock()) core->fail(_id, error);
}

}  // namespace detail

Listener::Listener(std::string serviceName, Interface interface)
    : _core(std::make_shared<detail::ListenerCore>(std::move(serviceName), std::move(interface))) {}

Listener::~Listener() { _core->shutdown(); }

void Listener::setDelegate(Delegate delegate) { _core->setDelegate(std::move(delegate)); }

void Listener::setInvalidationHandler(dispatch::Work handler) { _core->setInvalidationHandler(std::move(handler)); }

void Listener::resume() { _core->resume(); }

size_t Listener::senderCount() const { return _core->senderCount(); }

size_t Listener::unansweredCount() const { return _core->unansweredCount(); }

}  // namespace platform::xpc
