// The choosers a program's main() installs: the product's take the simmac
// daemon and refuse a simulated Mac in the process by the variable's name,
// the tests' also build one from a profile, and a program that installed none
// is told what to call.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "platform/machine/machine.h"
#include "platform/servicemanagement/privileged_services.h"
#include "simmac/client/machine_client.h"
#include "simmac/client/privileged_client.h"
#include "simmac/model/simulated_mac.h"
#include "simmac/privileged/local.h"
#include "simmac/select/model.h"
#include "simmac/select/select.h"
#include "tests/support/scoped_env.h"

namespace {

namespace machine = platform::machine;
namespace sm = platform::servicemanagement;

// "daemon", "model", or the error's text.
std::string machineMade() {
  // Clears any machine set earlier, so current() must ask the installed chooser. An error thrown
  // for a refused value or a missing chooser comes back as its text, so cases can match part of
  // it.
  machine::setCurrent(nullptr);
  try {
    const auto made = machine::current();
    if (dynamic_cast<simmac::client::MachineClient*>(made.get())) return "daemon";
    if (dynamic_cast<simmac::SimulatedMac*>(made.get())) return "model";
    return "something else";
  } catch (const std::runtime_error& e) {
    return e.what();
  }
}

// Same as machineMade, for the privileged-services chooser.
std::string servicesMade() {
  sm::setPrivilegedServices(nullptr);
  try {
    const auto made = sm::privilegedServices();
    if (dynamic_cast<simmac::client::PrivilegedClient*>(made.get())) return "daemon";
    if (dynamic_cast<simmac::privileged::LocalServices*>(made.get())) return "model";
    return "something else";
  } catch (const std::runtime_error& e) {
    return e.what();
  }
}

// Every test starts with no chooser installed. TearDown restores the model chooser so later tests
// in the binary see what their main() set up.
class MachineChoice : public testing::Test {
 protected:
  void SetUp() override { installNone(); }
  // What the tests' main() installed.
  void TearDown() override { simmac::select::installModelChoice(); }

  static void installNone() {
    machine::installChooser(nullptr);
    sm::installServicesChooser(nullptr);
  }

  // The system bus points at a path with nothing behind it throughout. The daemon cases still
  // expect a client object to be built with it in place.
  testsupport::ScopedEnv env{"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/bus"};
};

constexpr const char* kRefused =
    "KALVENTO_MACHINE=\"profile:macbook-air-m2\" asks for a simulated Mac inside this program, which has none";
constexpr const char* kNotUnderstood = "KALVENTO_MACHINE=\"nonsense\" is not understood";

// As the table shows, installDaemonMachineChoice installs only the machine chooser, so services
// report no chooser. installModelChoice uses the daemon when the variable is unset, and builds the
// model's services even when the profile name is unknown.
TEST_F(MachineChoice, EachChooserMakesWhatTheVariableNames) {
  struct Case {
    const char* chooser;
    std::function<void()> install;
    std::optional<std::string> value;  // absent: unset
    std::string machine;               // "daemon", "model" or a part of the error
    std::string services;
  };
  const std::string noServices =
      "no privileged services chooser installed: call platform::servicemanagement::installServicesChooser() in "
      "main()";
  const Case cases[] = {
      {"daemon", simmac::select::installDaemonChoice, std::nullopt, "daemon", "daemon"},
      {"daemon", simmac::select::installDaemonChoice, "simmac", "daemon", "daemon"},
      {"daemon", simmac::select::installDaemonChoice, "unix:path=/nonexistent/other", "daemon", "daemon"},
      {"daemon", simmac::select::installDaemonChoice, "profile:macbook-air-m2", kRefused, kRefused},
      {"daemon", simmac::select::installDaemonChoice, "nonsense", kNotUnderstood, kNotUnderstood},
      {"daemon machine", simmac::select::installDaemonMachineChoice, "simmac", "daemon", noServices},
      {"daemon machine", simmac::select::installDaemonMachineChoice, "profile:macbook-air-m2", kRefused, noServices},
      {"model", simmac::select::installModelChoice, std::nullopt, "daemon", "daemon"},
      {"model", simmac::select::installModelChoice, "profile:macbook-air-m2", "model", "model"},
      {"model", simmac::select::installModelChoice, "profile:no-such-mac",
       "KALVENTO_MACHINE: no profile named \"no-such-mac\"", "model"},
      {"model", simmac::select::installModelChoice, "nonsense", kNotUnderstood, kNotUnderstood},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.chooser) + " chooser, " + c.value.value_or("(unset)"));
    // Sets or unsets KALVENTO_MACHINE for this case only; the old value returns when the iteration
    // ends.
    testsupport::ScopedEnv value("KALVENTO_MACHINE", c.value);
    // Clears the previous case's choosers so each install starts from nothing.
    installNone();
    c.install();
    const std::string madeMachine = machineMade();
    const std::string madeServices = servicesMade();
    EXPECT_NE(madeMachine.find(c.machine), std::string::npos) << madeMachine;
    EXPECT_NE(madeServices.find(c.services), std::string::npos) << madeServices;
  }
}

// With no chooser, a machine set by hand is returned as is.
TEST_F(MachineChoice, WithoutAChooserOnlyASetMachineIsThere) {
  EXPECT_EQ(machineMade(),
            "no machine chooser installed: call platform::machine::installChooser() in main() "
            "(simmac::select::installDaemonChoice() installs the simmac daemon's)");
  EXPECT_NE(servicesMade().find("no privileged services chooser installed"), std::string::npos);
  const std::shared_ptr<machine::Machine> mac = simmac::SimulatedMac::fromProfile("mac-mini-m2");
  machine::setCurrent(mac);
  EXPECT_EQ(machine::current(), mac);
  // Installing a chooser drops the machine set before: the next current() chooses.
  testsupport::ScopedEnv unset("KALVENTO_MACHINE", std::nullopt);
  // The variable is unset, so the daemon chooser makes a client, which cannot be the model set
  // above.
  simmac::select::installDaemonMachineChoice();
  EXPECT_NE(machine::current(), mac);
}

}  // namespace
