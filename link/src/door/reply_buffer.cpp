/*
 * BlockPool hands out anonymous mappings of kBlockBytes each, reuses given-back blocks up to
 * maxPooled_ and unmaps the rest, while mapped_ counts every live mapping. ReplyBuffer chains such
 * blocks in a deque. Writers fill the last block from end_ through room() and added(), or through
 * append(). The sender reads front() from start_ in the first block and reports sent(), which
 * returns drained blocks to the pool. trim() frees only blocks that stayed unused through two
 * consecutive half-keepMs windows.
 */
#include "door/reply_buffer.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstring>

namespace door {

BlockPool::~BlockPool() {
  for (char* block : free_) unmap(block);
}

char* BlockPool::take() {
  if (free_.empty()) {
    void* block = mmap(nullptr, kBlockBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (block == MAP_FAILED) return nullptr;
    ++mapped_;
    return static_cast<char*>(block);
  }
  char* block = free_.back();
  free_.pop_back();
  // unusedNow_ is the lowest free count since the last trim, and give() never raises it, so a
  // block taken at any moment of the window counts as needed.
  unusedNow_ = std::min(unusedNow_, free_.size());
  return block;
}

void BlockPool::give(char* block) {
  if (block == nullptr) return;
  if (free_.size() < maxPooled_) {
    free_.push_back(block);
  } else {
    unmap(block);
  }
}

void BlockPool::unmap(char* block) {
  munmap(block, kBlockBytes);
  --mapped_;
}

void BlockPool::trim(int64_t nowMs) {
  if (nowMs - lastTrim_ < keepMs_ / 2) return;
  lastTrim_ = nowMs;
  // Free through both halves: not needed for a whole keepMs.
  const size_t unused = std::min({unusedNow_, unusedBefore_, free_.size()});
  for (size_t i = 0; i < unused; ++i) {
    unmap(free_.back());
    free_.pop_back();
  }
  // What the current window's minimum leaves after unmapping becomes the earlier half. With
  // unusedNow_ 3, unusedBefore_ 2 and 5 free, 2 are unmapped, unusedBefore_ becomes 1 and
  // unusedNow_ restarts at 3.
  unusedBefore_ = unusedNow_ - std::min(unusedNow_, unused);
  unusedNow_ = free_.size();
}

char* ReplyBuffer::room(BlockPool& pool, size_t& bytes) {
  if (blocks_.empty() || end_ == kBlockBytes) {
    char* block = pool.take();
    if (block == nullptr) {
      bytes = 0;
      return nullptr;
    }
    blocks_.push_back(block);
    end_ = 0;
  }
  bytes = kBlockBytes - end_;
  return blocks_.back() + end_;
}

bool ReplyBuffer::append(BlockPool& pool, std::string_view bytes) {
  while (!bytes.empty()) {
    size_t free = 0;
    char* into = room(pool, free);
    if (into == nullptr) return false;
    const size_t now = std::min(free, bytes.size());
    std::memcpy(into, bytes.data(), now);
    added(now);
    bytes.remove_prefix(now);
  }
  return true;
}

std::string_view ReplyBuffer::front() const {
  if (blocks_.empty()) return {};
  // With several blocks the first is full to kBlockBytes; only a lone block ends at end_.
  const size_t last = blocks_.size() == 1 ? end_ : kBlockBytes;
  return std::string_view(blocks_.front() + start_, last - start_);
}

void ReplyBuffer::sent(BlockPool& pool, size_t bytes) {
  size_ -= bytes;
  start_ += bytes;
  // With one block, end_ 100 and sent(100), start_ equals end_, so the block returns to the pool
  // and both offsets go back to 0.
  while (!blocks_.empty() && (start_ == kBlockBytes || (blocks_.size() == 1 && start_ == end_))) {
    pool.give(blocks_.front());
    blocks_.pop_front();
    start_ = 0;
    if (blocks_.empty()) end_ = 0;
  }
}

void ReplyBuffer::clear(BlockPool& pool) {
  for (char* block : blocks_) pool.give(block);
  blocks_.clear();
  start_ = end_ = size_ = 0;
}

}  // namespace door
