/*
 * Implements the simmac command line: run() answers help, dispatches serve and smc, and hands
 * every other word to control, turning UsageError into the message plus usage text with kUsage and
 * ControlFailure into one line with kFailed. Arguments are parsed and checked in full before any
 * bus connection is made, so a malformed command never reaches the daemon. smc goes through
 * SMCSession, which opens an SMC user-client connection, packs each request into the fixed-size
 * block and checks both the call status and the SMC's result byte; other commands use
 * ControlClient on the system bus address.
 */
#include <pwd.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <map>

#include "platform/log/log.h"
#include "simmac/bus/protocol.h"
#include "simmac/client/control_client.h"
#include "simmac/client/machine_client.h"
#include "simmac/model/smc.h"
#include "simmac/tool/tool.h"

namespace simmac::tool {

namespace machine = platform::machine;
using client::ControlClient;
using client::ControlFailure;
using client::MachineClient;

const char* const kUsageText =
    "usage: simmac <command>\n"
    "\n"
    "Drives the simulated Mac on the system bus (DBUS_SYSTEM_BUS_ADDRESS):\n"
    "  status                 level, adapter, charging, charge keys and LED, sleep, assertions\n"
    "  adapter on|off         plugs the power adapter in or out\n"
    "  level PERCENT          sets the battery level, e.g. level 79\n"
    "  temperature C|auto     pins the battery temperature (°C) or lets it follow the battery\n"
    "  lid open|close         opens or closes the lid\n"
    "  sleep | wake           puts the Mac to sleep or wakes it\n"
    "  smc read KEY           reads an SMC key, e.g. smc read CH0C\n"
    "  smc write KEY HEX      writes an SMC key (root only), e.g. smc write CH0C 02\n"
    "  speed FACTOR           simulated seconds per real second\n"
    "  auth allow|deny|ask    the administrator's answer when asked for authorization (ask: the\n"
    "                         authentication agent's dialog asks each time; deny without one)\n"
    "\n"
    "Runs it:\n"
    "  serve --profile NAME|PATH [--speed FACTOR] [--system-root DIR] [--user NAME|UID]\n"
    "                         --user: besides root, the one user its privileged services serve\n";

namespace {

// --- arguments ----------------------------------------------------------------------

double number(const std::string& text, const char* what) {
  double value = 0;
  const char* end = text.data() + text.size();
  auto [at, error] = std::from_chars(text.data(), end, value);
  // The whole text must be consumed and the value finite: "79" passes, "79%" stops at the % and is
  // refused, and "inf" or "nan" parse but fail isfinite.
  if (error != std::errc() || at != end || !std::isfinite(value)) {
    throw UsageError(std::string(what) + " must be a number, not \"" + text + "\"");
  }
  return value;
}

// Answers the index of the matching word, so callers compare positions: with {"on","off"}, "off"
// gives 1; without a match the message lists the words joined by |.
template <size_t N>
size_t choice(const std::string& text, const std::array<const char*, N>& choices, const char* what) {
  for (size_t i = 0; i < N; ++i) {
    if (text == choices[i]) return i;
  }
  std::string list;
  for (const char* c : choices) list += (list.empty() ? "" : "|") + std::string(c);
  throw UsageError(std::string(what) + " takes " + list + ", not \"" + text + "\"");
}

std::string keyName(const std::string& text) {
  // Exactly four printable ASCII characters, space included, such as "CH0C".
  const bool printable = std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c < 0x7f; });
  if (text.size() != 4 || !printable) throw UsageError("an SMC key has four characters, not \"" + text + "\"");
  return text;
}

