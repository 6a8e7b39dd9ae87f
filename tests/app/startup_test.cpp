// The program's start: media libraries it cannot use are reported in a
// message box before it ends.
#include "app/CMain.h"

#include "media/avlib.h"
#include "tests/app/app_support.h"
#include "tests/support/fixtures.h"

namespace {
class StartupTest : public AppTest {
 protected:
  void TearDown() override {
    SetLibraryDirectory("");
    UnloadLibs();
    LoadLibs();
    AppTest::TearDown();
  }
};
}  // namespace

TEST_F(StartupTest, LibraryLackingAFunctionIsShownAndEndsTheProgram) {
  SetLibraryDirectory(StubLibraryFolder("startup", "libavutil.so.57"));
  UnloadLibs();
  EXPECT_EQ(RunApplication(), 1);
  EXPECT_EQ(AppHost().messages, std::vector<std::string>{"Load " + StubMissingName() + " failed!"});
}
