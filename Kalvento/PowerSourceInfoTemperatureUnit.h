#pragma once

// Stored in the settings as its raw value.
enum class PowerSourceInfoTemperatureUnit : long { celsius = 0, fahrenheit = 1, kelvin = 2 };
