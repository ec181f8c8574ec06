// The main of every test program: GoogleTest's, run in a home folder of the program's own. The
// agents a test starts keep their lock and control socket in the user's home, so two tests
// running side by side, or the suite beside the agent of the person who runs it, never meet.

#include <cstdlib>

#include <gtest/gtest.h>

#include "temp_dir.hpp"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  const quavir_agent::testing::TempDir home;
  ::setenv("HOME", home.path().c_str(), 1);
  return RUN_ALL_TESTS();
}
