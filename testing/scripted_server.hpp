// A scripted HTTP server for tests: listens on a Unix socket or on loopback
// TCP (optionally TLS), records the raw bytes of every connection, and answers
// each request with the next scripted reply. Runs on a thread of its own.
#pragma once

#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace vorn::testing {

// What the server does with one request.
struct Reply {
  enum class Kind { Respond, RespondAndHold, CloseWithoutAnswer, Silent };
  Kind kind = Kind::Respond;
  // The bytes to write; built from the request body when `make` is set.
  std::string bytes;
  std::function<std::string(const std::string& request_body)> make;
  std::chrono::milliseconds delay{0};
  // When set, the bytes go out this many at a time with a pause between
  // writes, so the reader meets every split of the answer.
  std::size_t chunk = 0;

  static Reply raw(std::string bytes) { return Reply{Kind::Respond, std::move(bytes), nullptr, {}}; }
  static Reply fragmented(std::string bytes, std::size_t chunk) {
    Reply r = raw(std::move(bytes));
    r.chunk = chunk;
    return r;
  }
  static Reply close() { return Reply{Kind::CloseWithoutAnswer, {}, nullptr, {}}; }
  static Reply silent() { return Reply{Kind::Silent, {}, nullptr, {}}; }
  // Writes the bytes, then keeps the connection open without another byte.
  static Reply hold(std::string bytes) { return Reply{Kind::RespondAndHold, std::move(bytes), nullptr, {}}; }
  static Reply from(std::function<std::string(const std::string&)> f) {
    return Reply{Kind::Respond, {}, std::move(f), {}};
  }
};

inline std::string reason_of(int status) {
  switch (status) {
    case 200: return "OK";
    case 202: return "Accepted";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    default: return "Whatever";
  }
}

