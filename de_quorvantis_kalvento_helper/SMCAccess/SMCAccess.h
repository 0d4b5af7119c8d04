// Talks to the System Management Controller through its kernel user client
// ("AppleSMC"): 80-byte parameter blocks in, 80-byte blocks out. Both the
// helper tool and the application compile this library; only the helper,
// running as root, writes.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

// Four characters packed big-endian: "CH0C" is 0x4348'3043.
using FourCharCode = uint32_t;

// A caller broke a rule that no input can break (a key that is not four
// characters long, an fpe2 value out of range): the program ends.
[[noreturn]] void smcProgrammingError(std::string_view what);

constexpr FourCharCode fourCharCode(std::string_view text) {
  if (text.size() != 4) smcProgrammingError("an SMC key has exactly four characters");
  FourCharCode code = 0;
  for (char c : text) code = (code << 8) | static_cast<uint8_t>(c);
  return code;
}

// Each byte becomes the character with that code point (UTF-8 encoded).
std::string fourCharCodeString(FourCharCode code);

using SMCBytes = std::array<uint8_t, 32>;

// Bytes 0 to 3, byte 0 in the top eight bits.
constexpr uint32_t bigEndianUInt32(const SMCBytes& bytes) {
  return (uint32_t{bytes[0]} << 24) | (uint32_t{bytes[1]} << 16) | (uint32_t{bytes[2]} << 8) | bytes[3];
}

struct SMCVersion {
  uint8_t major;
  uint8_t minor;
  uint8_t build;
  uint8_t reserved;
  uint16_t release;
};

struct SMCPLimitData {
  uint16_t version;
  uint16_t length;
  uint32_t cpuPLimit;
  uint32_t gpuPLimit;
  uint32_t memPLimit;
};

// Nine bytes without tail padding: the kernel's block puts `padding` and
// `result` right behind `dataAttributes`.
struct [[gnu::packed]] SMCKeyInfoData {
  uint32_t dataSize;
  FourCharCode dataType;
  uint8_t dataAttributes;
};

// The user client's parameter block. A kernel interface: offsets are fixed.
struct SMCParamStruct {
  enum class Selector : uint8_t {
    kSMCHandleYPCEvent = 2,
    kSMCReadKey = 5,
    kSMCWriteKey = 6,
    kSMCGetKeyFromIndex = 8,
    kSMCGetKeyInfo = 9,
  };
  enum class Result : uint8_t {
    kSMCSuccess = 0,
    kSMCError = 1,
    kSMCKeyNotFound = 132,
  };

  FourCharCode key;
  SMCVersion vers;
  SMCPLimitData pLimitData;
  SMCKeyInfoData keyInfo;
  uint16_t padding;
  uint8_t result;
  uint8_t status;
  uint8_t data8;
  uint32_t data32;
  SMCBytes bytes;
};

static_assert(offsetof(SMCParamStruct, key) == 0);
static_assert(offsetof(SMCParamStruct, vers) == 4 && sizeof(SMCVersion) == 6);
static_assert(offsetof(SMCParamStruct, pLimitData) == 12 && sizeof(SMCPLimitData) == 16);
static_assert(offsetof(SMCParamStruct, keyInfo) == 28 && sizeof(SMCKeyInfoData) == 9);
static_assert(offsetof(SMCParamStruct, keyInfo.dataSize) == 28);
static_assert(offsetof(SMCParamStruct, keyInfo.dataType) == 32);
static_assert(offsetof(SMCParamStruct, keyInfo.dataAttributes) == 36);
static_assert(offsetof(SMCParamStruct, padding) == 38);
static_assert(offsetof(SMCParamStruct, result) == 40);
static_assert(offsetof(SMCParamStruct, status) == 41);
static_assert(offsetof(SMCParamStruct, data8) == 42);
static_assert(offsetof(SMCParamStruct, data32) == 44);
static_assert(offsetof(SMCParamStruct, bytes) == 48);
static_assert(sizeof(SMCParamStruct) == 80);

// An SMC data type and its size in bytes.
struct DataType {
  FourCharCode type;
  uint32_t size;
  bool operator==(const DataType&) const = default;
};

struct DataTypes {
  static constexpr DataType FDS{fourCharCode("{fds"), 16};
  static constexpr DataType Flag{fourCharCode("flag"), 1};
  static constexpr DataType FPE2{fourCharCode("fpe2"), 2};
  static constexpr DataType SP78{fourCharCode("sp78"), 2};
  static constexpr DataType UInt8{fourCharCode("ui8 "), 1};
  static constexpr DataType UInt32{fourCharCode("ui32"), 4};
};

