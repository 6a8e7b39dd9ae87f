// What the converter needs of its host program: a blocking call on the main
// thread, one pass of pending user-interface events, and a modal message box.
// The application implements it with Qt; tests use PlainHost.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class IAVHost {
 public:
  virtual ~IAVHost() = default;
  // Runs fn on the main thread and waits until it has returned. Called on the
  // main thread, it runs fn at once. Exceptions raised by fn reach the caller.
  virtual void Synchronize(const std::function<void()>& fn) = 0;
  // Runs the host's pending events once (on the main thread).
  virtual void ProcessMessages() = 0;
  // Shows a modal message box (on the main thread).
  virtual void ShowMessage(const std::string& text) = 0;
  virtual bool IsMainThread() const = 0;
};

// The host in use; a PlainHost owned by the library until SetHost installs another.
IAVHost& Host();
// Installs a host (not owned); nullptr restores the default PlainHost.
void SetHost(IAVHost* host);

// A host without a user interface: the thread that creates it is the main
// thread; calls posted from other threads wait until the main thread serves
// them in ProcessMessages. Message boxes are kept in Messages().
class PlainHost : public IAVHost {
 public:
  PlainHost();
  void Synchronize(const std::function<void()>& fn) override;
  void ProcessMessages() override;
  void ShowMessage(const std::string& text) override;
  bool IsMainThread() const override;

  // Serves posted calls until pred() holds or timeoutMs passes; true if it held.
  bool ProcessUntil(const std::function<bool()>& pred, int timeoutMs);
  std::vector<std::string> Messages() const;
  void ClearMessages();

 private:
  struct Call;
  std::thread::id main_;
  mutable std::mutex lock_;
  std::condition_variable posted_;
  std::deque<Call*> calls_;
  std::vector<std::string> messages_;
};
