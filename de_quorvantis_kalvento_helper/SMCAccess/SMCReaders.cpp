// Temperatures, fans, the optical drive and the battery summary.
#include <cctype>

#include "de_quorvantis_kalvento_helper/SMCAccess/SMCAccess.h"

namespace {

// "F" + the fan's digit + a two-letter suffix, e.g. "F0Ac".
FourCharCode fanKey(uint32_t id, std::string_view suffix) {
  // Only ids 0 to 9 keep the code at four characters: fanKey(1, "Mx") is "F1Mx". A suffix that is
  // not two characters long aborts in fourCharCode.
  if (id > 9) smcProgrammingError("fan numbers have one digit");
  std::string text = "F" + std::to_string(id) + std::string(suffix);
  return fourCharCode(text);
}

uint32_t readFPE2(FourCharCode code) {
  SMCBytes bytes = SMCAccess::readKey({code, DataTypes::FPE2});
  // E.g. bytes 0x17 0x70: 0x17 << 6 is 1472 and 0x70 >> 2 is 28, giving 1500.
  return fromFPE2(bytes[0], bytes[1]);
}

}  // namespace

// Each code is computed through fourCharCode, so an entry whose code is not four characters long
// aborts the program.
const std::array<TemperatureSensor, 29> SMCAccess::temperatureSensors = {{
    {"AMBIENT_AIR_0", fourCharCode("TA0P")},
    {"AMBIENT_AIR_1", fourCharCode("TA1P")},
    {"BATTERY_0", fourCharCode("TB0T")},
    {"BATTERY_1", fourCharCode("TB1T")},
    {"BATTERY_2", fourCharCode("TB2T")},
    {"CPU_0_DIODE", fourCharCode("TC0D")},
    {"CPU_0_DIE", fourCharCode("TC0F")},
    {"CPU_0_HEATSINK", fourCharCode("TC0H")},
    {"CPU_0_PROXIMITY", fourCharCode("TC0P")},
    {"CPU_PECI_GPU", fourCharCode("TCGC")},
    {"CPU_SYSTEM_AGENT", fourCharCode("TCSA")},
    {"CPU_PECI", fourCharCode("TCXC")},
    {"GPU_0_DIODE", fourCharCode("TG0D")},
    {"GPU_0_HEATSINK", fourCharCode("TG0H")},
    {"GPU_0_PROXIMITY", fourCharCode("TG0P")},
    {"HDD_PROXIMITY", fourCharCode("TH0P")},
    {"THUNDERBOLT_0", fourCharCode("TI0P")},
    {"THUNDERBOLT_1", fourCharCode("TI1P")},
    {"LCD_PROXIMITY", fourCharCode("TL0P")},
    {"MEM_SLOTS_PROXIMITY", fourCharCode("TM0P")},
    {"MEM_SLOT_0", fourCharCode("TM0S")},
    {"NORTHBRIDGE_DIODE", fourCharCode("TN0D")},
    {"NORTHBRIDGE_PROXIMITY", fourCharCode("TN0P")},
    {"ODD_PROXIMITY", fourCharCode("TO0P")},
    {"PLATFORM_CONTROLLER_HUB", fourCharCode("TP0P")},
    {"PALM_REST", fourCharCode("Ts0P")},
    {"MEM_BANK_PROXIMITY", fourCharCode("Ts0S")},
    {"AIRPORT_PROXIMITY", fourCharCode("TW0P")},
    {"POWER_SUPPLY", fourCharCode("Tp0C")},
}};

double SMCAccess::temperature(FourCharCode sensorCode, TemperatureUnit unit) {
  // The two bytes are read as sp78, and the cast to int16_t makes the top bit a sign. E.g. 0x2A
  // 0x80 gives 10880 / 256 = 42.5 °C, which is 108.5 °F or 315.65 K; 0xFF 0x00 gives -1.0.
  SMCBytes bytes = SMCAccess::readKey({sensorCode, DataTypes::SP78});
  // sp78: signed, 8 fraction bits.
  double celsius = static_cast<int16_t>((bytes[0] << 8) | bytes[1]) / 256.0;
  switch (unit) {
    case TemperatureUnit::celius: return celsius;
    case TemperatureUnit::fahrenheit: return celsius * 1.8 + 32;
    case TemperatureUnit::kelvin: return celsius + 273.15;
  }
  // Reached only for a unit outside the enumerators.
  return celsius;
}

uint32_t SMCAccess::fanCount() { return readKey({fourCharCode("FNum"), DataTypes::UInt8})[0]; }

Fan SMCAccess::fan(uint32_t id) {
  // The name follows four bytes of fan type and location.
  SMCBytes bytes = readKey({fanKey(id, "ID"), DataTypes::FDS});
  std::string name;
  // The name runs from byte 4 to byte 15 and stops at the first zero; trailing whitespace is then
  // trimmed.
  for (size_t i = 4; i < DataTypes::FDS.size && bytes[i] != 0; ++i) name += static_cast<char>(bytes[i]);
  while (!name.empty() && std::isspace(static_cast<unsigned char>(name.back()))) name.pop_back();
  // Three reads in all, each on the handle the caller opened.
  return {id, name, readFPE2(fanKey(id, "Mn")), readFPE2(fanKey(id, "Mx"))};
}

uint32_t SMCAccess::fanCurrentSpeedRPM(uint32_t id) { return readFPE2(fanKey(id, "Ac")); }

void SMCAccess::fanSetMinSpeed(uint32_t id, uint32_t speed) {
  // A speed equal to the maximum is allowed. fromFPE2 yields at most 255 × 64 + 63 = 16383, so a
  // speed that passes this check cannot trip toFPE2's range abort.
  if (speed > readFPE2(fanKey(id, "Mx"))) throw SMCError::unsafeFanSpeed();
  // E.g. 1500 encodes as 0x17 and 0x70, which readFPE2 reads back as 1500.
  auto encoded = toFPE2(speed);
  writeKey({fanKey(id, "Mn"), DataTypes::FPE2}, SMCBytes{encoded[0], encoded[1]});
}

// Only a first byte of exactly 1 counts as full.
bool SMCAccess::isOpticalDiskDriveFull() { return readKey({fourCharCode("MSDI"), DataTypes::Flag})[0] == 1; }

BatteryInfo SMCAccess::batteryInfo() {
  // "BSIn" bits: 0 charging, 1 adapter present, 6 battery ok.
  uint8_t status = readKey({fourCharCode("BSIn"), DataTypes::UInt8})[0];
  // Three reads in all: the status byte above, then the battery count, then the battery-power
  // flag, where any nonzero byte means true. The fields must stay in declaration order, as
  // designated initializers require.
  return {
      .batteryCount = readKey({fourCharCode("BNum"), DataTypes::UInt8})[0],
      .isACPresent = (status & 0x02) != 0,
      .isBatteryPowered = readKey({fourCharCode("BATP"), DataTypes::Flag})[0] != 0,
      .isBatteryOk = (status & 0x40) != 0,
      .isCharging = (status & 0x01) != 0,
  };
}
