// A client program for the code-signing tests: it waits until it is killed.
#include <unistd.h>

// Tests find this text to change a byte of a signed copy.
__attribute__((used)) static const char kMarker[] = "kalvento-client-marker";

int main() {
  for (;;) pause();
}
