/*
 * Implements the SMC library's kernel side. Each operation fills a zeroed 80-byte parameter block
 * and names the operation in data8. callUserClient sends the block through the one struct method
 * and turns the kernel status and SMC result byte into an SMCError case. The handle lives in the
 * atomic userClientConnection: openUserClient sets it and closeUserClient clears it. The key
 * operations assume the handle is open, so they belong inside withUserClient. Each error's
 * description is built once, in its constructor.
 */
#include "de_quorvantis_kalvento_helper/SMCAccess/SMCAccess.h"

#include <cstdio>
#include <cstdlib>

#include "platform/iokit/iokit.h"

namespace iokit = platform::iokit;

namespace {

using Selector = SMCParamStruct::Selector;
using Result = SMCParamStruct::Result;

// Enum classes do not convert implicitly, and the block's selector and result fields are plain
// bytes.
uint8_t raw(Selector selector) { return static_cast<uint8_t>(selector); }
uint8_t raw(Result result) { return static_cast<uint8_t>(result); }

std::string caseText(SMCError::Case kind, const std::string& code, int32_t status, uint8_t result) {
  switch (kind) {
    case SMCError::Case::keyNotFound: return "keyNotFound(code: \"" + code + "\")";
    case SMCError::Case::unknown:
      return "unknown(kIOReturn: " + std::to_string(status) + ", SMCResult: " + std::to_string(result) + ")";
    case SMCError::Case::driverNotFound: return "driverNotFound";
    case SMCError::Case::failedToOpen: return "failedToOpen";
    case SMCError::Case::notPrivileged: return "notPrivileged";
    case SMCError::Case::unsafeFanSpeed: return "unsafeFanSpeed";
  }
  // Reached only for a Case value outside the enumerators.
  return "unknown";
}

}  // namespace

void smcProgrammingError(std::string_view what) {
  // Printed with %.*s and an explicit length, since a string_view need not end in a NUL.
  std::fprintf(stderr, "Fatal error: %.*s\n", static_cast<int>(what.size()), what.data());
  std::abort();
}

std::string fourCharCodeString(FourCharCode code) {
  std::string text;
  for (int shift = 24; shift >= 0; shift -= 8) {
    auto byte = static_cast<uint8_t>(code >> shift);
    // Bytes below 0x80 are one UTF-8 byte; others take two, e.g. 0xE9 becomes 0xC3 0xA9.
    if (byte < 0x80) {
      text += static_cast<char>(byte);
    } else {
      text += static_cast<char>(0xC0 | (byte >> 6));
      text += static_cast<char>(0x80 | (byte & 0x3F));
    }
  }
  return text;
}

// --- SMCError -------------------------------------------------------------------

SMCError::SMCError(Case kind, std::string code, int32_t kIOReturn, uint8_t SMCResult)
    : _case(kind), _code(std::move(code)), _kIOReturn(kIOReturn), _SMCResult(SMCResult) {
  // Built once so what() can return a pointer that lives as long as the error; e.g. unknown(5, 1)
  // ends in "(SMCError.unknown(kIOReturn: 5, SMCResult: 1))".
  _description =
      "The operation couldn\u2019t be completed. (SMCError." + caseText(_case, _code, _kIOReturn, _SMCResult) + ")";
}

SMCError SMCError::keyNotFound(std::string code) { return {Case::keyNotFound, std::move(code), 0, 0}; }
SMCError SMCError::unknown(int32_t kIOReturn, uint8_t SMCResult) { return {Case::unknown, {}, kIOReturn, SMCResult}; }
SMCError SMCError::driverNotFound() { return {Case::driverNotFound, {}, 0, 0}; }
SMCError SMCError::failedToOpen() { return {Case::failedToOpen, {}, 0, 0}; }
SMCError SMCError::notPrivileged() { return {Case::notPrivileged, {}, 0, 0}; }
SMCError SMCError::unsafeFanSpeed() { return {Case::unsafeFanSpeed, {}, 0, 0}; }

// --- the user client --------------------------------------------------------------

std::mutex& SMCAccess::commandLock() {
  // A function-local static: constructed once, on first use, and shared by every withUserClient
  // sequence.
  static std::mutex lock;
  return lock;
}

