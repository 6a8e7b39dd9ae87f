/*
 * Tests TAVPacketQueue, a first-in first-out queue of packets, each stored with a serial number.
 * Put keeps its own reference to the packet's data, so callers free their packets right after
 * putting them. Get's second argument chooses between blocking and returning at once; it returns 1
 * with a packet and -1 when the queue is empty without blocking or has been aborted. ByteSize
 * counts each packet's data plus AV_PACKET_NODE_OVERHEAD per packet.
 */
#include "media/AVPacketQue.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "media/avlib.h"

namespace {
// Allocates a packet of size bytes, each set to fill.
AVPacket* MakePacket(int size, uint8_t fill) {
  AVPacket* p = av::av_packet_alloc();
  av::av_new_packet(p, size);
  memset(p->data, fill, size_t(size));
  return p;
}

// Frees the output packet however the test ends.
struct PacketGuard {
  AVPacket* p = av::av_packet_alloc();
  ~PacketGuard() { av::av_packet_free(&p); }
};
}  // namespace

TEST(PacketQueue, FifoOrderCountsAndSerial) {
  TAVPacketQueue q;
  AVPacket* a = MakePacket(1000, 1);
  AVPacket* b = MakePacket(10, 2);
  ASSERT_EQ(q.Put(a, 7), 0);
  ASSERT_EQ(q.Put(b, 8), 0);
  EXPECT_EQ(q.PacketCount(), 2);
  // 1000 + 10 bytes of data, plus the overhead for two packets.
  EXPECT_EQ(q.ByteSize(), 1010 + 2 * AV_PACKET_NODE_OVERHEAD);

  PacketGuard out;
  int serial = -1;
  ASSERT_EQ(q.Get(out.p, 0, &serial), 1);
  EXPECT_EQ(out.p->size, 1000);
  EXPECT_EQ(out.p->data[999], 1);
  EXPECT_EQ(serial, 7);
  // Taking the first packet removes its size and its overhead.
  EXPECT_EQ(q.ByteSize(), 10 + AV_PACKET_NODE_OVERHEAD);
  av::av_packet_unref(out.p);

  serial = -1;
  ASSERT_EQ(q.Get(out.p, 0), 1);  // no serial pointer: nothing written
  EXPECT_EQ(serial, -1);
  EXPECT_EQ(q.PacketCount(), 0);
  EXPECT_EQ(q.ByteSize(), 0);
  // Empty and not blocking: -1 at once.
  EXPECT_EQ(q.Get(out.p, 0), -1);  // empty and not blocking
  av::av_packet_free(&a);
  av::av_packet_free(&b);
}

TEST(PacketQueue, BlockingGetIsWokenByPutAndByAbort) {
  TAVPacketQueue q;
  PacketGuard out;
  std::thread producer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    AVPacket* p = MakePacket(5, 9);
    q.Put(p, 3);
    av::av_packet_free(&p);
  });
  int serial = 0;
  // Blocks until the producer's Put about 50 ms later, then returns that packet's serial.
  EXPECT_EQ(q.Get(out.p, 1, &serial), 1);
  EXPECT_EQ(serial, 3);
  producer.join();

  std::thread aborter([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    q.Abort();
  });
  // Abort wakes the blocked Get, which returns -1.
  EXPECT_EQ(q.Get(out.p, 1), -1);
  aborter.join();
}

TEST(PacketQueue, AbortedQueueKeepsItsPacketsForTheProducer) {
  TAVPacketQueue q;
  AVPacket* p = MakePacket(8, 1);
  q.Put(p);
  av::av_packet_free(&p);
  q.Abort();
  PacketGuard out;
  // After Abort, Get returns -1 even though a packet is still queued, and the packet stays until
  // Flush.
  EXPECT_EQ(q.Get(out.p, 1), -1);
  EXPECT_EQ(q.PacketCount(), 1);
  q.Flush();
  EXPECT_EQ(q.PacketCount(), 0);
}