std::vector<uint8_t> hexBytes(const std::string& text) {
  constexpr size_t kMostBytes = 32;
  // An even count of 2 to 64 hex digits, that is 1 to 32 bytes; "102" is odd and fails here before
  // any parsing.
  if (text.empty() || text.size() % 2 != 0 || text.size() > 2 * kMostBytes) {
    throw UsageError("the value must be 1 to 32 bytes in hex digits, e.g. 02 or 0100, not \"" + text + "\"");
  }
  std::vector<uint8_t> bytes;
  for (size_t i = 0; i < text.size(); i += 2) {
    uint8_t byte = 0;
    // Each pair parses in base 16 and must be used in full, so "0x" stops after the 0 and is
    // refused; "0100" gives the bytes 01 and 00.
    auto [at, error] = std::from_chars(text.data() + i, text.data() + i + 2, byte, 16);
    if (error != std::errc() || at != text.data() + i + 2) throw UsageError("\"" + text + "\" is not hex");
    bytes.push_back(byte);
  }
  return bytes;
}

void expectCount(const std::vector<std::string>& args, size_t count) {
  // args[0] is the command word; with count 2, "level" alone is missing an argument and "level 5
  // 6" names "6" as unexpected.
  if (args.size() < count) throw UsageError(args[0] + ": missing argument");
  if (args.size() > count) throw UsageError(args[0] + ": unexpected \"" + args[count] + "\"");
}

// A name in the user database wins; otherwise the text must be a whole decimal number, which is
// taken as given even if no user has it.
uid_t userId(const std::string& text) {
  if (const passwd* entry = getpwnam(text.c_str())) return entry->pw_uid;
  uid_t uid = 0;
  const char* end = text.data() + text.size();
  auto [at, error] = std::from_chars(text.data(), end, uid);
  if (text.empty() || error != std::errc() || at != end) throw UsageError("--user: no user \"" + text + "\"");
  return uid;
}

ServeOptions serveOptions(const std::vector<std::string>& args) {
  ServeOptions options;
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& option = args[i];
    // Options come in name-value pairs from index 1; a last option without a value is refused
    // before its name is checked, and a repeated option keeps its last value.
    if (i + 1 >= args.size()) throw UsageError("serve: " + option + " needs a value");
    const std::string& value = args[++i];
    if (option == "--profile") {
      options.profile = value;
    } else if (option == "--speed") {
      options.speed = number(value, "--speed");
    } else if (option == "--system-root") {
      options.systemRoot = value;
    } else if (option == "--user") {
      options.user = userId(value);
    } else {
      throw UsageError("serve: unknown option \"" + option + "\"");
    }
  }
  // Only the profile is required; the other fields keep ServeOptions' defaults when not given.
  if (options.profile.empty()) throw UsageError("serve: --profile is required");
  return options;
}

// --- the SMC, as a user client sees it -------------------------------------------------

class SMCSession {
 public:
  using Block = std::array<uint8_t, machine::kSMCBlockSize>;

  // check() throws on a failed open, so a session that finished constructing has a connection for
  // the destructor to close.
  explicit SMCSession(MachineClient& mac) : _mac(mac) { check(_mac.smcOpen(machine::Caller::self(), _connection)); }
  ~SMCSession() { _mac.smcClose(_connection); }

  // Answers the block; throws for a failed call.
  Block call(uint8_t command, const std::string& key, const std::vector<uint8_t>& bytes = {}, uint32_t dataSize = 0) {
    // Request layout in the block: key code at 0, data size at 28, command byte at 42, data from
    // 48; the reply holds the data type at 32 and the result at 40. Values are copied in host byte
    // order.
    Block in{};
    const uint32_t code = smc::code(key);
    std::memcpy(in.data() + kKeyAt, &code, 4);
    std::memcpy(in.data() + kDataSizeAt, &dataSize, 4);
    in[kCommandAt] = command;
    // Callers pass at most 32 bytes, the room from kBytesAt to the end of the data area; hexBytes
    // keeps written values within that.
    std::copy(bytes.begin(), bytes.end(), in.begin() + kBytesAt);
    Block out{};
    check(_mac.smcCall(_connection, smc::kUserClientMethod, in, out));
    // A missing key gets its own message; any other non-success result is shown with its number.
    if (out[kResultAt] == smc::kKeyNotFound) throw ControlFailure("the SMC has no key " + key, false);
    if (out[kResultAt] != smc::kSuccess) {
      throw ControlFailure("the SMC refused " + key + " (result " + std::to_string(out[kResultAt]) + ")", false);
    }
    return out;
  }

