// The program of the test bundles that updates are made of: prints the
// version of the bundle it runs from, so a test sees which one ran.
#include <iostream>

#include "platform/bundle/bundle.h"

int main() {
  const auto bundle = platform::bundle::mainBundle();
  const auto version = bundle ? bundle->stringForInfoKey("CFBundleShortVersionString") : std::nullopt;
  std::cout << "Kalvento " << version.value_or("(no bundle)") << std::endl;
  return version ? 0 : 1;
}
