// Every test program's main(): the machine is the one KALVENTO_MACHINE names,
// a profile in this process included, and then GoogleTest runs the cases.
#include <gtest/gtest.h>

#include "simmac/select/model.h"

int main(int argc, char** argv) {
  simmac::select::installModelChoice();
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
