// The hand-over between a capture device's thread and the reading thread: a
// bounded queue and a signal that tells the reader an item is waiting. The
// device never waits for the reader: when an item would pass the capacity,
// the oldest ones are dropped (and counted) to make room. By default the queue
// holds one item, so a reader gets the newest item only; a weight per item
// lets it hold, say, two seconds of audio. Each item keeps the time it
// arrived, so a reader that was late still learns when it was captured. A
// reader waits until an item comes, the device ends or FFmpeg's interrupt
// callback asks it to give up.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

#include "media/av_headers.h"

template <class T>
class TCaptureSlot {
 public:
  using Ref = std::shared_ptr<const T>;
  using Weight = std::function<int64_t(const T&)>;

  TCaptureSlot() = default;
  // Holds items whose weights add up to at most capacity; a single item
  // heavier than that is still kept, alone.
  TCaptureSlot(Weight weight, int64_t capacity) : weight_(std::move(weight)), capacity_(capacity) {}

  // Device side: queues item; nullptr marks the end.
  void Put(Ref item) {
    const int64_t arrived = NowMicroseconds();
    std::deque<Entry> dropped;  // released after the lock
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!item) {
        ended_ = true;
      } else {
        if (!first_) first_ = item;
        const int64_t weight = weight_ ? weight_(*item) : 1;
        while (!items_.empty() && held_ + weight > capacity_) {
          held_ -= items_.front().weight;
          dropped.push_back(std::move(items_.front()));
          items_.pop_front();
          ++dropped_count_;
        }
        items_.push_back(Entry{std::move(item), weight, arrived});
        held_ += weight;
      }
    }
    event_.notify_all();
  }

  // Waits for the oldest queued item and takes it out of the queue, with the
  // time it arrived (microseconds of the system clock, as av_gettime gives)
  // when asked. 0, AVERROR_EXIT when interrupted, AVERROR(EIO) when the
  // device ended and nothing is left.
  int Take(const AVIOInterruptCB& interrupt, Ref& item, int64_t* arrived = nullptr) {
    return Wait(interrupt, [&] {
      if (items_.empty()) return false;
      item = std::move(items_.front().item);
      if (arrived) *arrived = items_.front().arrived;
      held_ -= items_.front().weight;
      items_.pop_front();
      return true;
    });
  }

  // Waits for the first item the device ever delivered; it stays queued.
  int First(const AVIOInterruptCB& interrupt, Ref& item) {
    return Wait(interrupt, [&] {
      item = first_;
      return item != nullptr;
    });
  }

  // Items dropped so far to make room.
  int64_t Dropped() {
    std::lock_guard<std::mutex> lock(mutex_);
    return dropped_count_;
  }

 private:
  struct Entry {
    Ref item;
    int64_t weight;
    int64_t arrived;
  };
  static int64_t NowMicroseconds() {
    using namespace std::chrono;
    return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
  }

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

  const Weight weight_;
  const int64_t capacity_ = 1;
  std::mutex mutex_;
  std::condition_variable event_;
  std::deque<Entry> items_;
  int64_t held_ = 0;
  int64_t dropped_count_ = 0;
  Ref first_;
  bool ended_ = false;
};
