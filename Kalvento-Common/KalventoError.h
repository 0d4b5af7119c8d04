// The error both deliverables raise. Every case records where it was raised,
// so a line in a log or an alert leads straight to the statement.
#pragma once

#include <exception>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>

class KalventoError : public std::exception {
 public:
  enum class Case {
    invalidStringConversion,
    helperInstallation,
    helperConnection,
    helperIOPMAssertion,
    helperNotSupported,
    powerSourceInfoService,
    unknown,
    generic,
    wrongMacModel,
    runtimeSupportMissing,
    unexpectedlyFoundNil,
  };

  // The raising statement: "module/FileName" and its line. Each source file
  // names its module once (`constexpr std::string_view kModule = "...";`) and
  // raises with `{kModule}`; file and line come from the call site.
  struct Origin {
    Origin(std::string_view module, std::source_location where = std::source_location::current());
    Origin(std::string file, int line) : file(std::move(file)), line(line) {}
    std::string file;
    int line;
  };

  static KalventoError invalidStringConversion(Origin origin);
  static KalventoError helperInstallation(std::string message, Origin origin);
  static KalventoError helperConnection(std::string message, Origin origin);
  static KalventoError helperIOPMAssertion(std::string message, Origin origin);
  static KalventoError helperNotSupported(std::string message, Origin origin);
  static KalventoError powerSourceInfoService(std::string message, Origin origin);
  static KalventoError unknown(Origin origin);
  static KalventoError generic(std::string message, Origin origin);
  static KalventoError wrongMacModel(Origin origin);
  static KalventoError runtimeSupportMissing(Origin origin);
  static KalventoError unexpectedlyFoundNil(std::string message, Origin origin);

  Case kind() const { return _case; }
  // Absent for the cases that carry no message.
  const std::optional<std::string>& message() const { return _message; }
  const std::string& file() const { return _origin.file; }
  int line() const { return _origin.line; }

  // File, ":", line, the kind text and the message.
  const std::string& errorDescription() const { return _description; }
  const std::string& localizedDescription() const { return _description; }
  const char* what() const noexcept override { return _description.c_str(); }

  static std::string_view kindText(Case kind);

 private:
  KalventoError(Case kind, std::optional<std::string> message, Origin origin);

  Case _case;
  std::optional<std::string> _message;
  Origin _origin;
  std::string _description;
};
