/*
 * Answers iokit-shaped calls by passing them to the current machine object, with handles kept in a
 * process-wide table. Each successful lookUp creates a new numbered handle tied to an entry name.
 * Later calls turn the handle back into that name and ask the machine, and objectRelease drops it.
 * When no machine can be had, the calls that need one answer with a failure status, nothing or 0
 * rather than throwing. Power-source notifications travel from a machine subscription through a
 * shared State onto the main executor, and a global count tracks how many such sources are added.
 */
#include "platform/iokit/iokit.h"

#include <atomic>
#include <map>
#include <mutex>

#include "platform/log/log.h"

namespace platform::iokit {
namespace {

// Registry entries handed out as objects, by name.
class Objects {
 public:
  // A function-local static, so the table is built on first use and shared by all threads; every
  // member takes _mutex.
  static Objects& shared() {
    static Objects objects;
    return objects;
  }

  Object add(std::string name) {
    std::lock_guard lock(_mutex);
    // Handles count up from _next and are not handed out again after release, so each lookup of
    // the same name yields a distinct handle.
    const Object object = _next++;
    _entries.emplace(object, std::move(name));
    return object;
  }

  std::optional<std::string> name(Object object) {
    std::lock_guard lock(_mutex);
    auto it = _entries.find(object);
    if (it == _entries.end()) return std::nullopt;
    return it->second;
  }

  bool remove(Object object) {
    std::lock_guard lock(_mutex);
    // Answers whether the handle was known, so releasing the same handle twice gives kBadArgument
    // the second time.
    return _entries.erase(object) > 0;
  }

 private:
  std::mutex _mutex;
  std::map<Object, std::string> _entries;
  Object _next = 0x2b03;
};

// The machine, or nothing when none can be had (a bad KALVENTO_MACHINE):
// the calls then answer as a Mac without that device would, never throw.
std::shared_ptr<machine::Machine> theMachine() {
  // Each call tries machine::current() again, but call_once writes the log line at most once per
  // process, however many calls fail.
  try {
    return machine::current();
  } catch (const std::exception& e) {
    static std::once_flag once;
    std::call_once(once, [&] { log::write(std::string("No machine to ask: ") + e.what(), log::Level::error); });
    return nullptr;
  }
}

Object lookUp(const std::string& name) {
  auto machine = theMachine();
  // An empty name, or one the machine has no registry entry for, yields 0 without using up a
  // handle.
  if (name.empty() || !machine || !machine->hasRegistryEntry(name)) return 0;
  return Objects::shared().add(name);
}

// Changed only in add and remove, under each source's own mutex; the added flag makes each source
// count at most once.
std::atomic<size_t> gSourcesOnRunLoop{0};

class PowerSourceRunLoopSource final : public RunLoopSource {
 public:
  PowerSourceRunLoopSource(std::function<void()> callback) : _state(std::make_shared<State>()) {
    _state->callback = std::move(callback);
  }

  // Removing the source on destruction keeps the global count right, and any queued work then
  // finds added false and does not run.
  ~PowerSourceRunLoopSource() override { removeFromMainRunLoop(); }

  // Answers false when the machine cannot notify.
  bool listen(machine::Machine& machine) {
    // The subscription captures only a weak_ptr to State, so an event arriving after the State is
    // gone does nothing; events other than powerSourcesChanged are ignored.
    auto subscription = machine.subscribe([weak = std::weak_ptr<State>(_state)](machine::Event event) {
      if (event != machine::Event::powerSourcesChanged) return;
      if (auto state = weak.lock()) state->post();
    });
    // On failure _subscription stays empty, and powerSourceNotificationCreateRunLoopSource returns
    // null.
    if (!subscription) return false;
    _subscription = std::move(*subscription);
    return true;
  }

  void addToMainRunLoop(dispatch::RunLoopMode mode) override {
    std::lock_guard lock(_state->mutex);
    // A repeated add changes only the mode and generation; the count rises only on the first add.
    // The generation bump drops work posted under the old mode: a task posted at generation 1
    // finds 2 and returns.
    if (!_state->added) ++gSourcesOnRunLoop;
    _state->added = true;
    _state->mode = mode;
    ++_state->generation;
  }

