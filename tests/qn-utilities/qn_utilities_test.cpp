/*
 * Checks that QNUtilities::machineHardwareArchitecture hands every thread a reference to the same
 * value. That value is computed from the current machine on first use and is not recomputed when
 * the machine later changes.
 */
#include <gtest/gtest.h>

#include <thread>

#include "platform/machine/machine.h"
#include "qn-utilities/QNUtilities.h"
#include "simmac/model/simulated_mac.h"

namespace {

TEST(QNUtilities, ArchitectureIsTheMachinesComputedOnceForEveryThread) {
  platform::machine::setCurrent(simmac::SimulatedMac::fromProfile("macbook-pro-intel"));
  std::vector<const std::optional<std::string>*> seen(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < seen.size(); ++i) {
    threads.emplace_back([&, i] { seen[i] = &QNUtilities::machineHardwareArchitecture(); });
  }
  for (auto& thread : threads) thread.join();
  // Equal addresses prove that all eight threads got one shared object.
  for (auto* architecture : seen) EXPECT_EQ(architecture, seen[0]);
  EXPECT_EQ(*seen[0], "x86_64");

  // Later changes of the machine do not reach a value already computed.
  platform::machine::setCurrent(simmac::SimulatedMac::fromProfile("macbook-air-m2"));
  EXPECT_EQ(QNUtilities::machineHardwareArchitecture(), "x86_64");
}

}  // namespace
