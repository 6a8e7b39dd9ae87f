// The hand-over between a capture device's thread and the reading thread: a
// one-item slot that keeps only the newest item, and a signal that tells the
// reader a new item arrived since its last take. The device never waits for
// the reader; a reader waits until an item comes, the device ends or FFmpeg's
// interrupt callback asks it to give up.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "media/av_headers.h"

template <class T>
class TCaptureSlot {
 public:
  using Ref = std::shared_ptr<const T>;

  // Device side: item replaces the slot's content; nullptr marks the end.
  void Put(Ref item) {
    Ref replaced;  // released after the lock
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!item) {
        ended_ = true;
      } else {
        if (!first_) first_ = item;
        replaced = std::move(slot_);
        slot_ = std::move(item);
        signalled_ = true;
      }
    }
    event_.notify_all();
  }

  // Waits for an item put after the previous Take and consumes its signal.
  // 0, AVERROR_EXIT when interrupted, AVERROR(EIO) when the device ended.
  int Take(const AVIOInterruptCB& interrupt, Ref& item) {
    return Wait(interrupt, [&] {
      if (!signalled_) return false;
      item = slot_;
      signalled_ = false;
      return true;
    });
  }

  // Waits for the first item the device ever delivered; its signal stays.
  int First(const AVIOInterruptCB& interrupt, Ref& item) {
    return Wait(interrupt, [&] {
      item = first_;
      return item != nullptr;
    });
  }

 private:
  template <class Ready>
  int Wait(const AVIOInterruptCB& interrupt, Ready&& ready) {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      if (ready()) return 0;
      if (ended_) return AVERROR(EIO);
      if (interrupt.callback && interrupt.callback(interrupt.opaque)) return AVERROR_EXIT;
      event_.wait_for(lock, std::chrono::milliseconds(100));
    }
  }

  std::mutex mutex_;
  std::condition_variable event_;
  Ref slot_;
  Ref first_;
  bool signalled_ = false;
  bool ended_ = false;
};