  static uint32_t dataSize(const Block& block) { return load32(block, kDataSizeAt); }
  static std::string dataType(const Block& block) { return smc::text(load32(block, kDataTypeAt)); }
  static std::vector<uint8_t> bytes(const Block& block, uint32_t size) {
    // The size is clamped to the 32 data bytes, so a key reporting more prints only its first 32.
    return {block.begin() + kBytesAt, block.begin() + kBytesAt + std::min<uint32_t>(size, kBytesSize)};
  }

 private:
  static constexpr size_t kKeyAt = 0, kDataSizeAt = 28, kDataTypeAt = 32, kResultAt = 40, kCommandAt = 42,
                          kBytesAt = 48, kBytesSize = 32;

  static uint32_t load32(const Block& block, size_t at) {
    uint32_t v;
    std::memcpy(&v, block.data() + at, 4);
    return v;
  }

  void check(machine::Status status) {
    if (status == machine::kSuccess) return;
    // Only an unreachable machine is marked true in ControlFailure; its message names the bus
    // name, the address and the client's last failure.
    if (status == machine::kNotResponding) {
      throw ControlFailure("cannot reach the simulated Mac (" + std::string(bus::kBusName) + ") on " + _mac.address() +
                               ": " + _mac.lastFailure(),
                           true);
    }
    if (status == machine::kNotPrivileged) throw ControlFailure("not privileged: only root may write SMC keys", false);
    char hex[16];
    // Any other status is shown as eight hex digits, e.g. status 5 prints as 0x00000005.
    std::snprintf(hex, sizeof hex, "0x%08x", static_cast<uint32_t>(status));
    throw ControlFailure(std::string("the SMC call failed with status ") + hex, false);
  }

  MachineClient& _mac;
  uint32_t _connection = 0;
};

// Two lowercase digits per byte with no separators, the same form smc write accepts: {0x01, 0x00}
// gives "0100".
std::string hex(const std::vector<uint8_t>& bytes) {
  std::string out;
  char digits[3];
  for (uint8_t b : bytes) {
    std::snprintf(digits, sizeof digits, "%02x", b);
    out += digits;
  }
  return out;
}

int smc(const std::vector<std::string>& args) {
  if (args.size() < 2) throw UsageError("smc: read KEY or write KEY HEX");
  const size_t verb = choice(args[1], std::array{"read", "write"}, "smc");
  // verb 0 is read and needs exactly three words (smc read KEY); verb 1 is write and needs four.
  if (args.size() != (verb == 0 ? 3u : 4u)) {
    throw UsageError(verb == 0 ? "smc read takes one key" : "smc write takes a key and a hex value");
  }
  const std::string key = keyName(args[2]);
  const auto value = verb == 1 ? hexBytes(args[3]) : std::vector<uint8_t>{};

  MachineClient mac(bus::systemBusAddress());
  SMCSession session(mac);
  // The key's info is asked for both verbs: its size checks a written value and bounds the read,
  // and its type is printed.
  const auto info = session.call(smc::kGetKeyInfo, key);
  const uint32_t size = SMCSession::dataSize(info);
  if (verb == 1) {
    // A value must match the key's size exactly; "smc write CH0C 0100" on a one-byte key fails
    // before anything is written.
    if (value.size() != size) {
      throw ControlFailure(key + " takes " + std::to_string(size) + " byte(s), not " + std::to_string(value.size()),
                           false);
    }
    session.call(smc::kWriteKey, key, value, size);
  }
  // Read even after a write, so the printed value is what the SMC now holds rather than what was
  // sent.
  const auto read = session.call(smc::kReadKey, key, {}, size);
  std::cout << key << ": " << hex(SMCSession::bytes(read, size)) << " (type \"" << SMCSession::dataType(info) << "\", "
            << size << (size == 1 ? " byte)" : " bytes)") << "\n";
  return kOK;
}

