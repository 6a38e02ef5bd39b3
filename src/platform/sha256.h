// SHA-256 digests as lower-case hexadecimal text (64 characters): the content identity of every
// file the program syncs.
#pragma once

#include <openssl/evp.h>

#include <span>
#include <string>
#include <string_view>

namespace platform {

// Starts the crypto library for this process without the clean-up that it would otherwise run
// at exit: a thread still at work while the process exits (a sync worker hashing a download or
// opening an HTTPS connection) must find the library whole, where after that clean-up it would
// crash. Call it before any other use of the library: the HTTP client and the digests do.
void start_crypto();

// Lower-case hexadecimal, two characters per byte, high nibble first.
std::string hex_encode(std::span<const unsigned char> bytes);

// A running SHA-256. A digest that cannot be made (the crypto library failing to allocate)
// ends the process with "SHA-256".
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::string_view bytes);
  // The digest of everything fed so far as lower-case hex; the hash starts again afterwards.
  std::string hex_digest();
  // Forgets everything fed so far.
  void reset();

 private:
  void start();

  EVP_MD_CTX* context_;
  bool started_ = false;
};

}  // namespace platform
