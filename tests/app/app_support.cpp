/*
 * Sets up the Qt application and recording host that the window tests share, and serves Qt events
 * while a test waits. Each test installs the recording host in SetUp and puts the plain test host
 * back in TearDown.
 */
#include "tests/app/app_support.h"

#include <QApplication>
#include <QPushButton>
#include <QThread>

#include <chrono>
#include <memory>

#include "app/AVPreview.h"
#include "tests/support/fixtures.h"

TRecordingQtHost& AppHost() {
  static int argc = 1;
  static char name[] = "app_tests";
  static char* argv[] = {name, nullptr};
  // Function statics: the QApplication is made once, on the first call, and outlives every test.
  static QApplication app(argc, argv);
  static TRecordingQtHost host;
  return host;
}

bool ServeUntil(const std::function<bool()>& pred) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    QCoreApplication::processEvents();
    // Sleeps between rounds so the wait does not spin a core.
    QThread::msleep(1);
  }
  return true;
}

void AppTest::SetUp() {
  SetHost(&AppHost());
  AppHost().messages.clear();
}

void AppTest::TearDown() { SetHost(&TestHost()); }

void FormTest::SetUp() {
  AppTest::SetUp();
  w = std::make_unique<TFormMain>();
}

void FormTest::TearDown() {
  // The window is destroyed before the host is swapped back, so anything it shows while closing is
  // still recorded.
  w.reset();
  AppTest::TearDown();
}

void FormTest::Rest() {
  ASSERT_TRUE(ServeUntil([this] { return !w->prvPreview->ScrubPending(); }));
}

void FormTest::Open(const std::string& path) {
  // The dialog is replaced, so the click opens this path with no user input.
  w->RunOpenDialog = [path](const QString&) { return path; };
  w->btnOpen->click();
}
