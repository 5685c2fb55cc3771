/*
 * Sends JSON-RPC POSTs to http or https URLs through a libcurl loaded at run time. curl() opens,
 * binds and initialises the library once per process. make() builds a State that holds a share
 * handle for connection, DNS and TLS-session caches, plus a four-thread pool. post() hops onto
 * that pool, runs post_blocking and resumes on the caller's executor. post_blocking configures one
 * easy handle per request, gathers the body into a Transfer through on_body, and turns the HTTP
 * status, the size limit and the curl code into an OpenRpcError, in that order of precedence.
 */
#include "vorn/openrpc/http_url.hpp"

#include <curl/curl.h>

#include <array>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mutex>

#include "vorn/openrpc/unix_http.hpp"
#include "vorn/openrpc/utf8.hpp"
#include "vorn/support/shared_library.hpp"

namespace vorn::openrpc {

namespace {

// libcurl is loaded when the first URL transport is made, not linked:
// linked, its thirty-odd libraries (TLS, Kerberos, LDAP, ...) would be loaded
// and initialised at the start of every program that uses this library,
// which costs a short-lived command like the launcher more than all its own
// work. Only the functions used here are looked up.
struct CurlApi {
  CURLcode (*global_init)(long);
  CURL* (*easy_init)();
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...);
  CURLcode (*easy_perform)(CURL*);
  CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...);
  void (*easy_cleanup)(CURL*);
  const char* (*easy_strerror)(CURLcode);
  curl_slist* (*slist_append)(curl_slist*, const char*);
  void (*slist_free_all)(curl_slist*);
  CURLSH* (*share_init)();
  CURLSHcode (*share_setopt)(CURLSH*, CURLSHoption, ...);
  CURLSHcode (*share_cleanup)(CURLSH*);
};

// The loaded and initialised library, or why it could not be had.
const std::expected<CurlApi, std::string>& curl() {
  // A function-local static is initialised once, safely even under concurrent first calls. A
  // failure is cached as well, so every later make() reports the same reason without trying again.
  static const std::expected<CurlApi, std::string> api = []() -> std::expected<CurlApi, std::string> {
    auto lib = support::SharedLibrary::open("libcurl.so.4");
    if (!lib) return std::unexpected(std::move(lib.error()));
    CurlApi a{};
    bool found = true;
    // lib->bind is evaluated before `found`, so every name is still looked up after one fails;
    // once false, found stays false.
    auto bind = [&](auto& fn, const char* name) { found = lib->bind(fn, name) && found; };
    bind(a.global_init, "curl_global_init");
    bind(a.easy_init, "curl_easy_init");
    bind(a.easy_setopt, "curl_easy_setopt");
    bind(a.easy_perform, "curl_easy_perform");
    bind(a.easy_getinfo, "curl_easy_getinfo");
    bind(a.easy_cleanup, "curl_easy_cleanup");
    bind(a.easy_strerror, "curl_easy_strerror");
    bind(a.slist_append, "curl_slist_append");
    bind(a.slist_free_all, "curl_slist_free_all");
    bind(a.share_init, "curl_share_init");
    bind(a.share_setopt, "curl_share_setopt");
    bind(a.share_cleanup, "curl_share_cleanup");
    if (!found) return std::unexpected(std::string("libcurl.so.4 lacks a function this program uses"));
    // The library is initialised only after every function has been bound.
    if (a.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK)
      return std::unexpected(std::string("libcurl failed to start"));
    return a;
  }();
  return api;
}

// A timeout becomes Timeout; failing to reach, resolve or verify the peer becomes Connection; any
// other code becomes Transport.
std::unexpected<OpenRpcError> from_curl_message(CURLcode code, const std::string& text) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT: return std::unexpected(OpenRpcError::timeout(text));
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE: return std::unexpected(OpenRpcError::connection(text));
    default: return std::unexpected(OpenRpcError::transport(text));
  }
}

}  // namespace

// Shared connection cache, and a few threads on which the blocking transfers
// run, away from the caller's executor.
struct UrlClient::State {
  explicit State(HttpOptions opts) : options(std::move(opts)) {}
  ~State() {
    // The threads are joined first because running transfers still use the share handle and the
    // locks it calls back into.
    workers.join();
    if (share != nullptr) curl()->share_cleanup(share);
  }

  HttpOptions options;
  CURLSH* share = nullptr;
  // One mutex per curl_lock_data value, indexed directly by the lock callbacks set in make().
  // Sizing by CURL_LOCK_DATA_LAST makes every value a valid index.
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
  // At most four blocking transfers run at a time per client; further posts wait in the pool's
  // queue.
  asio::thread_pool workers{4};
};

namespace {

// Per-request state that libcurl hands to on_body as its user pointer.
struct Transfer {
  std::string body;
  std::size_t max_body = 0;
  bool too_large = false;
  long status = 0;
  CURL* easy = nullptr;
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  // Only a successful answer's body is wanted; stop the others early.
  curl()->easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &t->status);
  // Returning fewer bytes than offered makes libcurl abort the transfer with a write error.
  // post_blocking then reports the status or the size limit instead of that error.
  if (t->status < 200 || t->status > 299) return 0;
  // Example: max_body 1000, 900 bytes held and a chunk of 200 gives 1100 > 1000, so the flag is
  // set and nothing is appended.
  if (t->body.size() + n > t->max_body) {
    t->too_large = true;
    return 0;
  }
  t->body.append(data, n);
  return n;
}

