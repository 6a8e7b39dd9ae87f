// Support for the application's tests: a Qt application object, the Qt host
// with its message boxes recorded instead of shown, and waiting while Qt's
// events are served.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/CMain.h"
#include "app/qt_host.h"

class TRecordingQtHost : public TQtHost {
 public:
  void ShowMessage(const std::string& text) override {
    if (onMessage) onMessage(text);
    messages.push_back(text);
  }
  std::vector<std::string> messages;
  // Called as a box would be shown: what is on screen meanwhile.
  std::function<void(const std::string&)> onMessage;
};

// The host of the application's tests (creates the QApplication on first use).
TRecordingQtHost& AppHost();

// Serves Qt's events until pred() holds; false when it did not within the
// safety limit (a minute).
bool ServeUntil(const std::function<bool()>& pred);

// Installs the Qt host for each test and clears its messages.
class AppTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
};

// A fresh main window for each test.
class FormTest : public AppTest {
 protected:
  void SetUp() override;
  void TearDown() override;
  // Chooses a source through the Open button.
  void Open(const std::string& path);
  // Serves Qt's events until the preview shows the exact picture of the
  // slider's time (it decodes while the window goes on).
  void Rest();
  std::unique_ptr<TFormMain> w;
};