void SMCAccess::openUserClient() {
  // A failed open must not leave the previous, closed handle behind: the
  // close that follows every command would hit it again.
  userClientConnection = 0;
  iokit::Object service = iokit::getMatchingService(iokit::serviceMatching("AppleSMC"));
  if (service == 0) throw SMCError::driverNotFound();
  iokit::Connection connection = 0;
  iokit::Status status = iokit::serviceOpen(service, 0, connection);
  // The service object is released whether or not the open succeeded; only the connection is kept.
  iokit::objectRelease(service);
  if (status != iokit::kSuccess) throw SMCError::failedToOpen();
  userClientConnection = connection;
}

// exchange(0) clears and takes the handle in one step, so a later close finds 0 instead of the
// closed handle. The result tells whether the close succeeded.
bool SMCAccess::closeUserClient() { return iokit::serviceClose(userClientConnection.exchange(0)) == iokit::kSuccess; }

SMCParamStruct SMCAccess::callUserClient(const SMCParamStruct& input) {
  SMCParamStruct output{};
  size_t outputSize = sizeof output;
  // Every operation goes through the same struct method; the operation itself travels in
  // input.data8.
  iokit::Status status = iokit::connectCallStructMethod(userClientConnection, raw(Selector::kSMCHandleYPCEvent), &input,
                                                        sizeof input, &output, outputSize);
  // Checked in this order: success; then a missing key, reported with its code as text; then a
  // privilege refusal from the call itself. Anything else becomes unknown and carries both the
  // status and the result byte.
  if (status == iokit::kSuccess && output.result == raw(Result::kSMCSuccess)) return output;
  if (status == iokit::kSuccess && output.result == raw(Result::kSMCKeyNotFound)) {
    throw SMCError::keyNotFound(fourCharCodeString(input.key));
  }
  if (status == iokit::kNotPrivileged) throw SMCError::notPrivileged();
  throw SMCError::unknown(status, output.result);
}

SMCBytes SMCAccess::readKey(const SMCKey& key) {
  SMCParamStruct input{};
  input.key = key.code;
  // The SMC is told the value's size; the type in the caller's DataType is not sent.
  input.keyInfo.dataSize = key.info.size;
  input.data8 = raw(Selector::kSMCReadKey);
  return callUserClient(input).bytes;
}

void SMCAccess::writeKey(const SMCKey& key, const SMCBytes& bytes) {
  SMCParamStruct input{};
  input.key = key.code;
  input.keyInfo.dataSize = key.info.size;
  input.data8 = raw(Selector::kSMCWriteKey);
  input.bytes = bytes;
  // The reply carries nothing to return; only a failure shows, as the thrown SMCError.
  callUserClient(input);
}

DataType SMCAccess::typeOfKey(FourCharCode code) {
  SMCParamStruct input{};
  input.key = code;
  input.data8 = raw(Selector::kSMCGetKeyInfo);
  SMCParamStruct output = callUserClient(input);
  // Type and size come from the keyInfo of the reply.
  return {output.keyInfo.dataType, output.keyInfo.dataSize};
}

FourCharCode SMCAccess::keyAtIndex(uint32_t index) {
  SMCParamStruct input{};
  input.data8 = raw(Selector::kSMCGetKeyFromIndex);
  input.data32 = index;
  return callUserClient(input).key;
}

// E.g. bytes 00 00 01 F4 give 500 keys.
uint32_t SMCAccess::numberOfKeys() { return bigEndianUInt32(readKey({fourCharCode("#KEY"), DataTypes::UInt32})); }

bool SMCAccess::hasKey(FourCharCode code) {
  try {
    typeOfKey(code);
    return true;
  } catch (const SMCError& error) {
    // Only a missing key means false; any other SMCError, such as notPrivileged, propagates.
    if (error.kind() == SMCError::Case::keyNotFound) return false;
    throw;
  }
}

std::vector<SMCKey> SMCAccess::listKeys() {
  std::vector<SMCKey> keys;
  // Makes 1 + 2 × count calls on the open handle, so the whole listing must run inside one
  // withUserClient. A count of 0 gives an empty list.
  uint32_t count = numberOfKeys();
  for (uint32_t index = 0; index < count; ++index) {
    FourCharCode code = keyAtIndex(index);
    keys.push_back({code, typeOfKey(code)});
  }
  return keys;
}