  void removeFromMainRunLoop() override {
    std::lock_guard lock(_state->mutex);
    // Removing a source that is not added is ignored, so the count cannot drop below the number of
    // added sources.
    if (!_state->added) return;
    --gSourcesOnRunLoop;
    _state->added = false;
    ++_state->generation;
  }

  bool isOnRunLoop() const override {
    std::lock_guard lock(_state->mutex);
    return _state->added;
  }

 private:
  struct State : std::enable_shared_from_this<State> {
    std::mutex mutex;
    std::function<void()> callback;
    bool added = false;
    dispatch::RunLoopMode mode = dispatch::RunLoopMode::defaultMode;
    // Changes with every add and remove, so work posted before a removal
    // never runs after it.
    uint64_t generation = 0;

    // The generation and mode are copied under the lock, and the lock is released before posting,
    // so the executor is not called while the mutex is held.
    void post() {
      std::unique_lock lock(mutex);
      if (!added) return;
      const uint64_t posted = generation;
      const dispatch::RunLoopMode postedMode = mode;
      lock.unlock();
      dispatch::mainExecutor().post(
          [self = shared_from_this(), posted] {
            std::function<void()> callback;
            {
              std::lock_guard lock(self->mutex);
              // This is re-checked on the main executor, because a removal or re-add in between
              // has bumped the generation. The callback is copied out and called after the lock is
              // released, so it may itself add or remove the source.
              if (!self->added || self->generation != posted) return;
              callback = self->callback;
            }
            callback();
          },
          postedMode);
    }
  };

