// A program of the platform layer alone, for the test that the crypto library outlives the
// process's exit (the HTTP server library that the other tests link starts the crypto library
// as it loads, which hides what happens here):
//
//   crypto_exit_probe
//
// It starts the library as the program does (an HTTP client, then a digest) and exits. What runs
// at exit runs in the reverse order of its registration, so the function registered here before
// the library started runs after the library's own clean-up, if the library has one: it then
// begins an HTTPS exchange (with a loopback socket that never answers) and hashes, as a sync
// worker still at work would. Exit status 0 when that worked.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/http.h"
#include "platform/sha256.h"

namespace {

using namespace std::chrono_literals;

int port = 0;

// A loopback port that takes connections (the system completes them) and never answers.
int silent_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
      ::listen(fd, 4) != 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0)
    return 0;
  return ntohs(address.sin_port);
}

std::string digest_of(std::string_view bytes) {
  platform::Sha256 hash;
  hash.update(bytes);
  return hash.hex_digest();
}

void work_after_the_exit_began() {
  auto client = platform::HttpClient::create("probe", 5s);
  if (!client) std::_Exit(3);
  platform::HttpRequest request;
  request.url = "https://127.0.0.1:" + std::to_string(port) + "/";
  request.limits = platform::HttpLimits::whole(300ms);
  if (client->send(request)) std::_Exit(4);  // nothing answers
  if (digest_of("abc") != "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad")
    std::_Exit(5);
}

}  // namespace

int main() {
  port = silent_port();
  if (port == 0) return 2;
  std::atexit(work_after_the_exit_began);
  if (!platform::HttpClient::create("probe", 5s)) return 2;
  (void)digest_of("started");
  std::exit(0);
}