struct SMCKey {
  FourCharCode code;
  DataType info;
  bool operator==(const SMCKey&) const = default;
};

class SMCError : public std::exception {
 public:
  enum class Case { keyNotFound, unknown, driverNotFound, failedToOpen, notPrivileged, unsafeFanSpeed };

  static SMCError keyNotFound(std::string code);
  static SMCError unknown(int32_t kIOReturn, uint8_t SMCResult);
  static SMCError driverNotFound();
  static SMCError failedToOpen();
  static SMCError notPrivileged();
  static SMCError unsafeFanSpeed();

  Case kind() const { return _case; }
  // keyNotFound: the key as text.
  const std::string& code() const { return _code; }
  // unknown: the call's status and the SMC's result byte.
  int32_t kIOReturn() const { return _kIOReturn; }
  uint8_t SMCResult() const { return _SMCResult; }

  // SMCError has no text of its own; this is the generic one the platform
  // gives any error value, e.g. The operation couldn’t be completed.
  // (SMCError.keyNotFound(code: "CHTE"))
  const std::string& localizedDescription() const { return _description; }
  const char* what() const noexcept override { return _description.c_str(); }

 private:
  SMCError(Case kind, std::string code, int32_t kIOReturn, uint8_t SMCResult);

  Case _case;
  std::string _code;
  int32_t _kIOReturn = 0;
  uint8_t _SMCResult = 0;
  std::string _description;
};

// fpe2: unsigned fixed point, 14 integer and 2 fraction bits; the fraction
// is dropped.
constexpr uint32_t fromFPE2(uint8_t byte0, uint8_t byte1) {
  return (static_cast<uint32_t>(byte0) << 6) + (static_cast<uint32_t>(byte1) >> 2);
}
constexpr std::array<uint8_t, 2> toFPE2(uint32_t value) {
  if (value > 16383) smcProgrammingError("an fpe2 value lies in 0...16383");
  return {static_cast<uint8_t>(value >> 6), static_cast<uint8_t>((value << 2) & 0xFF)};
}

enum class TemperatureUnit { celius, fahrenheit, kelvin };

struct TemperatureSensor {
  std::string_view name;
  FourCharCode code;
};

struct Fan {
  uint32_t id;
  std::string name;
  uint32_t minSpeed;
  uint32_t maxSpeed;
};

struct BatteryInfo {
  uint32_t batteryCount;
  bool isACPresent;
  bool isBatteryPowered;
  bool isBatteryOk;
  bool isCharging;
};

// The library's state is one user-client connection for the whole process.
// Every command is an open, calls and a close of that one handle, so whole
// sequences must not overlap: run each through `withUserClient` (the
// wrappers in SMCCommands.h do).
class SMCAccess {
 public:
  static inline std::atomic<uint32_t> userClientConnection{0};

  static std::mutex& commandLock();

  // Runs `body` as one command: under `commandLock()`, after an open and
  // before a close, which happens in every case, also when opening failed.
  template <class Body>
  static auto withUserClient(Body&& body) {
    std::lock_guard lock(commandLock());
    struct Close {
      ~Close() { closeUserClient(); }
    } close;
    openUserClient();
    return body();
  }

  static void openUserClient();
  static bool closeUserClient();
  static SMCParamStruct callUserClient(const SMCParamStruct& input);

  static SMCBytes readKey(const SMCKey& key);
  static void writeKey(const SMCKey& key, const SMCBytes& bytes);
  static DataType typeOfKey(FourCharCode code);
  static FourCharCode keyAtIndex(uint32_t index);
  static uint32_t numberOfKeys();
  static bool hasKey(FourCharCode code);
  static std::vector<SMCKey> listKeys();

  // Readers nothing in Kalvento depends on; kept for diagnosis. They expect
  // an open user client.
  static const std::array<TemperatureSensor, 29> temperatureSensors;
  static double temperature(FourCharCode sensorCode, TemperatureUnit unit = TemperatureUnit::celius);
  static uint32_t fanCount();
  static Fan fan(uint32_t id);
  static uint32_t fanCurrentSpeedRPM(uint32_t id);
  // Throws unsafeFanSpeed above the fan's maximum.
  static void fanSetMinSpeed(uint32_t id, uint32_t speed);
  static bool isOpticalDiskDriveFull();
  static BatteryInfo batteryInfo();
};
