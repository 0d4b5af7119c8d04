/*
 * Tests how each error case builds its description: the origin's file and line, then " - ", then
 * the case's fixed text, and for cases that take one, the message. A parameterised suite runs
 * every listed case against one fixed origin through a table of factories. Single tests cover a
 * case without a message, an empty message, an origin built from only a module, and the what()
 * text of a thrown error.
 */
#include <gtest/gtest.h>

#include <functional>

#include "Kalvento-Common/KalventoError.h"

namespace {

using Case = KalventoError::Case;
// A fixed origin, so every expected description in the table begins with the same "file:line - "
// prefix.
const KalventoError::Origin kHelper{"de_quorvantis_kalvento_helper/Helper", 214};

// One table row holds the test's name suffix, a factory for the error, the expected case and the
// full expected description.
struct Expectation {
  const char* name;
  // A factory rather than a value, so each error is built inside the test body.
  std::function<KalventoError()> make;
  Case kind;
  std::string description;
};

// Makes gtest print a row by its name rather than by its raw bytes.
void PrintTo(const Expectation& expectation, std::ostream* out) { *out << expectation.name; }

class KalventoErrorDescription : public testing::TestWithParam<Expectation> {};

// Besides kind and description, file() and line() must hand back the origin exactly as given.
TEST_P(KalventoErrorDescription, IsFileColonLineKindAndMessage) {
  KalventoError error = GetParam().make();
  EXPECT_EQ(error.kind(), GetParam().kind);
  EXPECT_EQ(error.errorDescription(), GetParam().description);
  EXPECT_EQ(error.file(), "de_quorvantis_kalvento_helper/Helper");
  EXPECT_EQ(error.line(), 214);
}

// Cases that take a message are given "m", which must follow their kind text directly. The last
// argument names each instance after its row, for example
// EveryCase/KalventoErrorDescription.IsFileColonLineKindAndMessage/generic.
INSTANTIATE_TEST_SUITE_P(
    EveryCase, KalventoErrorDescription,
    testing::Values(
        Expectation{"invalidStringConversion", [] { return KalventoError::invalidStringConversion(kHelper); },
                    Case::invalidStringConversion,
                    "de_quorvantis_kalvento_helper/Helper:214 - The output data is not convertible to a String (utf8)"},
        Expectation{"helperInstallation", [] { return KalventoError::helperInstallation("m", kHelper); },
                    Case::helperInstallation,
                    "de_quorvantis_kalvento_helper/Helper:214 - Helper installation error. m"},
        Expectation{"helperConnection", [] { return KalventoError::helperConnection("m", kHelper); },
                    Case::helperConnection, "de_quorvantis_kalvento_helper/Helper:214 - Helper connection error. m"},
        Expectation{"helperIOPMAssertion", [] { return KalventoError::helperIOPMAssertion("m", kHelper); },
                    Case::helperIOPMAssertion,
                    "de_quorvantis_kalvento_helper/Helper:214 - Helper IOPM assertion error. m"},
        Expectation{
            "helperNotSupported",
            [] { return KalventoError::helperNotSupported("Your Mac does not support charge control.", kHelper); },
            Case::helperNotSupported,
            "de_quorvantis_kalvento_helper/Helper:214 - Helper not supported error. Your Mac does not "
            "support charge control."},
        Expectation{"powerSourceInfoService", [] { return KalventoError::powerSourceInfoService("m", kHelper); },
                    Case::powerSourceInfoService,
                    "de_quorvantis_kalvento_helper/Helper:214 - Error collecting power source info. m"},
        Expectation{"unknown", [] { return KalventoError::unknown(kHelper); }, Case::unknown,
                    "de_quorvantis_kalvento_helper/Helper:214 - Unknown error"},
        Expectation{"generic", [] { return KalventoError::generic("Operation timed out.", kHelper); }, Case::generic,
                    "de_quorvantis_kalvento_helper/Helper:214 - Error. Operation timed out."},
        Expectation{"wrongMacModel", [] { return KalventoError::wrongMacModel(kHelper); }, Case::wrongMacModel,
                    "de_quorvantis_kalvento_helper/Helper:214 - Mac is not a MacBook."},
        Expectation{"runtimeSupportMissing", [] { return KalventoError::runtimeSupportMissing(kHelper); },
                    Case::runtimeSupportMissing,
                    "de_quorvantis_kalvento_helper/Helper:214 - Runtime support for command-line tools is missing."},
        Expectation{"unexpectedlyFoundNil", [] { return KalventoError::unexpectedlyFoundNil("m", kHelper); },
                    Case::unexpectedlyFoundNil,
                    "de_quorvantis_kalvento_helper/Helper:214 - Unexpectedly found nil. m"}),
    [](const testing::TestParamInfo<Expectation>& info) { return std::string(info.param.name); });

// A case without a message ends at its kind text, and message() is empty rather than holding an
// empty string.
TEST(KalventoError, CaseWithoutMessageEndsInItsKindText) {
  KalventoError error = KalventoError::wrongMacModel({"Kalvento/RemoteHelperService", 9});
  EXPECT_EQ(error.errorDescription(), "Kalvento/RemoteHelperService:9 - Mac is not a MacBook.");
  EXPECT_FALSE(error.message().has_value());
}

// An empty message still counts as present. The kind text's trailing blank stays in the
// description, and message() holds "" rather than nothing.
TEST(KalventoError, EmptyMessageEndsInTheKindTextsTrailingBlank) {
  KalventoError error = KalventoError::helperConnection("", {"Kalvento/RemoteHelperGateway", 31});
  EXPECT_EQ(error.errorDescription(), "Kalvento/RemoteHelperGateway:31 - Helper connection error. ");
  EXPECT_EQ(error.message(), "");
}

// Given only a module, the origin's file becomes the module, a slash and this source's stem
// without extension. Its line is the line the origin is built on.
TEST(KalventoError, OriginIsTheModuleTheFileStemAndTheRaisingLine) {
  constexpr std::string_view kModule = "de_quorvantis_kalvento_helper";
  // __LINE__ + 1 is the line of the factory call below, where the origin's defaults take their
  // line.
  const int line = __LINE__ + 1;
  KalventoError error = KalventoError::generic("Operation timed out.", {kModule});
  EXPECT_EQ(error.file(), "de_quorvantis_kalvento_helper/kalvento_error_test");
  EXPECT_EQ(error.line(), line);
  EXPECT_EQ(error.errorDescription(), "de_quorvantis_kalvento_helper/kalvento_error_test:" + std::to_string(line) +
                                          " - Error. Operation timed out.");
}

// Caught as std::exception, what() must read exactly as the error's full description.
TEST(KalventoError, ThrownItReadsAsItsDescription) {
  try {
    throw KalventoError::helperInstallation("Authorization failed.", {"Kalvento/RemoteHelperService", 77});
  } catch (const std::exception& error) {
    EXPECT_STREQ(error.what(), "Kalvento/RemoteHelperService:77 - Helper installation error. Authorization failed.");
  }
}

}  // namespace
