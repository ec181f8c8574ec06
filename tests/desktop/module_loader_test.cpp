// The desktop module as the executable opens it.

#include <filesystem>

#include <gtest/gtest.h>

#include "platform/desktop_loader.hpp"

namespace quavir_agent::platform {
namespace {

TEST(DesktopModuleLoader, OpensTheModuleOnceAndSaysWhyNotOtherwise) {
  const auto first = open_desktop_module(std::filesystem::path(QUAVIR_DESKTOP_MODULE));
  ASSERT_TRUE(first.module) << first.why_not;
  // Opening the same path again must hand back the very same module pointer, not a second
  // instance.
  EXPECT_EQ(open_desktop_module(std::filesystem::path(QUAVIR_DESKTOP_MODULE)).module, first.module);

  // A failed open gives a null module, and the reason has to contain the path that was tried.
  const auto missing = open_desktop_module(std::filesystem::path("/nonexistent/quavir-desktop.so"));
  EXPECT_EQ(missing.module, nullptr);
  EXPECT_NE(missing.why_not.find("/nonexistent/quavir-desktop.so"), std::string::npos)
      << missing.why_not;

  // The C maths library is a genuine shared library, so a real file is still turned down when it
  // is not a module of this kind.
  const auto stranger = open_desktop_module(std::filesystem::path("libm.so.6"));
  EXPECT_EQ(stranger.module, nullptr);
  EXPECT_EQ(stranger.why_not, "libm.so.6 is not a desktop module of this program");
}

}  // namespace
}  // namespace quavir_agent::platform
