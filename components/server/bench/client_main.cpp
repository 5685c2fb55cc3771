// vorn_rpc_bench_client SOCKET REQUEST [--content]: sends one JSON-RPC
// request and writes the answer (or with --content the result's "content"
// member, unescaped) to stdout: the smallest whole client process, to set
// beside a git command.
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "rpc_client.hpp"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: vorn_rpc_bench_client SOCKET REQUEST [--content]\n");
    return 2;
  }
  const bool decode = argc > 3 && std::strcmp(argv[3], "--content") == 0;
  vorn::server_bench::ContentDecoder decoder;
  vorn::server_bench::Progress progress;
  if (decode)
    progress = [&](char* body, std::size_t have, bool last) { return decoder.feed(body, have, last); };
  auto answer = vorn::server_bench::post(argv[1], argv[2], progress);
  if (!answer) return 1;
  std::string_view out = *answer;
  if (decode) {
    auto content = decoder.content(*answer);
    if (!content) return 1;
    out = *content;
  }
  while (!out.empty()) {
    const ssize_t n = ::write(1, out.data(), out.size());
    if (n <= 0) return 1;
    out.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}
