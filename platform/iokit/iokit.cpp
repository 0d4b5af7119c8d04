#include "platform/iokit/iokit.h"

#include <atomic>
#include <map>
#include <mutex>

namespace platform::iokit {
namespace {

// Registry entries handed out as objects, by name.
class Objects {
 public:
  static Objects& shared() {
    static Objects objects;
    return objects;
  }

  Object add(std::string name) {
    std::lock_guard lock(_mutex);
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
    return _entries.erase(object) > 0;
  }

 private:
  std::mutex _mutex;
  std::map<Object, std::string> _entries;
  Object _next = 0x2b03;
};

Object lookUp(const std::string& name) {
  if (name.empty() || !machine::current()->hasRegistryEntry(name)) return 0;
  return Objects::shared().add(name);
}

std::atomic<size_t> gSourcesOnRunLoop{0};

class PowerSourceRunLoopSource final : public RunLoopSource {
 public:
  PowerSourceRunLoopSource(std::function<void()> callback) : _state(std::make_shared<State>()) {
    _state->callback = std::move(callback);
  }

  ~PowerSourceRunLoopSource() override { removeFromMainRunLoop(); }

  // Answers false when the machine cannot notify.
  bool listen(machine::Machine& machine) {
    auto subscription = machine.subscribe([weak = std::weak_ptr<State>(_state)](machine::Event event) {
      if (event != machine::Event::powerSourcesChanged) return;
      if (auto state = weak.lock()) state->post();
    });
    if (!subscription) return false;
    _subscription = std::move(*subscription);
    return true;
  }

  void addToMainRunLoop(dispatch::RunLoopMode mode) override {
    std::lock_guard lock(_state->mutex);
    if (!_state->added) ++gSourcesOnRunLoop;
    _state->added = true;
    _state->mode = mode;
    ++_state->generation;
  }

  void removeFromMainRunLoop() override {
    std::lock_guard lock(_state->mutex);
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

Object registryEntryFromPath(const std::string& path) {
  // "Plane:/parent/…/entry": the entry is the last component.
  const size_t plane = path.find(":/");
  if (plane == std::string::npos || plane == 0) return 0;
  return lookUp(path.substr(path.rfind('/') + 1));
}

Status objectRelease(Object object) { return Objects::shared().remove(object) ? kSuccess : kBadArgument; }

Status registryEntryCreateProperties(Object entry, std::optional<cf::Dictionary>& properties) {
  properties.reset();
  auto name = Objects::shared().name(entry);
  if (!name) return kBadArgument;
  properties = machine::current()->registryProperties(*name);
  return properties ? kSuccess : kError;
}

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
  if (*name != "AppleSMC") return kBadArgument;
  return machine::current()->smcOpen(machine::Caller::self(), connection);
}

Status serviceClose(Connection connection) { return machine::current()->smcClose(connection); }

Status connectCallStructMethod(Connection connection, uint32_t selector, const void* input, size_t inputSize,
                               void* output, size_t& outputSize) {
  if ((!input && inputSize > 0) || (!output && outputSize > 0)) return kBadArgument;
  std::span<const uint8_t> in(static_cast<const uint8_t*>(input), inputSize);
  std::span<uint8_t> out(static_cast<uint8_t*>(output), outputSize);
  return machine::current()->smcCall(connection, selector, in, out);
}

// --- power sources ------------------------------------------------------------

std::shared_ptr<const PowerSourcesInfo> copyPowerSourcesInfo() {
  auto sources = machine::current()->powerSources();
  if (!sources) return nullptr;
  return std::make_shared<const PowerSourcesInfo>(PowerSourcesInfo{std::move(*sources)});
}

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
  return machine::current()->externalAdapterDetails();
}

std::string describe(const PowerSourcesInfo& info) { return cf::describe(cf::Value(info.descriptions)); }

std::shared_ptr<RunLoopSource> powerSourceNotificationCreateRunLoopSource(std::function<void()> callback) {
  auto source = std::make_shared<PowerSourceRunLoopSource>(std::move(callback));
  if (!source->listen(*machine::current())) return nullptr;
  return source;
}

size_t powerSourceSourcesOnRunLoop() { return gSourcesOnRunLoop; }

// --- power management -----------------------------------------------------------

Status pmSetSystemPowerSetting(const std::string& key, const cf::Value& value) {
  return machine::current()->setSystemPowerSetting(machine::Caller::self(), key, value);
}

Status pmAssertionCreateWithName(const std::string& type, uint32_t level, const std::string& name,
                                 uint32_t& assertionId) {
  return machine::current()->createAssertion(machine::Caller::self(), type, level, name, assertionId);
}

Status pmAssertionRelease(uint32_t assertionId) {
  return machine::current()->releaseAssertion(machine::Caller::self(), assertionId);
}

Status pmCopyAssertionsByProcess(std::optional<cf::Dictionary>& assertions) {
  assertions = machine::current()->assertionsByProcess();
  return assertions ? kSuccess : kError;
}

// --- system facts -----------------------------------------------------------------

std::optional<std::string> unameMachine() {
  std::string architecture = machine::current()->architecture();
  if (architecture.empty()) return std::nullopt;
  return architecture;
}

std::string sysctlString(const std::string& name) {
  if (name == "hw.model") return machine::current()->modelIdentifier();
  return {};
}

}  // namespace platform::iokit
