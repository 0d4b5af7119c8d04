// For tests only: the letters of the next temporary names, so a test can
// plant something where a writer will try first. nullptr restores chance.
#pragma once

#include <string>

namespace platform::fileio {

void setTemporaryLettersForTesting(std::string (*letters)());

}  // namespace platform::fileio
