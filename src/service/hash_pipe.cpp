#include "service/hash_pipe.h"

#include <algorithm>
#include <system_error>

namespace cloud {

HashWorker::~HashWorker() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  work_.notify_one();
  thread_.join();
}

uint64_t HashWorker::feed(std::string_view bytes) {
  if (!inline_ && !thread_.joinable()) {
    try {
      thread_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
      inline_ = true;  // no thread to be had: the caller's own thread hashes
    }
  }
  if (inline_) {
    hash_.update(bytes);
    hashed_ = ++fed_;
    return fed_;
  }
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(bytes);
    ++fed_;
  }
  work_.notify_one();
  return fed_;
}

void HashWorker::wait(uint64_t ticket) {
  if (inline_ || !thread_.joinable()) return;  // nothing was ever handed to a thread
  std::unique_lock lock(mutex_);
  done_.wait(lock, [&] { return hashed_ >= ticket; });
}

void HashWorker::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    work_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) return;  // stopping, and everything handed over is hashed
    const std::string_view bytes = queue_.front();
    lock.unlock();
    hash_.update(bytes);
    lock.lock();
    queue_.pop_front();
    ++hashed_;
    done_.notify_all();
  }
}

void HashPipe::update(std::string_view bytes) {
  while (!bytes.empty()) {
    Block& block = blocks_[current_];
    const size_t take = std::min(bytes.size(), kBlockSize - block.bytes.size());
    block.bytes.append(bytes.substr(0, take));
    bytes.remove_prefix(take);
    if (block.bytes.size() == kBlockSize) hand_over();
  }
}

// Gives the full current block to the worker and makes the next block, once the worker is done
// with its earlier content, the current one.
void HashPipe::hand_over() {
  blocks_[current_].ticket = worker_.feed(blocks_[current_].bytes);
  current_ = (current_ + 1) % blocks_.size();
  Block& next = blocks_[current_];
  worker_.wait(next.ticket);
  next.bytes.clear();
}

std::string HashPipe::hex_digest() {
  worker_.wait_all();
  // The last block, never full, is hashed here: a body smaller than a block starts no thread.
  Block& last = blocks_[current_];
  hash_.update(last.bytes);
  last.bytes.clear();
  return hash_.hex_digest();
}

}  // namespace cloud
