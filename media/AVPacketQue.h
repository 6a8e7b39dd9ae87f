// A blocking first-in, first-out queue of FFmpeg packets between an
// in-process producer and a consumer that reads on FFmpeg's reading thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "media/av_headers.h"

struct TAVPacketNode {
  AVPacket* pkt;  // owned by the node until Get hands it out
  TAVPacketNode* next;
  int serial;
};

// Bytes a node adds to ByteSize beyond its packet's data.
constexpr int AV_PACKET_NODE_OVERHEAD = static_cast<int>(sizeof(TAVPacketNode));

class TAVPacketQueue {
 public:
  TAVPacketQueue() = default;
  ~TAVPacketQueue();
  TAVPacketQueue(const TAVPacketQueue&) = delete;
  TAVPacketQueue& operator=(const TAVPacketQueue&) = delete;

  // Takes the oldest packet into dst (the caller then owns its data).
  // Returns 1, or -1 when the queue is aborted, or empty and block is 0.
  int Get(AVPacket* dst, int block, int* serial = nullptr);

  // Producer side. Put moves the packet's content into the queue (pkt is left
  // blank); it returns 0, or -1 when the queue is aborted or out of memory,
  // and then the packet stays with the caller, who frees it.
  int Put(AVPacket* pkt, int serial = 0);
  // Releases every waiting consumer and refuses every later Get.
  void Abort();
  // Clears the abort flag so that the queue can be used again.
  void Start();
  // Frees every queued packet. Only while no Get runs.
  void Flush();

  int PacketCount();
  int ByteSize();
  bool AbortRequest();

 private:
  TAVPacketNode* FirstNode = nullptr;
  TAVPacketNode* LastNode = nullptr;
  int FPacketCount = 0;
  int FByteSize = 0;
  bool FAbortRequest = false;
  std::mutex Lock;
  std::condition_variable Cond;
};
