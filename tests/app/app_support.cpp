#include "tests/app/app_support.h"

#include <QApplication>
#include <QThread>

#include <chrono>
#include <memory>

#include "tests/support/fixtures.h"

TRecordingQtHost& AppHost() {
  static int argc = 1;
  static char name[] = "app_tests";
  static char* argv[] = {name, nullptr};
  static QApplication app(argc, argv);
  static TRecordingQtHost host;
  return host;
}

bool ServeUntil(const std::function<bool()>& pred) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    QCoreApplication::processEvents();
    QThread::msleep(1);
  }
  return true;
}

void AppTest::SetUp() {
  SetHost(&AppHost());
  AppHost().messages.clear();
}

void AppTest::TearDown() { SetHost(&TestHost()); }
