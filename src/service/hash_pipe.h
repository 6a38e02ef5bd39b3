// SHA-256 beside a transfer: the bytes a transfer moves are hashed on a thread of their own while
// the transfer goes on, so a download or an upload costs the time of the wire, not the wire's
// time plus the hash's.
//
// HashWorker hashes bytes that the caller keeps alive until they are done; HashPipe copies the
// bytes it is given into a few blocks of its own, for a producer (a download's receive callback)
// whose buffer is gone once the call returns. Both feed the bytes to the SHA-256 in exactly the
// order they were given. The thread starts only when bytes are first handed over (HashPipe: once
// more than one block has come), so a small transfer never starts one; when no thread can be
// started, the bytes are hashed on the calling thread instead. Each object is used by one thread;
// its worker is its own business.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/sha256.h"

namespace cloud {

class HashWorker {
 public:
  // Feeds `hash`, which the caller must not touch while anything handed over is not yet done.
  explicit HashWorker(platform::Sha256& hash) : hash_(hash) {}
  ~HashWorker();  // waits for everything handed over, then ends the thread
  HashWorker(const HashWorker&) = delete;
  HashWorker& operator=(const HashWorker&) = delete;

  // Hands `bytes` over to be hashed after everything handed over before. They must stay valid and
  // unchanged until wait(ticket) returns. Tickets count up from 1.
  uint64_t feed(std::string_view bytes);
  // Returns once the bytes of `ticket` (and so every earlier one) are hashed.
  void wait(uint64_t ticket);
  // Returns once everything handed over is hashed; the hash may then be used directly.
  void wait_all() { wait(fed_); }

 private:
  void run();

  platform::Sha256& hash_;
  std::mutex mutex_;
  std::condition_variable work_;  // the worker waits here for bytes or the end
  std::condition_variable done_;  // callers wait here for their ticket
  std::deque<std::string_view> queue_;
  uint64_t fed_ = 0;   // tickets handed out (the calling thread's alone)
  uint64_t hashed_ = 0;
  bool stopping_ = false;
  bool inline_ = false;  // no thread could be started: everything is hashed by the caller
  std::thread thread_;
};

class HashPipe {
 public:
  HashPipe() = default;
  HashPipe(const HashPipe&) = delete;
  HashPipe& operator=(const HashPipe&) = delete;

  // Copies `bytes` into the current block; each full block goes to the worker.
  void update(std::string_view bytes);
  // The digest of everything given so far as lower-case hex; the pipe starts again afterwards.
  std::string hex_digest();

  // Each block holds this many bytes; at most kBlocks are held at once.
  static constexpr size_t kBlockSize = 256 * 1024;
  static constexpr size_t kBlocks = 16;

 private:
  void hand_over();

  struct Block {
    std::string bytes;
    uint64_t ticket = 0;  // the hand-over that must be done before the block is filled again
  };
  std::vector<Block> blocks_ = std::vector<Block>(kBlocks);
  size_t current_ = 0;
  platform::Sha256 hash_;
  HashWorker worker_{hash_};  // after hash_: it goes, and stops feeding it, first
};

}  // namespace cloud
