// Where a reply waits for its client: reply bytes on their way to a client, in blocks taken
// from and given back to a pool the gate's loop keeps, so a reply of megabytes costs no fresh
// memory (a page fault for each few KiB written) and no moving of what is left once part of
// it has gone. The pool keeps what the replies of the last few seconds needed at once (at
// most the gate's share of the memory budget) and gives back what none of them needed: each
// block is a mapping of its own, so a block given back leaves the process at once (blocks
// from the heap stayed in the loop thread's arena after a burst, tens of megabytes for good).
// Touched by the loop's thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string_view>
#include <vector>

namespace door {

constexpr size_t kBlockBytes = 128u << 10;

class BlockPool {
public:
  // `keepMs`: a block free all this time is given back (checked at trim()).
  explicit BlockPool(size_t maxPooled = 512, int64_t keepMs = 10000) : maxPooled_(maxPooled), keepMs_(keepMs) {}
  ~BlockPool();
  BlockPool(const BlockPool&) = delete;
  BlockPool& operator=(const BlockPool&) = delete;

  // A block (nullptr when the system has no memory for one).
  char* take();
  void give(char* block);
  // Gives back the blocks that stayed free for the last keepMs (at most once in keepMs/2).
  void trim(int64_t nowMs);
  size_t pooled() const { return free_.size(); }
  // Blocks mapped at the moment, in use or pooled.
  size_t mapped() const { return mapped_; }

private:
  void unmap(char* block);
  const size_t maxPooled_;
  const int64_t keepMs_;
  std::vector<char*> free_;
  size_t mapped_ = 0;
  // The fewest blocks free in each half of keepMs: those free in both were not needed.
  size_t unusedNow_ = 0, unusedBefore_ = 0;
  int64_t lastTrim_ = 0;
};

class ReplyBuffer {
public:
  ReplyBuffer() = default;
  ReplyBuffer(const ReplyBuffer&) = delete;
  ReplyBuffer& operator=(const ReplyBuffer&) = delete;
  ReplyBuffer(ReplyBuffer&&) = default;
  ReplyBuffer& operator=(ReplyBuffer&&) = default;

  size_t size() const { return size_; }
  // Room for more bytes at the end (a new block when the last one is full); nullptr when
  // no block could be had.
  char* room(BlockPool& pool, size_t& bytes);
  void added(size_t bytes) {
    end_ += bytes;
    size_ += bytes;
  }
  // Copies `bytes` in at the end; false when no block could be had.
  bool append(BlockPool& pool, std::string_view bytes);
  // The first bytes not yet sent, as one piece (what the first block holds of them).
  std::string_view front() const;
  void sent(BlockPool& pool, size_t bytes);
  void clear(BlockPool& pool);

private:
  std::deque<char*> blocks_;
  size_t start_ = 0;   // in the first block
  size_t end_ = 0;     // in the last block
  size_t size_ = 0;
};

}  // namespace door
