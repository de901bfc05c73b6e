// The ceiling for a block transfer of the engine's shape over loopback UDP: one ~93-byte
// request for 16 blocks, 16 answers of ~1080 bytes, the next request when all arrived.
//   udp_pingpong server            prints "listening on 127.0.0.1:PORT", answers for ever
//   udp_pingpong client PORT BYTES prints "MB/s VALUE"
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Each request draws this many answers, and the client waits for all of them before it asks again.
constexpr int kWindow = 16;
// 93 + 20 + 12 = 125 bytes per request and 1079 + 12 = 1091 bytes per answer.
constexpr std::size_t kRequest = 93 + 20 + 12;
constexpr std::size_t kAnswer = 1079 + 12;

int bound_socket(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  // Buffers of 4 << 20 = 4194304 bytes, far above one window of 16 × 1091 = 17456 bytes.
  int size = 4 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  return fd;
}

int server() {
  // Port 0 lets the kernel choose, and getsockname reads the chosen port back so the printed port
  // is the real one.
  int fd = bound_socket(0);
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  std::printf("listening on 127.0.0.1:%u\n", ntohs(a.sin_port));
  // The flush lets a process reading this output over a pipe see the port at once.
  std::fflush(stdout);
  char req[2048], ans[kAnswer];
  std::memset(ans, 0x5A, sizeof ans);
  for (;;) {
    sockaddr_in from{};
    socklen_t flen = sizeof from;
    // The request's content is never looked at; any datagram draws a full window of answers back
    // to its sender.
    if (::recvfrom(fd, req, sizeof req, 0, reinterpret_cast<sockaddr*>(&from), &flen) <= 0) continue;
    for (int i = 0; i < kWindow; ++i) ::sendto(fd, ans, sizeof ans, 0, reinterpret_cast<sockaddr*>(&from), flen);
  }
}

int client(std::uint16_t port, std::uint64_t bytes) {
  // The client also binds to an ephemeral loopback port, which is where the server's answers
  // return.
  int fd = bound_socket(0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(port);
  char req[kRequest], buf[2048];
  std::memset(req, 1, sizeof req);
  std::uint64_t got = 0;
  auto start = std::chrono::steady_clock::now();
  while (got < bytes) {
    ::sendto(fd, req, sizeof req, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    for (int i = 0; i < kWindow; ++i) {
      pollfd p{fd, POLLIN, 0};
      // A wait of 100 ms with nothing arriving ends the window early, and the outer loop sends a
      // fresh request.
      if (::poll(&p, 1, 100) <= 0) break;  // lost: ask again
      // Each answer counts 1024 payload bytes, not the 1091 on the wire.
      if (::recv(fd, buf, sizeof buf, 0) > 0) got += 1024;
    }
  }
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // The rate uses the requested byte count, e.g. 100000000 bytes in 2 s prints 50.0.
  std::printf("MB/s %.1f\n", static_cast<double>(bytes) / 1e6 / secs);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Any other argument form prints the usage line and exits with status 2.
  if (argc >= 2 && std::string(argv[1]) == "server") return server();
  if (argc >= 4 && std::string(argv[1]) == "client")
    return client(static_cast<std::uint16_t>(std::atoi(argv[2])), std::strtoull(argv[3], nullptr, 10));
  std::fprintf(stderr, "usage: udp_pingpong server | client PORT BYTES\n");
  return 2;
}
