#include "service/hash_pipe.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using cloud::HashPipe;

// Deterministic bytes that differ at every position of a block.
std::string pattern(size_t size, unsigned seed = 1) {
  std::string out(size, '\0');
  for (size_t i = 0; i < size; ++i)
    out[i] = static_cast<char>((i * 131 + seed * 7 + i / 509) & 0xFF);
  return out;
}

std::string sha256_of(std::string_view bytes) {
  platform::Sha256 hash;
  hash.update(bytes);
  return hash.hex_digest();
}

// The pipe's digest is that of the bytes given, in order, however they are cut: pieces that
// fill a block exactly, straddle blocks, exceed a block, or go round the ring of blocks.
TEST(HashPipe, DigestIsThatOfTheBytesInOrderHoweverTheyArrive) {
  constexpr size_t kBlock = HashPipe::kBlockSize;
  constexpr size_t kRing = HashPipe::kBlockSize * HashPipe::kBlocks;
  struct Case {
    const char* what;
    std::vector<size_t> pieces;
  };
  const Case cases[] = {
      {"nothing", {}},
      {"empty pieces only", {0, 0}},
      {"less than a block", {1, 1000}},
      {"exactly one block", {kBlock}},
      {"one byte past a block", {kBlock, 1}},
      {"pieces straddling blocks", {kBlock - 3, 7, kBlock, 16384, 0, 5}},
      {"one piece over several blocks", {3 * kBlock + 11}},
      {"round the ring more than once", {kRing - 1, 2, kRing, kBlock / 2, 2 * kRing + 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string all;
    HashPipe pipe;
    unsigned seed = 0;
    for (const size_t size : c.pieces) {
      const std::string piece = pattern(size, ++seed);
      all += piece;
      pipe.update(piece);
    }
    EXPECT_EQ(pipe.hex_digest(), sha256_of(all));
  }
}

TEST(HashPipe, StartsAgainAfterEachDigest) {
  HashPipe pipe;
  const std::string big = pattern(HashPipe::kBlockSize * 5 + 3);
  pipe.update(big);
  EXPECT_EQ(pipe.hex_digest(), sha256_of(big));
  pipe.update("abc");
  EXPECT_EQ(pipe.hex_digest(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(pipe.hex_digest(), sha256_of(""));
}

// Once its ticket is waited for, the worker is done with the bytes: the caller may refill the
// same buffer, and the hash holds what the buffer held at each hand-over.
TEST(HashWorker, WaitedTicketsFreeTheirBytes) {
  platform::Sha256 hash;
  std::string expected;
  {
    cloud::HashWorker worker(hash);
    std::string buffer;
    uint64_t last = 0;
    for (unsigned round = 1; round <= 5; ++round) {
      worker.wait(last);
      buffer = pattern(300000 + round, round);  // the same buffer, refilled
      expected += buffer;
      const uint64_t ticket = worker.feed(buffer);
      EXPECT_EQ(ticket, last + 1);
      last = ticket;
    }
    worker.wait_all();
    EXPECT_EQ(hash.hex_digest(), sha256_of(expected));
    // A worker that goes with bytes still in hand hashes them first.
    expected = pattern(200000, 9);
    worker.feed(expected);
  }
  EXPECT_EQ(hash.hex_digest(), sha256_of(expected));
}

}  // namespace
