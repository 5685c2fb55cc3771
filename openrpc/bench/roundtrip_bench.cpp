// Round trip of one JSON-RPC call over a Unix socket, fresh connection per
// call: OpenRpcTransport against a minimal C client making the same POST the
// same way, both talking to one minimal local server in this process.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "vorn/openrpc/transport.hpp"

namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// Fixed reply the server sends to each request it reads whole; its Content-Length is computed from
// kBody (45 bytes), so header and body always agree.
const std::string kBody = R"({"jsonrpc":"2.0","result":{"ok":true},"id":1})";
const std::string kResponse =
    "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(kBody.size()) +
    "\r\n\r\n" + kBody;

// Zero-initializing addr and copying at most sizeof sun_path - 1 bytes keeps sun_path terminated;
// a longer path is cut off, not overrun.
sockaddr_un address(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  return addr;
}

// Reads until a whole HTTP message (head plus Content-Length bytes) is in.
bool read_message(int fd, char* buf, std::size_t cap) {
  std::size_t have = 0;
  for (;;) {
    // Reads append after what is already in buf; once have reaches cap the read asks for 0 bytes,
    // gets 0 and the function returns false.
    const ssize_t n = ::read(fd, buf + have, cap - have);
    if (n <= 0) return false;
    have += static_cast<std::size_t>(n);
    const std::string_view data(buf, have);
    const auto end = data.find("\r\n\r\n");
    if (end == std::string_view::npos) continue;
    const auto at = data.find("Content-Length: ");
    // The 16 is the length of "Content-Length: "; with no such header the body length is taken as
    // 0, so the head alone completes the message.
    const std::size_t length = at == std::string_view::npos ? 0 : std::strtoul(buf + at + 16, nullptr, 10);
    // Example: a head ending at offset 100 plus a 45-byte body needs have >= 100 + 4 + 45 = 149
    // bytes; fewer means another read.
    if (have >= end + 4 + length) return true;
  }
}

void serve(int listener, std::atomic<bool>& stop) {
  char buf[8192];
  while (!stop) {
    // accept blocks, so stop is only rechecked after some connection arrives; main relies on that
    // by making one last call after setting stop.
    const int fd = ::accept(listener, nullptr, nullptr);
    if (fd < 0) continue;
    if (read_message(fd, buf, sizeof buf)) (void)!::write(fd, kResponse.data(), kResponse.size());
    ::close(fd);
  }
}

// The floor: socket, connect, one write, read the answer, close.
void c_call(const sockaddr_un& addr, const std::string& request) {
  char buf[8192];
  // Each call opens, uses and closes its own socket, so the timing includes connection setup.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) std::abort();
  if (::write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) std::abort();
  if (!read_message(fd, buf, sizeof buf)) std::abort();
  ::close(fd);
}

struct Params {
  vorn::openrpc::OrderedJson to_json() const { return vorn::openrpc::OrderedJson{{"name", "vorn_caldrex"}}; }
};

template <typename Executor>
double ours(Executor& ex, const std::string& path, int calls, auto&& join) {
  // Written by the coroutine and read only after join has returned, which is why it can be
  // captured by reference.
  Clock::duration took{};
  asio::co_spawn(
      ex,
      [&]() -> asio::awaitable<void> {
        auto transport = co_await vorn::openrpc::OpenRpcTransport::unix_socket(path);
        if (!transport) std::abort();
        const auto start = Clock::now();
        for (int i = 0; i < calls; ++i) {
          auto r = co_await transport->template call<vorn::openrpc::Json>("service.status", Params());
          if (!r) std::abort();
        }
        took = Clock::now() - start;
      },
      asio::detached);
  // join drives or waits for the executor until the coroutine, the only work posted, has finished;
  // afterwards took holds the total for all calls.
  join();
  // Average per call in microseconds, e.g. 250000 us over 5000 calls gives 50.0.
  return std::chrono::duration<double, std::micro>(took).count() / calls;
}

}  // namespace

int main(int argc, char** argv) {
  const int calls = argc > 1 ? std::atoi(argv[1]) : 5000;
  // mkdtemp rewrites the XXXXXX in dir in place, so dir later names the created directory for
  // rmdir.
  char dir[] = "/tmp/vorn-rt-XXXXXX";
  const std::string path = std::string(mkdtemp(dir)) + "/rpc.sock";
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_un addr = address(path);
  if (::bind(listener, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener, 128) != 0) {
    std::perror("listen");
    return 1;
  }
  std::atomic<bool> stop{false};
  std::thread server(serve, listener, std::ref(stop));

  const std::string body =
      R"({"jsonrpc":"2.0","method":"service.status","params":{"name":"vorn_caldrex"},"id":1})";
  const std::string request =
      "POST /rpc HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
      "Content-Length: " +
      std::to_string(body.size()) + "\r\n\r\n" + body;

  // One tenth of the calls, 500 by default, run untimed first.
  for (int i = 0; i < calls / 10; ++i) c_call(addr, request);  // warm up
  const auto start = Clock::now();
  for (int i = 0; i < calls; ++i) c_call(addr, request);
  const double floor_us = std::chrono::duration<double, std::micro>(Clock::now() - start).count() / calls;

  asio::io_context io;
  const double one_thread = ours(io, path, calls, [&] { io.run(); });
  asio::thread_pool pool(2);
  const double two_threads = ours(pool, path, calls, [&] { pool.join(); });

  std::printf("JSON-RPC round trip over a Unix socket, fresh connection per call, %d calls each\n", calls);
  std::printf("%-34s %9s %8s\n", "client", "us/call", "vs C");
  std::printf("%-34s %9.1f %7.2fx\n", "minimal C client (floor)", floor_us, 1.0);
  std::printf("%-34s %9.1f %7.2fx\n", "OpenRpcTransport, 1-thread loop", one_thread, one_thread / floor_us);
  std::printf("%-34s %9.1f %7.2fx\n", "OpenRpcTransport, 2-thread pool", two_threads, two_threads / floor_us);

  stop = true;
  // This extra call unblocks accept and is answered normally; serve then sees stop set and leaves
  // its loop.
  c_call(addr, request);  // wakes the accept loop
  server.join();
  ::close(listener);
  ::unlink(path.c_str());
  ::rmdir(dir);
  return 0;
}