// --- control --------------------------------------------------------------------------

int control(const std::vector<std::string>& args) {
  const std::string& command = args[0];
  // Parsed in full before the daemon is asked anything.
  std::function<void(ControlClient&)> action;
  if (command == "status") {
    expectCount(args, 1);
    action = [](ControlClient& mac) { std::cout << mac.status(); };
  } else if (command == "adapter") {
    expectCount(args, 2);
    const bool on = choice(args[1], std::array{"on", "off"}, "adapter") == 0;
    action = [on](ControlClient& mac) { mac.setAdapterPlugged(on); };
  } else if (command == "level") {
    expectCount(args, 2);
    const double level = number(args[1], "the level");
    action = [level](ControlClient& mac) { mac.setLevel(level); };
  } else if (command == "temperature") {
    expectCount(args, 2);
    // "auto" clears the pinned temperature; any other text must be a finite number.
    const std::optional<double> celsius =
        args[1] == "auto" ? std::nullopt : std::optional(number(args[1], "the temperature"));
    action = [celsius](ControlClient& mac) { mac.setTemperature(celsius); };
  } else if (command == "lid") {
    expectCount(args, 2);
    const bool close = choice(args[1], std::array{"open", "close"}, "lid") == 1;
    action = [close](ControlClient& mac) { mac.setLidClosed(close); };
  } else if (command == "sleep") {
    expectCount(args, 1);
    action = [](ControlClient& mac) {
      // sleep answers false when the Mac did not go to sleep, which is reported on stdout and
      // still exits with kOK.
      if (!mac.sleep()) std::cout << "not asleep: already asleep, or sleep is disabled\n";
    };
  } else if (command == "wake") {
    expectCount(args, 1);
    action = [](ControlClient& mac) {
      if (!mac.wake()) std::cout << "already awake\n";
    };
  } else if (command == "auth") {
    expectCount(args, 2);
    const std::string answer =
        std::array{"allow", "deny", "ask"}[choice(args[1], std::array{"allow", "deny", "ask"}, "auth")];
    action = [answer](ControlClient& mac) { mac.setAuthorizationAnswer(answer); };
  } else if (command == "speed") {
    expectCount(args, 2);
    const double factor = number(args[1], "the speed");
    action = [factor](ControlClient& mac) { mac.setSpeed(factor); };
  } else {
    throw UsageError("unknown command \"" + command + "\"");
  }
  // Reached only after parsing succeeded; an unknown command has already thrown above.
  ControlClient mac(bus::systemBusAddress());
  action(mac);
  return kOK;
}

}  // namespace

int run(const std::vector<std::string>& args) {
  try {
    if (args.empty()) throw UsageError("no command");
    if (args[0] == "help" || args[0] == "--help" || args[0] == "-h") {
      std::cout << kUsageText;
      return kOK;
    }
    // serve is dispatched before the log sink is silenced, so it keeps the default log output.
    if (args[0] == "serve") return serve(serveOptions(args));
    // The commands say what went wrong themselves; the client's log lines
    // would only repeat it.
    platform::log::setSink([](platform::log::Level, std::string_view) {});
    // From here on log lines are discarded, so a failure shows only through the exceptions caught
    // below.
    if (args[0] == "smc") return smc(args);
    return control(args);
  } catch (const UsageError& e) {
    std::cerr << "simmac: " << e.what() << "\n\n" << kUsageText;
    return kUsage;
  } catch (const ControlFailure& e) {
    std::cerr << "simmac: " << e.what() << "\n";
    return kFailed;
  }
}

}  // namespace simmac::tool