  std::shared_ptr<State> _state;
  machine::Subscription _subscription;
};

}  // namespace

// --- services and the registry ----------------------------------------------

Object getMatchingService(const Matching& matching) { return lookUp(matching.value); }

// "IOPower:/IOPowerConnection/IOPMrootDomain" has ":/" at index 7 and resolves to
// "IOPMrootDomain". Only the last component is looked up, and a path without a plane prefix, or
// one starting with ":/", gives 0.
Object registryEntryFromPath(const std::string& path) {
  // "Plane:/parent/…/entry": the entry is the last component.
  const size_t plane = path.find(":/");
  if (plane == std::string::npos || plane == 0) return 0;
  return lookUp(path.substr(path.rfind('/') + 1));
}

Status objectRelease(Object object) { return Objects::shared().remove(object) ? kSuccess : kBadArgument; }

// properties is cleared first so that every failure leaves it empty. An unknown handle answers
// kBadArgument before the machine is asked, and kError means the machine has no properties for
// that name.
Status registryEntryCreateProperties(Object entry, std::optional<cf::Dictionary>& properties) {
  properties.reset();
  auto name = Objects::shared().name(entry);
  if (!name) return kBadArgument;
  auto machine = theMachine();
  if (!machine) return kNoDevice;
  properties = machine->registryProperties(*name);
  return properties ? kSuccess : kError;
}

// The whole property table is fetched on each call, and any failure to fetch it reads as the
// property being absent.
std::optional<cf::Value> registryEntryProperty(Object entry, const std::string& key) {
  std::optional<cf::Dictionary> properties;
  if (registryEntryCreateProperties(entry, properties) != kSuccess) return std::nullopt;
  const cf::Value* value = properties->find(key);
  if (!value) return std::nullopt;
  return *value;
}

// --- user clients -------------------------------------------------------------

Status serviceOpen(Object service, uint32_t /*type*/, Connection& connection) {
  connection = 0;
  auto name = Objects::shared().name(service);
  if (!name) return kBadArgument;
  // Only the entry named AppleSMC can be opened; any other known handle answers kBadArgument.
  if (*name != "AppleSMC") return kBadArgument;
  auto machine = theMachine();
  if (!machine) return kNoDevice;
  return machine->smcOpen(machine::Caller::self(), connection);
}

Status serviceClose(Connection connection) {
  auto machine = theMachine();
  return machine ? machine->smcClose(connection) : kNoDevice;
}

Status connectCallStructMethod(Connection connection, uint32_t selector, const void* input, size_t inputSize,
                               void* output, size_t& outputSize) {
  // A null pointer is accepted only together with a zero size, so neither span pairs a null
  // pointer with a nonzero count.
  if ((!input && inputSize > 0) || (!output && outputSize > 0)) return kBadArgument;
  std::span<const uint8_t> in(static_cast<const uint8_t*>(input), inputSize);
  std::span<uint8_t> out(static_cast<uint8_t*>(output), outputSize);
  auto machine = theMachine();
  return machine ? machine->smcCall(connection, selector, in, out) : kNoDevice;
}

// --- power sources ------------------------------------------------------------

std::shared_ptr<const PowerSourcesInfo> copyPowerSourcesInfo() {
  auto machine = theMachine();
  auto sources = machine ? machine->powerSources() : std::nullopt;
  if (!sources) return nullptr;
  return std::make_shared<const PowerSourcesInfo>(PowerSourcesInfo{std::move(*sources)});
}

// References are simply indices into descriptions, so three sources give {0, 1, 2}.
// getPowerSourceDescription answers nullptr for an index past the end.
std::optional<std::vector<PowerSourceRef>> copyPowerSourcesList(const PowerSourcesInfo& info) {
  std::vector<PowerSourceRef> list(info.descriptions.size());
  for (size_t i = 0; i < list.size(); ++i) list[i] = i;
  return list;
}

const cf::Dictionary* getPowerSourceDescription(const PowerSourcesInfo& info, PowerSourceRef source) {
  if (source >= info.descriptions.size()) return nullptr;
  return info.descriptions[source].asDictionary();
}

std::optional<cf::Dictionary> copyExternalPowerAdapterDetails() {
  auto machine = theMachine();
  return machine ? machine->externalAdapterDetails() : std::nullopt;
}

std::string describe(const PowerSourcesInfo& info) { return cf::describe(cf::Value(info.descriptions)); }

std::shared_ptr<RunLoopSource> powerSourceNotificationCreateRunLoopSource(std::function<void()> callback) {
  auto source = std::make_shared<PowerSourceRunLoopSource>(std::move(callback));
  auto machine = theMachine();
  // A source whose listen fails is destroyed here; it was never added, so the count does not
  // change.
  if (!machine || !source->listen(*machine)) return nullptr;
  return source;
}

size_t powerSourceSourcesOnRunLoop() { return gSourcesOnRunLoop; }

// --- power management -----------------------------------------------------------

Status pmSetSystemPowerSetting(const std::string& key, const cf::Value& value) {
  auto machine = theMachine();
  return machine ? machine->setSystemPowerSetting(machine::Caller::self(), key, value) : kNoDevice;
}

Status pmAssertionCreateWithName(const std::string& type, uint32_t level, const std::string& name,
                                 uint32_t& assertionId) {
  auto machine = theMachine();
  return machine ? machine->createAssertion(machine::Caller::self(), type, level, name, assertionId) : kNoDevice;
}

Status pmAssertionRelease(uint32_t assertionId) {
  auto machine = theMachine();
  return machine ? machine->releaseAssertion(machine::Caller::self(), assertionId) : kNoDevice;
}

Status pmCopyAssertionsByProcess(std::optional<cf::Dictionary>& assertions) {
  auto machine = theMachine();
  assertions = machine ? machine->assertionsByProcess() : std::nullopt;
  return assertions ? kSuccess : kError;
}

// --- system facts -----------------------------------------------------------------

std::optional<std::string> unameMachine() {
  auto machine = theMachine();
  // An empty architecture is treated the same as having no machine, and answers nothing.
  std::string architecture = machine ? machine->architecture() : std::string();
  if (architecture.empty()) return std::nullopt;
  return architecture;
}

std::string sysctlString(const std::string& name) {
  auto machine = theMachine();
  // Only "hw.model" is known; any other name, or having no machine, gives an empty string.
  if (name == "hw.model" && machine) return machine->modelIdentifier();
  return {};
}

}  // namespace platform::iokit
