/*
 * Shared test steps: seeding an SMC key before an operation, and clearing any system-sleep
 * prevention left over from an earlier test.
 */
#include "tests/de_quorvantis_kalvento_helper/helper_support.h"

#include "de_quorvantis_kalvento_helper/SMCAccess/SMCCommands.h"
#include "qn-utilities/QNUtilities.h"

namespace helpertest {

void OnMac::set(const std::string& key, const std::vector<uint8_t>& bytes) {
  uint32_t value = 0;
  // The bytes are read big-endian; four bytes write a UInt32, and any other count writes only the
  // low byte.
  for (uint8_t byte : bytes) value = (value << 8) | byte;
  bytes.size() == 4 ? writeUInt32(key, value) : writeUInt8(key, static_cast<uint8_t>(value));
  // Consumes this setup write so later newWrites calls do not report it.
  newWrites();
}

void startAsAFreshHelper() {
  if (!QNUtilities::systemWideSleepPrevented()) return;
  machine::setCurrent(simmac::SimulatedMac::fromProfile(profiles::kAppleSiliconV1));
  ASSERT_TRUE(QNUtilities::allowSystemWideSleep());
  machine::setCurrent(nullptr);
}

}  // namespace helpertest
