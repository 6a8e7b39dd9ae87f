/*
 * Chooses the installed host or a static PlainHost, and implements PlainHost's cross-thread calls.
 * Synchronize on a worker queues a Call on its own stack and blocks. ProcessMessages on the main
 * thread runs the queued calls, stores any exception in the Call and marks it done. All queue and
 * message state shares lock_.
 */
#include "media/host.h"

#include <chrono>
#include <exception>

struct PlainHost::Call {
  const std::function<void()>* fn;
  std::exception_ptr error;
  bool done = false;
  std::condition_variable finished;
};

namespace {
IAVHost* gHost = nullptr;
}

IAVHost& Host() {
  if (gHost) return *gHost;
  static PlainHost fallback;
  return fallback;
}

void SetHost(IAVHost* host) { gHost = host; }

PlainHost::PlainHost() : main_(std::this_thread::get_id()) {}

bool PlainHost::IsMainThread() const { return std::this_thread::get_id() == main_; }

void PlainHost::Synchronize(const std::function<void()>& fn) {
  if (IsMainThread()) {
    fn();
    return;
  }
  Call call;
  // A pointer is enough because the caller stays blocked until the call is done.
  call.fn = &fn;
  std::unique_lock<std::mutex> lock(lock_);
  calls_.push_back(&call);
  posted_.notify_all();
  // The wait releases lock_ so the main thread can serve the call; the predicate guards against
  // spurious wakeups.
  call.finished.wait(lock, [&] { return call.done; });
  if (call.error) std::rethrow_exception(call.error);
}

void PlainHost::ProcessMessages() {
  std::unique_lock<std::mutex> lock(lock_);
  while (!calls_.empty()) {
    Call* call = calls_.front();
    calls_.pop_front();
    // fn runs without lock_, so it can call ShowMessage or Synchronize, which take the same lock.
    lock.unlock();
    try {
      (*call->fn)();
    } catch (...) {
      call->error = std::current_exception();
    }
    lock.lock();
    // done is set under the lock, so the waiter's predicate sees it before waking.
    call->done = true;
    call->finished.notify_all();
  }
}

bool PlainHost::ProcessUntil(const std::function<bool()>& pred, int timeoutMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    ProcessMessages();
    if (pred()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::unique_lock<std::mutex> lock(lock_);
    // Wakes early when a call is posted, otherwise every 5 ms to check pred and the deadline
    // again; a timeout of 0 allows one pass.
    posted_.wait_for(lock, std::chrono::milliseconds(5), [&] { return !calls_.empty(); });
  }
}

void PlainHost::ShowMessage(const std::string& text) {
  std::lock_guard<std::mutex> lock(lock_);
  messages_.push_back(text);
}

std::vector<std::string> PlainHost::Messages() const {
  std::lock_guard<std::mutex> lock(lock_);
  return messages_;
}

void PlainHost::ClearMessages() {
  std::lock_guard<std::mutex> lock(lock_);
  messages_.clear();
}
