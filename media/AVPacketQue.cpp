/*
 * Implements TAVPacketQueue as a singly linked list of nodes, each owning one packet, with
 * FirstNode as head and LastNode as tail, all under one mutex. Put appends a node and wakes one
 * waiting Get. Get unlinks the head and moves its packet out. Abort wakes every waiter and makes
 * every Get fail until Start clears the flag.
 */
#include "media/AVPacketQue.h"

#include "media/avlib.h"

TAVPacketQueue::~TAVPacketQueue() { Flush(); }

int TAVPacketQueue::Get(AVPacket* dst, int block, int* serial) {
  std::unique_lock<std::mutex> lock(Lock);
  for (;;) {
    // The abort flag wins over queued packets: they stay for the producer.
    if (FAbortRequest) return -1;
    if (TAVPacketNode* node = FirstNode) {
      FirstNode = node->next;
      if (!FirstNode) LastNode = nullptr;
      --FPacketCount;
      // Mirrors the amount Put adds, so ByteSize returns to zero once the list is empty.
      FByteSize -= node->pkt->size + AV_PACKET_NODE_OVERHEAD;
      av::av_packet_move_ref(dst, node->pkt);
      if (serial) *serial = node->serial;
      av::av_packet_free(&node->pkt);
      av::av_free(node);
      return 1;
    }
    if (!block) return -1;
    // Woken by Put's notify_one, by Abort's notify_all or spuriously; the loop checks both
    // conditions again after each wake.
    Cond.wait(lock);
  }
}

int TAVPacketQueue::Put(AVPacket* pkt, int serial) {
  // The node is allocated before the lock is taken, so the lock is held only while linking.
  auto* node = static_cast<TAVPacketNode*>(av::av_mallocz(sizeof(TAVPacketNode)));
  if (!node) return -1;
  node->pkt = av::av_packet_alloc();
  if (!node->pkt) {
    av::av_free(node);
    return -1;
  }
  node->serial = serial;
  {
    std::lock_guard<std::mutex> lock(Lock);
    // After Abort the move never happens, so pkt keeps its content for the caller to free.
    if (!FAbortRequest) {
      av::av_packet_move_ref(node->pkt, pkt);
      if (LastNode)
        LastNode->next = node;
      else
        FirstNode = node;
      LastNode = node;
      ++FPacketCount;
      FByteSize += node->pkt->size + AV_PACKET_NODE_OVERHEAD;
      Cond.notify_one();
      return 0;
    }
  }
  av::av_packet_free(&node->pkt);
  av::av_free(node);
  return -1;
}

void TAVPacketQueue::Abort() {
  std::lock_guard<std::mutex> lock(Lock);
  FAbortRequest = true;
  Cond.notify_all();
}

void TAVPacketQueue::Start() {
  std::lock_guard<std::mutex> lock(Lock);
  FAbortRequest = false;
}

// Leaves FAbortRequest unchanged; the destructor relies on this to free whatever is still queued.
void TAVPacketQueue::Flush() {
  std::lock_guard<std::mutex> lock(Lock);
  while (TAVPacketNode* node = FirstNode) {
    FirstNode = node->next;
    av::av_packet_free(&node->pkt);
    av::av_free(node);
  }
  LastNode = nullptr;
  FPacketCount = 0;
  FByteSize = 0;
}

int TAVPacketQueue::PacketCount() {
  std::lock_guard<std::mutex> lock(Lock);
  return FPacketCount;
}

int TAVPacketQueue::ByteSize() {
  std::lock_guard<std::mutex> lock(Lock);
  return FByteSize;
}

bool TAVPacketQueue::AbortRequest() {
  std::lock_guard<std::mutex> lock(Lock);
  return FAbortRequest;
}
