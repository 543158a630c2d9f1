/*
 * Gathers received pieces into a ring of blocks, writes each block on the receiving thread and
 * hashes it once per supported digest. Add fills a block and Publish hands it on by raising
 * published_, which each worker follows with its lane's own done count. The gap between the two
 * counts shows whether a slot may be reused, so a slow digest makes Add wait. Finish must follow
 * the last Add: it flushes the partial block and joins the workers before it reads their digests.
 */
#include "tuf/download_pipeline.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <system_error>

namespace tuf::internal {

DownloadPipeline::DownloadPipeline(const std::map<std::string, std::string>& hashes,
                                   uint64_t length, Destination& destination)
    : expected_(hashes),
      length_(length),
      destination_(destination),
      block_size_(static_cast<size_t>(std::clamp<uint64_t>(length, 1, kDownloadBlockSize))) {
  for (const auto& [algorithm, digest] : hashes) {
    if (!KnownHash(algorithm)) continue;
    auto lane = std::make_unique<Lane>();
    lane->hasher =
        std::make_unique<Hasher>(std::map<std::string, std::string>{{algorithm, digest}});
    lanes_.push_back(std::move(lane));
  }
  // A length of 600000 gives blocks of 262144 bytes, two full and one partial, so three slots.
  // Length 0 still gets one slot of one byte, which keeps the division and the ring index valid.
  const uint64_t blocks_needed = length / block_size_ + (length % block_size_ != 0 ? 1 : 0);
  const size_t blocks =
      static_cast<size_t>(std::clamp<uint64_t>(blocks_needed, 1, kDownloadBlocks));
  for (size_t i = 0; i < blocks; ++i) {
    blocks_.push_back(std::make_unique_for_overwrite<char[]>(block_size_));
  }
  sizes_.assign(blocks, 0);
  current_ = blocks_.front().get();
  if (length <= kDownloadBlockSize) return;  // a thread would cost more than it saves
  for (auto& lane : lanes_) {
    try {
      lane->worker = std::thread(&DownloadPipeline::Work, this, std::ref(*lane));
    } catch (const std::system_error&) {  // NOLINT(bugprone-empty-catch)
      // This digest is computed on the receiving thread instead.
    }
  }
}

DownloadPipeline::~DownloadPipeline() { Stop(); }

void DownloadPipeline::Stop() {
  {
    std::lock_guard lock(mutex_);
    // Set under the mutex so that a worker about to wait can't miss it. Workers test it before
    // looking for blocks, so pending ones are dropped.
    abandoned_ = true;
  }
  changed_.notify_all();
  for (auto& lane : lanes_) {
    if (lane->worker.joinable()) lane->worker.join();
  }
}

bool DownloadPipeline::BlockFree() const {
  // With 8 slots, 8 published and 0 done, the next slot is still unread and Add waits; at 1 done
  // it is free. Lanes without a thread hash inside Publish and never hold it back.
  return std::ranges::all_of(lanes_, [&](const auto& lane) {
    return !lane->worker.joinable() || published_ - lane->done < blocks_.size();
  });
}

Status DownloadPipeline::Add(std::string_view piece) {
  if (piece.size() > length_ - received_) {
    return Fail(VerificationError(fmt::format("body longer than the listed {} bytes", length_)));
  }
  received_ += piece.size();
  while (!piece.empty()) {
    if (filled_ == 0) {
      // The block about to be filled must have been hashed by every worker.
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return BlockFree(); });
      current_ = blocks_[published_ % blocks_.size()].get();
    }
    const size_t take = std::min(piece.size(), block_size_ - filled_);
    std::memcpy(current_ + filled_, piece.data(), take);
    filled_ += take;
    piece.remove_prefix(take);
    if (filled_ == block_size_) {
      if (auto published = Publish(); !published) return published;
    }
  }
  return {};
}

Status DownloadPipeline::Publish() {
  const std::string_view block(current_, filled_);
  {
    std::lock_guard lock(mutex_);
    sizes_[published_ % blocks_.size()] = filled_;
    ++published_;
  }
  changed_.notify_all();
  filled_ = 0;
  // The workers only read the block, and it is not filled again before
  // each of them has hashed it.
  for (auto& lane : lanes_) {
    if (!lane->worker.joinable()) lane->hasher->Update(block);
  }
  auto written = destination_.Write(block);
  write_failed_ = !written;
  return written;
}

void DownloadPipeline::Work(Lane& lane) {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [&] { return abandoned_ || finishing_ || lane.done < published_; });
    if (abandoned_ || lane.done == published_) return;
    const size_t slot = lane.done % blocks_.size();
    const std::string_view block(blocks_[slot].get(), sizes_[slot]);
    // Hashing runs unlocked so the receiver and other workers can go on. The slot stays untouched
    // meanwhile, because done rises only afterwards.
    lock.unlock();
    lane.hasher->Update(block);
    lock.lock();
    ++lane.done;
    changed_.notify_all();
  }
}

Status DownloadPipeline::Finish(std::string_view what) {
  if (received_ != length_) {
    return Fail(VerificationError(
        fmt::format("{}: length {} differs from the listed {}", what, received_, length_)));
  }
  if (filled_ > 0) {
    if (auto published = Publish(); !published) return published;
  }
  {
    std::lock_guard lock(mutex_);
    // Must come after the last Publish: a worker that has caught up ends as soon as it sees this,
    // while one behind first hashes what is left.
    finishing_ = true;
  }
  changed_.notify_all();
  for (auto& lane : lanes_) {
    if (lane->worker.joinable()) lane->worker.join();
  }
  if (lanes_.empty()) {
    return Fail(VerificationError(fmt::format("{}: no supported hash algorithm", what)));
  }
  for (auto& lane : lanes_) {
    if (auto checked = lane->hasher->Check(expected_, what); !checked) return checked;
  }
  return {};
}

}  // namespace tuf::internal
