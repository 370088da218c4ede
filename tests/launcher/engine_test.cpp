// The stand-in engine zanderyl.dll on its own: its exports, its module name
// while loaded, and Start, Poll and Stop over the options library in the
// launcher's order.
#include <dlfcn.h>
#include <gtest/gtest.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include "launcher/engine.h"
#include "tests/launcher/fixture.h"

namespace {

using namespace launcher_test;

TEST(LauncherStandInEngine, ExportsTheEntryPointsAndRegistersWhileLoaded) {
  TemporaryWindows windows;
#if defined(__SANITIZE_ADDRESS__)
  // The layer and the options library keep some per-process state alive on
  // purpose until the process ends, made at loading and at the first use;
  // unloading the libraries that hold it loses it, which the leak checker
  // would report. What is allocated while the engine is loaded is left out
  // of the check.
  __lsan_disable();
#endif
  void* engine = dlopen(LUMARKIN_BIN_DIR "/zanderyl.dll", RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(engine, nullptr) << dlerror();
  EXPECT_TRUE(ModuleListed("ZANDERYL"));

  auto start = reinterpret_cast<void (*)()>(dlsym(engine, "ZANDERYL_Start"));
  auto stop = reinterpret_cast<void (*)()>(dlsym(engine, "ZANDERYL_Stop"));
  auto poll = reinterpret_cast<void (*)()>(dlsym(engine, "ZANDERYL_Poll"));
  ASSERT_NE(start, nullptr);
  ASSERT_NE(stop, nullptr);
  ASSERT_NE(poll, nullptr);
  EXPECT_EQ(dlsym(engine, "RegisterModule"), nullptr) << "the layer leaks out of the engine";

  // The launcher's order: Start, Polls, a reload's Stop and Start, Stop.
  start();
  poll();
  poll();
  stop();
  start();
  poll();
  stop();

  EXPECT_EQ(dlclose(engine), 0);
  EXPECT_FALSE(ModuleListed("ZANDERYL"));
#if defined(__SANITIZE_ADDRESS__)
  __lsan_enable();
#endif
}

}  // namespace
