// The way of a target's body from the transfer to its destination: written
// in large blocks, with its digests computed on threads of their own while
// the next pieces are received. Not part of the public interface.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tuf/internal.h"

namespace tuf::internal {

// Received pieces are gathered into blocks of this size; each block is
// written to the destination in one call and hashed as one piece.
inline constexpr size_t kDownloadBlockSize = size_t{256} << 10;
// Blocks in flight (being filled, written or hashed) at most; a digest that
// falls behind holds the receiver back once they are all taken.
inline constexpr size_t kDownloadBlocks = 8;

// One pass over a target's body: every piece is copied once into a block;
// full blocks go to the destination on the receiving thread and, for a
// target larger than one block, to one worker thread per listed digest
// (TUF asks for every listed digest to be checked, and sha512 alone is
// slower than the rest of the receiving). Smaller targets are hashed on the
// receiving thread, as is a digest whose thread could not start.
class DownloadPipeline {
 public:
  // `hashes`: algorithm -> expected digest; `length`: the listed length,
  // which nothing received may pass.
  DownloadPipeline(const std::map<std::string, std::string>& hashes, uint64_t length,
                   Destination& destination);
  // Stops and joins the workers, whatever they were doing.
  ~DownloadPipeline();
  DownloadPipeline(const DownloadPipeline&) = delete;
  DownloadPipeline& operator=(const DownloadPipeline&) = delete;

  // Takes one received piece. Fails, writing none of it, when it would pass
  // the listed length; fails when the destination does.
  Status Add(std::string_view piece);
  // Writes what is left, waits for the digests and checks the length and
  // every digest; `what` names the target in failures. Call at most once.
  Status Finish(std::string_view what);
  // True when a write to the destination failed (its failure is what Add or
  // Finish returned).
  bool WriteFailed() const { return write_failed_; }

 private:
  struct Lane {
    std::unique_ptr<Hasher> hasher;
    uint64_t done = 0;  // blocks hashed (workers: guarded by mutex_)
    std::thread worker;
  };

  // Hands the block being filled to the destination and the digests.
  Status Publish();
  // True when the next block to fill has been hashed by every worker
  // (mutex_ held).
  bool BlockFree() const;
  void Work(Lane& lane);
  void Stop();

  const std::map<std::string, std::string> expected_;
  const uint64_t length_;
  Destination& destination_;
  const size_t block_size_;
  uint64_t received_ = 0;
  std::vector<std::unique_ptr<char[]>> blocks_;
  char* current_ = nullptr;  // the block being filled
  size_t filled_ = 0;        // and the bytes in it
  bool write_failed_ = false;

  std::vector<std::unique_ptr<Lane>> lanes_;
  std::mutex mutex_;
  std::condition_variable changed_;
  // Guarded by mutex_: blocks handed on so far, their sizes by slot, and
  // whether the workers are to end (after the last block, or at once).
  uint64_t published_ = 0;
  std::vector<size_t> sizes_;
  bool finishing_ = false;
  bool abandoned_ = false;
};

}  // namespace tuf::internal
