/*
 * Tests loading the media libraries at run time: LoadLibs opens each library and binds every entry
 * such as av::av_malloc, and UnloadLibs clears the entries again. SetLibraryDirectory and
 * SetLibraryFileName choose which files are opened; they are set before the tests call UnloadLibs
 * and LoadLibs. Failures raise EAVError and show a message through TestHost. AvlibTest's TearDown
 * resets those settings and reloads the real libraries, so every test may leave loading broken;
 * unload guards and AVLibsHold objects control when unloading can finish.
 */
#include "media/avlib.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "media/errors.h"
#include "media/registry.h"
#include "tests/support/fixtures.h"

namespace fs = std::filesystem;

namespace {
// Library index whose file is replaced in the partial-load test; when it is missing,
// avdevice_register_all stays unbound.
constexpr int kAvDevice = 6;

// Leaves the loader as the suite expects it: real libraries, loaded.
class AvlibTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // Settings are cleared before reloading so the reload uses the default files, and messages are
    // cleared so the next test starts counting from zero.
    SetLibraryDirectory("");
    for (int lib = 0; lib < AV_LIB_COUNT; ++lib) SetLibraryFileName(lib, "");
    UnloadLibs();
    LoadLibs();
    TestHost().ClearMessages();
  }

  // Returns the load error's text, or an empty string when loading succeeds.
  std::string LoadError() {
    try {
      LoadLibs();
    } catch (const EAVError& e) {
      return e.what();
    }
    return "";
  }
};
}  // namespace

TEST_F(AvlibTest, LoadBindsEveryEntryAndUnloadEmptiesThem) {
  LoadLibs();
  EXPECT_TRUE(LibsRegistered());
  EXPECT_EQ(BoundEntryCount(), EntryCount());
  auto* before = av::av_malloc;
  // A second load keeps the existing bindings: the pointer does not change.
  LoadLibs();  // finds everything done
  EXPECT_EQ(av::av_malloc, before);

  UnloadLibs();
  EXPECT_FALSE(LibsRegistered());
  EXPECT_EQ(BoundEntryCount(), 0);
  EXPECT_EQ(av::av_malloc, nullptr);
  // Unloading when nothing is loaded leaves everything unbound.
  UnloadLibs();  // nothing left to do
  EXPECT_EQ(BoundEntryCount(), 0);
}

TEST_F(AvlibTest, ReloadRegistersOwnFormatsAgain) {
  // Static so the registered pointer stays valid across the unload, the reload and later tests.
  static AVInputFormat fake{};
  fake.name = "vorlixfake";
  AddInputFormatRecord(&fake);
  UnloadLibs();
  // While the libraries are unloaded, the format cannot be found.
  EXPECT_EQ(FindOwnInputFormat("vorlixfake"), nullptr);
  LoadLibs();
  EXPECT_TRUE(LibsRegistered());
  // The reload registers the format again from the recorded list, and a name never added still
  // finds nothing.
  EXPECT_EQ(FindOwnInputFormat("vorlixfake"), &fake);
  EXPECT_EQ(FindOwnInputFormat("vorlixother"), nullptr);
}

TEST_F(AvlibTest, CopyBesideExecutableWinsAndMissingNameFailsEveryTime) {
  // The stub libavutil lacks one name: if it is the library opened, binding
  // fails on that name, and the half-bound library is forgotten.
  const std::string expected = "Load " + StubMissingName() + " failed!";
  SetLibraryDirectory(StubLibraryFolder("beside-exe", "libavutil.so.57"));
  UnloadLibs();
  EXPECT_EQ(LoadError(), expected);
  EXPECT_FALSE(LibsRegistered());
  EXPECT_EQ(BoundEntryCount(), 0);
  // The second attempt fails the same way, so nothing from the first attempt is reused.
  EXPECT_EQ(LoadError(), expected);
  // Shown each time, as for a library that is missing.
  EXPECT_EQ(TestHost().Messages(), std::vector<std::string>(2, expected));
}

TEST_F(AvlibTest, LibrariesBeforeAFailingOneStayBound) {
  SetLibraryFileName(kAvDevice, "libvorlix-missing-device.so.1");
  UnloadLibs();
  // Loading stops at the missing file: libraries bound before it keep their entries, and the ones
  // from it on stay null.
  EXPECT_NE(LoadError(), "");
  EXPECT_NE(av::avformat_network_init, nullptr);
  EXPECT_EQ(av::avdevice_register_all, nullptr);
  EXPECT_FALSE(LibsRegistered());
}

TEST_F(AvlibTest, WorkingDirectoryIsNotSearched) {
  std::string dir = StubLibraryFolder("working-dir", "libavutil.so.57");
  fs::path old = fs::current_path();
  // A stub placed in the working directory must not be chosen over the real library.
  fs::current_path(dir);
  UnloadLibs();
  std::string err = LoadError();
  // The old directory is restored before anything is checked.
  fs::current_path(old);
  EXPECT_EQ(err, "");
  EXPECT_TRUE(LibsRegistered());
}

TEST_F(AvlibTest, MissingLibraryShowsMessageAndRaises) {
  SetLibraryFileName(0, "libvorlix-missing.so.1");
  UnloadLibs();
  std::string err = LoadError();
  // The message starts with the fixed prefix and includes the loader's own error text.
  EXPECT_EQ(err.rfind("Can not load libvorlix-missing.so.1 error:", 0), 0u) << err;
  EXPECT_NE(err.find("libvorlix-missing.so.1: cannot open shared object file"), std::string::npos);
  ASSERT_EQ(TestHost().Messages().size(), 1u);
  EXPECT_EQ(TestHost().Messages()[0], err);
  EXPECT_EQ(BoundEntryCount(), 0);
  EXPECT_FALSE(LibsRegistered());
}

TEST_F(AvlibTest, UnloadWaitsForHoldsAfterRunningGuards) {
  auto* hold = new AVLibsHold;
  bool guardRan = false;
  // UnloadLibs runs the guard, whose deletion of the hold lets the unload finish.
  int id = AddUnloadGuard([&] {
    guardRan = true;
    delete hold;  // what a converter's stop does, in short
  });
  UnloadLibs();
  // The guard is removed before its captured locals go out of scope.
  RemoveUnloadGuard(id);
  EXPECT_TRUE(guardRan);
  EXPECT_EQ(AVLibsHoldCount(), 0);
  EXPECT_EQ(BoundEntryCount(), 0);
}
