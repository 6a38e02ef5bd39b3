#include "platform/sha256.h"

#include <openssl/crypto.h>

#include <cstdio>
#include <cstdlib>

namespace platform {

void start_crypto() {
  // Once: only the first start of the library decides whether it cleans up at exit.
  [[maybe_unused]] static const bool started =
      OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;
}

std::string hex_encode(std::span<const unsigned char> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const unsigned char b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 0xF];
  }
  return out;
}

namespace {

[[noreturn]] void give_up() {
  std::fputs("SHA-256\n", stderr);
  std::abort();
}

// The algorithm fetched once: looking it up again at every start of a digest costs more than
// hashing a small file.
const EVP_MD* sha256_method() {
  static const EVP_MD* const method = [] {
    start_crypto();
    const EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return fetched ? fetched : EVP_sha256();
  }();
  return method;
}

}  // namespace

Sha256::Sha256() : context_(EVP_MD_CTX_new()) {
  if (!context_) give_up();
  start();
}

Sha256::~Sha256() { EVP_MD_CTX_free(context_); }

void Sha256::start() {
  if (EVP_DigestInit_ex(context_, sha256_method(), nullptr) != 1) give_up();
  started_ = true;
}

void Sha256::update(std::string_view bytes) {
  if (!started_) start();
  EVP_DigestUpdate(context_, bytes.data(), bytes.size());
}

std::string Sha256::hex_digest() {
  if (!started_) start();
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(context_, digest, &length);
  started_ = false;  // started again when next used
  return hex_encode(std::span(digest, length));
}

void Sha256::reset() { start(); }

}  // namespace platform
