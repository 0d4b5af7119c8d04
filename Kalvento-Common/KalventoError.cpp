/*
 * Builds `KalventoError` values: each named factory pairs a `Case` with a message or none and an
 * `Origin`, and hands them to the private constructor. The constructor composes the description
 * text once; `errorDescription`, `localizedDescription` and `what()` all return that same string.
 * `Origin` turns a call site's `source_location` into "module/FileStem" and a line. `kindText`
 * supplies the fixed phrase for each case.
 */
#include "Kalvento-Common/KalventoError.h"

namespace {

// "…/de_quorvantis_kalvento_helper/Helper.cpp" → "Helper"
std::string_view fileStem(std::string_view path) {
  // Drops everything up to and including the last '/'. A path with no slash is kept whole.
  if (auto slash = path.find_last_of('/'); slash != std::string_view::npos) path.remove_prefix(slash + 1);
  // Cuts at the first dot, not the last, so "Helper.test.cpp" also gives "Helper". A name with no
  // dot stays as it is.
  if (auto dot = path.find('.'); dot != std::string_view::npos) path = path.substr(0, dot);
  return path;
}

}  // namespace

// Module "Kalvento" raised from ".../RemoteHelperService.cpp" gives file
// "Kalvento/RemoteHelperService". The unsigned line number is narrowed to int.
KalventoError::Origin::Origin(std::string_view module, std::source_location where)
    : file(std::string(module) + "/" + std::string(fileStem(where.file_name()))),
      line(static_cast<int>(where.line())) {}

KalventoError::KalventoError(Case kind, std::optional<std::string> message, Origin origin)
    : _case(kind), _message(std::move(message)), _origin(std::move(origin)) {
  // Composed once, so the pointer that `what()` returns stays valid as long as the error object
  // does. Example: "Kalvento/RemoteHelperService:520 - Helper installation error. Error while
  // installing the Helper: …". A case with no message adds nothing after its phrase.
  _description =
      _origin.file + ":" + std::to_string(_origin.line) + std::string(kindText(_case)) + _message.value_or("");
}

std::string_view KalventoError::kindText(Case kind) {
  // Every phrase starts with " - ", so it follows the line number directly without a separator of
  // its own.
  switch (kind) {
    case Case::invalidStringConversion: return " - The output data is not convertible to a String (utf8)";
    case Case::helperInstallation: return " - Helper installation error. ";
    case Case::helperConnection: return " - Helper connection error. ";
    case Case::helperIOPMAssertion: return " - Helper IOPM assertion error. ";
    case Case::helperNotSupported: return " - Helper not supported error. ";
    case Case::powerSourceInfoService: return " - Error collecting power source info. ";
    case Case::unknown: return " - Unknown error";
    case Case::generic: return " - Error. ";
    case Case::wrongMacModel: return " - Mac is not a MacBook.";
    case Case::runtimeSupportMissing: return " - Runtime support for command-line tools is missing.";
    case Case::unexpectedlyFoundNil: return " - Unexpectedly found nil. ";
  }
  // Reached only by a `Case` value outside the listed enumerators, for example one made by a cast.
  return " - Unknown error";
}

// Cases built without a message pass `nullopt`, so `message()` is absent for them rather than
// empty.
KalventoError KalventoError::invalidStringConversion(Origin origin) {
  return {Case::invalidStringConversion, std::nullopt, std::move(origin)};
}
KalventoError KalventoError::helperInstallation(std::string message, Origin origin) {
  return {Case::helperInstallation, std::move(message), std::move(origin)};
}
KalventoError KalventoError::helperConnection(std::string message, Origin origin) {
  return {Case::helperConnection, std::move(message), std::move(origin)};
}
KalventoError KalventoError::helperIOPMAssertion(std::string message, Origin origin) {
  return {Case::helperIOPMAssertion, std::move(message), std::move(origin)};
}
KalventoError KalventoError::helperNotSupported(std::string message, Origin origin) {
  return {Case::helperNotSupported, std::move(message), std::move(origin)};
}
KalventoError KalventoError::powerSourceInfoService(std::string message, Origin origin) {
  return {Case::powerSourceInfoService, std::move(message), std::move(origin)};
}
// Like `invalidStringConversion`, `wrongMacModel` and `runtimeSupportMissing`, this case takes no
// message.
KalventoError KalventoError::unknown(Origin origin) { return {Case::unknown, std::nullopt, std::move(origin)}; }
KalventoError KalventoError::generic(std::string message, Origin origin) {
  return {Case::generic, std::move(message), std::move(origin)};
}
KalventoError KalventoError::wrongMacModel(Origin origin) {
  return {Case::wrongMacModel, std::nullopt, std::move(origin)};
}
KalventoError KalventoError::runtimeSupportMissing(Origin origin) {
  return {Case::runtimeSupportMissing, std::nullopt, std::move(origin)};
}
KalventoError KalventoError::unexpectedlyFoundNil(std::string message, Origin origin) {
  return {Case::unexpectedlyFoundNil, std::move(message), std::move(origin)};
}