// One blocking POST; the decoded response text or the error.
std::expected<std::string, OpenRpcError> post_blocking(UrlClient::State& client, const std::string& url,
                                                       const std::string& request) {
  const CurlApi& api = *curl();
  CURL* easy = api.easy_init();
  if (easy == nullptr) return std::unexpected(OpenRpcError::transport("Failed to create an HTTP request"));
  // The guards free the easy handle and the header list on every return path.
  std::unique_ptr<CURL, void (*)(CURL*)> guard(easy, api.easy_cleanup);
  curl_slist* headers = api.slist_append(nullptr, "Content-Type: application/json");
  std::unique_ptr<curl_slist, void (*)(curl_slist*)> header_guard(headers, api.slist_free_all);

  Transfer t;
  t.max_body = client.options.max_body;
  t.easy = easy;
  // Zeroed so the empty-buffer test at the end tells whether libcurl wrote a message.
  char errbuf[CURL_ERROR_SIZE] = {};
  api.easy_setopt(easy, CURLOPT_URL, url.c_str());
  // Any other scheme in `url` is refused by libcurl.
  api.easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  api.easy_setopt(easy, CURLOPT_SHARE, client.share);
  // Keeps libcurl from using signals for its timeouts, which it needs when transfers run on worker
  // threads.
  api.easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  api.easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(client.options.timeout.count()));
  api.easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  // libcurl does not copy this buffer; `request` outlives easy_perform because it refers to the
  // string held in post()'s frame.
  api.easy_setopt(easy, CURLOPT_POSTFIELDS, request.data());
  // An explicit size keeps the body from being measured as a C string.
  api.easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.size()));
  api.easy_setopt(easy, CURLOPT_WRITEFUNCTION, &on_body);
  api.easy_setopt(easy, CURLOPT_WRITEDATA, &t);
  api.easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
  if (client.options.ca_file) api.easy_setopt(easy, CURLOPT_CAINFO, client.options.ca_file->c_str());

  const CURLcode rc = api.easy_perform(easy);
  // A status of 0 means no response was received, for example when connecting failed; the curl
  // code then decides the error.
  api.easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &t.status);
  // A non-2xx status takes precedence over the size flag and the curl code, because on_body
  // aborted such answers. Example: a 302 gives "HTTP error: 302 Found", and no redirect is
  // followed.
  if (t.status != 0 && (t.status < 200 || t.status > 299)) {
    return std::unexpected(
        OpenRpcError::transport("HTTP error: " + http_status_text(static_cast<unsigned>(t.status))));
  }
  if (t.too_large) {
    return std::unexpected(OpenRpcError::transport("response body exceeds the limit of " +
                                                   std::to_string(t.max_body) + " bytes"));
  }
  // libcurl's detailed message is preferred; the generic text for the code is used when the buffer
  // stayed empty.
  if (rc != CURLE_OK) return from_curl_message(rc, errbuf[0] != '\0' ? errbuf : api.easy_strerror(rc));
  // Invalid UTF-8 in a successful body is replaced, not rejected.
  return utf8_lossy(t.body);
}

}  // namespace

UrlClient::UrlClient(std::unique_ptr<State> state) : state_(std::move(state)) {}
UrlClient::~UrlClient() = default;

std::expected<std::unique_ptr<UrlClient>, OpenRpcError> UrlClient::make(HttpOptions options) {
  const auto& api = curl();
  if (!api)
    return std::unexpected(OpenRpcError::connection("Failed to load the HTTP client: " + api.error()));
  auto client = std::make_unique<State>(std::move(options));
  client->share = api->share_init();
  if (client->share == nullptr)
    return std::unexpected(OpenRpcError::connection("Failed to create the HTTP client"));
  api->share_setopt(client->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
  api->share_setopt(client->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  api->share_setopt(client->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  // The State pointer stays valid because the State lives on the heap and only its unique_ptr
  // moves.
  api->share_setopt(client->share, CURLSHOPT_USERDATA, client.get());
  api->share_setopt(
      client->share, CURLSHOPT_LOCKFUNC, +[](CURL*, curl_lock_data data, curl_lock_access, void* user) {
        static_cast<State*>(user)->locks[data].lock();
      });
  api->share_setopt(
      client->share, CURLSHOPT_UNLOCKFUNC,
      +[](CURL*, curl_lock_data data, void* user) { static_cast<State*>(user)->locks[data].unlock(); });
  // The constructor is private, so make_unique cannot be used here.
  return std::unique_ptr<UrlClient>(new UrlClient(std::move(client)));
}

asio::awaitable<std::expected<std::string, OpenRpcError>> UrlClient::post(std::string url, std::string body) {
  // The transfer blocks: run it on the client's threads, then come back.
  auto home = co_await asio::this_coro::executor;
  co_await asio::post(state_->workers.get_executor(), asio::use_awaitable);
  auto text = post_blocking(*state_, url, body);
  co_await asio::post(home, asio::use_awaitable);
  co_return text;
}

}  // namespace vorn::openrpc
