// The converter's host under Qt: blocking calls on the GUI thread, one pass
// of Qt's pending events, and modal message boxes.
#pragma once

#include "media/host.h"

class TQtHost : public IAVHost {
 public:
  // From another thread: queued to the GUI thread, waiting until it ran.
  // On the GUI thread: run at once.
  void Synchronize(const std::function<void()>& fn) override;
  void ProcessMessages() override;
  void ShowMessage(const std::string& text) override;
  bool IsMainThread() const override;
};