// A complete HTTP/1.1 response with a Content-Length.
inline std::string http_response(int status, const std::string& body,
                                 const std::string& content_type = "application/json") {
  return "HTTP/1.1 " + std::to_string(status) + " " + reason_of(status) +
         "\r\nContent-Type: " + content_type + "\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

// The "id" of a JSON-RPC request body, crudely: tests control the bodies.
inline std::string request_id(const std::string& body) {
  const auto at = body.rfind("\"id\":");
  if (at == std::string::npos) return "0";
  const auto end = body.find_first_of(",}", at);
  return body.substr(at + 5, end - at - 5);
}

// Answers with `result_json` as the result, echoing the request's id.
inline Reply rpc_result(const std::string& result_json) {
  return Reply::from([result_json](const std::string& body) {
    return http_response(
        200, R"({"jsonrpc":"2.0","result":)" + result_json + R"(,"id":)" + request_id(body) + "}");
  });
}

inline Reply rpc_error(const std::string& error_json) {
  return Reply::from([error_json](const std::string& body) {
    return http_response(200,
                         R"({"jsonrpc":"2.0","error":)" + error_json + R"(,"id":)" + request_id(body) + "}");
  });
}

struct TlsFiles {
  std::string cert;  // PEM chain
  std::string key;
};

class ScriptedServer {
 public:
  // Listens on a Unix socket at `path`.
  static std::unique_ptr<ScriptedServer> unix_socket(const std::filesystem::path& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0) {
      throw std::runtime_error("cannot listen on " + path.string());
    }
    return std::unique_ptr<ScriptedServer>(new ScriptedServer(fd, nullptr));
  }

  // Listens on 127.0.0.1 at a free port; TLS when `tls` is given.
  static std::unique_ptr<ScriptedServer> loopback(const TlsFiles* tls = nullptr) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0) {
      throw std::runtime_error("cannot listen on loopback");
    }
    SSL_CTX* ctx = nullptr;
    if (tls != nullptr) {
      ctx = SSL_CTX_new(TLS_server_method());
      if (SSL_CTX_use_certificate_chain_file(ctx, tls->cert.c_str()) != 1 ||
          SSL_CTX_use_PrivateKey_file(ctx, tls->key.c_str(), SSL_FILETYPE_PEM) != 1) {
        throw std::runtime_error("cannot load the test certificate");
      }
    }
    return std::unique_ptr<ScriptedServer>(new ScriptedServer(fd, ctx));
  }

  ~ScriptedServer() {
    stop_ = true;
    thread_.join();
    for (const int fd : held_) ::close(fd);
    ::close(listen_fd_);
    if (ctx_ != nullptr) SSL_CTX_free(ctx_);
  }

  int port() const {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    return ntohs(addr.sin_port);
  }

  void push(Reply reply) {
    std::lock_guard lock(mu_);
    replies_.push_back(std::move(reply));
  }
  // The reply used once the scripted ones are used up.
  void set_default(Reply reply) {
    std::lock_guard lock(mu_);
    default_ = std::move(reply);
  }
  // The raw bytes received, one entry per connection (probes give "").
  std::vector<std::string> received() const {
    std::lock_guard lock(mu_);
    return received_;
  }
  // When each connection's request was complete, in order.
  std::vector<std::chrono::steady_clock::time_point> received_at() const {
    std::lock_guard lock(mu_);
    return received_at_;
  }
  // The bodies of the requests received, in order.
  std::vector<std::string> bodies() const {
    std::vector<std::string> out;
    for (const auto& raw : received()) {
      if (const auto at = raw.find("\r\n\r\n"); at != std::string::npos) out.push_back(raw.substr(at + 4));
    }
    return out;
  }

 private:
  ScriptedServer(int fd, SSL_CTX* ctx) : listen_fd_(fd), ctx_(ctx), thread_([this] { run(); }) {}

  struct Conn {
    int fd;
    SSL* ssl;
    long read(char* buf, std::size_t n) const {
      return ssl != nullptr ? SSL_read(ssl, buf, static_cast<int>(n)) : ::read(fd, buf, n);
    }
    void write(const std::string& s, std::size_t chunk = 0) const {
      if (ssl != nullptr) {
        SSL_write(ssl, s.data(), static_cast<int>(s.size()));
        return;
      }
      for (std::size_t off = 0; off < s.size();) {
        const std::size_t want = chunk == 0 ? s.size() - off : std::min(chunk, s.size() - off);
        const auto w = ::send(fd, s.data() + off, want, MSG_NOSIGNAL);
        if (w <= 0) return;
        off += static_cast<std::size_t>(w);
        if (chunk != 0) std::this_thread::sleep_for(std::chrono::microseconds(300));
      }
    }
  };

  void run() {
    while (!stop_) {
      pollfd p{listen_fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      serve(fd);
    }
  }

  // Reads one request: the head, then Content-Length bytes of body.
  static std::string read_request(const Conn& c) {
    std::string data;
    char buf[65536];
    for (;;) {
      pollfd p{c.fd, POLLIN, 0};
      if (c.ssl == nullptr || SSL_pending(c.ssl) == 0) {
        if (::poll(&p, 1, 2000) <= 0) return data;
      }
      const long n = c.read(buf, sizeof buf);
      if (n <= 0) return data;
      data.append(buf, static_cast<std::size_t>(n));
      const auto head_end = data.find("\r\n\r\n");
      if (head_end == std::string::npos) continue;
      std::size_t length = 0;
      std::string head = data.substr(0, head_end);
      for (auto& ch : head) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      if (const auto at = head.find("content-length:"); at != std::string::npos) {
        length = std::stoul(head.substr(at + 15));
      }
      if (data.size() >= head_end + 4 + length) return data;
    }
  }

  void serve(int fd) {
    Conn c{fd, nullptr};
    if (ctx_ != nullptr) {
      c.ssl = SSL_new(ctx_);
      SSL_set_fd(c.ssl, fd);
      if (SSL_accept(c.ssl) != 1) {
        SSL_free(c.ssl);
        ::close(fd);
        return;
      }
    }
    const std::string raw = read_request(c);
    Reply reply;
    {
      std::lock_guard lock(mu_);
      received_.push_back(raw);
      received_at_.push_back(std::chrono::steady_clock::now());
      if (!raw.empty()) {
        if (replies_.empty()) {
          reply = default_;
        } else {
          reply = std::move(replies_.front());
          replies_.pop_front();
        }
      }
    }
    if (!raw.empty()) {
      if (reply.delay.count() > 0) std::this_thread::sleep_for(reply.delay);
      if (reply.kind == Reply::Kind::Respond || reply.kind == Reply::Kind::RespondAndHold) {
        const auto at = raw.find("\r\n\r\n");
        c.write(reply.make ? reply.make(raw.substr(at + 4)) : reply.bytes, reply.chunk);
      }
      if (reply.kind == Reply::Kind::Silent || reply.kind == Reply::Kind::RespondAndHold) {
        held_.push_back(fd);  // left open until the server stops
        return;
      }
    }
    if (c.ssl != nullptr) {
      SSL_shutdown(c.ssl);
      SSL_free(c.ssl);
    }
    ::close(fd);
  }

  int listen_fd_;
  SSL_CTX* ctx_;
  mutable std::mutex mu_;
  std::deque<Reply> replies_;
  Reply default_ = rpc_result("{}");
  std::vector<std::string> received_;
  std::vector<std::chrono::steady_clock::time_point> received_at_;
  std::vector<int> held_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace vorn::testing
