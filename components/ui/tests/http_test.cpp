// The web interface over real HTTP on loopback, against an in-memory source:
// who gets in (Host header, token, cookie), which headers every kind of
// answer carries, caching with ETags and 304s, gzip, and the error statuses.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <boost/asio/io_context.hpp>
#include <map>
#include <thread>

#include "fake_source.hpp"
#include "web/access.hpp"
#include "web/http_server.hpp"

namespace vorn::ui {
namespace {

using testing::hash_of;

// Holds a parsed response. Status stays 0 and everything stays empty when the reply never reached
// the blank line that ends the header.
struct Answer {
  int status = 0;
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;
  // Gives an empty string for an absent header, so tests compare against "" to mean the header is
  // absent.
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

// One request on a fresh connection; the raw bytes go out as given.
Answer send_raw(std::uint16_t port, const std::string& raw) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_EQ(::send(fd, raw.data(), raw.size(), 0), static_cast<ssize_t>(raw.size()));
  std::string in;
  char buf[65536];
  // Reading stops only when recv returns 0 or an error, so this relies on the server closing the
  // connection. That is why the requests here send Connection: close.
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) in.append(buf, n);
  ::close(fd);
  Answer a;
  const auto end = in.find("\r\n\r\n");
  if (end == std::string::npos) return a;
  // Takes the three digits after "HTTP/1.1 ", for example bytes 9 to 11 of "HTTP/1.1 404 Not
  // Found" give 404.
  a.status = std::atoi(in.substr(9, 3).c_str());
  // Skips the status line, so the loop sees only header lines.
  std::size_t pos = in.find("\r\n") + 2;
  while (pos < end) {
    const auto eol = in.find("\r\n", pos);
    const std::string line = in.substr(pos, eol - pos);
    const auto colon = line.find(':');
    std::string name = line.substr(0, colon);
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // The value starts at the first non-space after the colon. A repeated header name overwrites
    // the earlier one, so the last value wins.
    a.headers[name] = line.substr(line.find_first_not_of(' ', colon + 1));
    pos = eol + 2;
  }
  // The body is everything after the header exactly as sent, with no de-chunking.
  a.body = in.substr(end + 4);
  return a;
}

std::string gunzip(const std::string& in) {
  z_stream z{};
  // Adding 16 to MAX_WBITS makes zlib expect a gzip wrapper rather than a raw zlib stream.
  inflateInit2(&z, 16 + MAX_WBITS);
  // Output is capped at a 1 MiB buffer filled by a single Z_FINISH call, and then trimmed to
  // total_out.
  std::string out(1 << 20, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  inflate(&z, Z_FINISH);
  out.resize(z.total_out);
  inflateEnd(&z);
  return out;
}

// This is the policy HTML pages must carry. The file view adds a script-src for its one script,
// and raw or download answers use only sandbox.
constexpr const char* kPagePolicy =
    "default-src 'none'; style-src 'self'; img-src 'self' data:; form-action 'self'; frame-ancestors 'none'; "
    "base-uri 'none'";

class WebTest : public ::testing::Test {
 protected:
  void SetUp() override {
    token_ = *new_token();
    // Port 0 lets the system pick a free port, and port() then reports the one actually bound.
    auto server = HttpServer::start(io_, app_, ListenAddress{"127.0.0.1", 0}, token_);
    ASSERT_TRUE(server) << server.error();
    server_ = std::move(*server);
    port_ = server_->port();
    // The server runs on its own thread, so the test body can make blocking socket calls against
    // it.
    thread_ = std::thread([this] { io_.run(); });
  }
  void TearDown() override {
    // Closing and stopping are posted onto io_, so they run on the server's thread instead of
    // racing with it, and join then waits for run() to return.
    asio::post(io_, [this] {
      server_->close();
      io_.stop();
    });
    thread_.join();
  }
  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
  // The cookie name depends on the port, so a cookie made for another port is rejected.
  std::string cookie() const { return cookie_name(port_) + "=" + token_; }
  // A GET with the right Host and the cookie, plus `extra` header lines.
  Answer get(const std::string& target, const std::string& extra = "") {
    return send_raw(port_, "GET " + target + " HTTP/1.1\r\nHost: " + host() + "\r\nCookie: " + cookie() +
                               "\r\nConnection: close\r\n" + extra + "\r\n");
  }

  testing::FakeSource source_;
  // Members are built in declaration order, so source_ already exists when app_ is constructed
  // with it. The 1 hints that a single thread runs io_.
  App app_{source_};
  asio::io_context io_{1};
  std::unique_ptr<HttpServer> server_;
  std::string token_;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

// Accepts loopback names in any letter case, only with the exact port. For example, with port
// 8650, "localhost:18650", a missing port, an empty Host and a suffixed name all get 403.
TEST_F(WebTest, HostHeaderMustNameTheInterface) {
  const std::string p = std::to_string(port_);
  const struct {
    std::string host;
    int status;
  } cases[] = {
      {"127.0.0.1:" + p, 200},
      {"localhost:" + p, 200},
      {"LOCALHOST:" + p, 200},
      {"[::1]:" + p, 200},
      {"evil.example:" + p, 403},
      {"127.0.0.1", 403},
      {"localhost:1" + p, 403},
      {"", 403},
      {"127.0.0.1:" + p + ".evil.example", 403},
  };
  for (const auto& c : cases) {
    auto a = send_raw(port_, "GET / HTTP/1.1\r\nHost: " + c.host + "\r\nCookie: " + cookie() +
                                 "\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(a.status, c.status) << "Host: " << c.host;
  }
}

TEST_F(WebTest, TokenIsSwappedForACookie) {
  auto a = send_raw(port_, "GET /r/core/timeline?branch=trunk&token=" + token_ +
                               " HTTP/1.1\r\nHost: " + host() + "\r\nConnection: close\r\n\r\n");
  // The token in the query is swapped for the cookie: a 303 sends the browser to the same URL with
  // only the token parameter removed.
  EXPECT_EQ(a.status, 303);
  EXPECT_EQ(a.header("location"), "/r/core/timeline?branch=trunk");
  EXPECT_EQ(a.header("set-cookie"), cookie() + "; HttpOnly; SameSite=Strict; Path=/");
  EXPECT_EQ(a.header("referrer-policy"), "no-referrer");

  auto bare = send_raw(
      port_, "GET /?token=" + token_ + " HTTP/1.1\r\nHost: " + host() + "\r\nConnection: close\r\n\r\n");
  // When the token was the only parameter, the "?" goes too, leaving just "/".
  EXPECT_EQ(bare.header("location"), "/");
}

TEST_F(WebTest, WithoutTheTokenThe403SaysHowToGetIn) {
  std::string wrong = token_;
  // The wrong token differs from the real one in a single character at index 5 and has the same
  // length, so a length check alone cannot reject it.
  wrong[5] = wrong[5] == 'a' ? 'b' : 'a';
  const struct {
    std::string name, request;
  } cases[] = {
      {"no cookie", "GET /r/core HTTP/1.1\r\nHost: " + host() + "\r\n"},
      {"wrong cookie", "GET /r/core HTTP/1.1\r\nHost: " + host() + "\r\nCookie: " + cookie_name(port_) + "=" +
                           wrong + "\r\n"},
      {"short cookie",
       "GET /r/core HTTP/1.1\r\nHost: " + host() + "\r\nCookie: " + cookie_name(port_) + "=abc\r\n"},
      {"other port's cookie", "GET /r/core HTTP/1.1\r\nHost: " + host() +
                                  "\r\nCookie: " + cookie_name(port_ + 1) + "=" + token_ + "\r\n"},
      {"wrong token", "GET /r/core?token=" + wrong + " HTTP/1.1\r\nHost: " + host() + "\r\n"},
  };
  for (const auto& c : cases) {
    auto a = send_raw(port_, c.request + "Connection: close\r\n\r\n");
    EXPECT_EQ(a.status, 403) << c.name;
    EXPECT_NE(a.body.find("vorn_caldrex_ui --url"), std::string::npos) << c.name;
    EXPECT_EQ(a.header("set-cookie"), "") << c.name;
  }
  // A count of zero shows that every rejection above happens before any source method runs.
  EXPECT_EQ(source_.calls, 0) << "nothing reaches the server without the token";
  // The stylesheet is no secret, and the 403 page uses it.
  auto css =
      send_raw(port_, "GET /static/style.css HTTP/1.1\r\nHost: " + host() + "\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(css.status, 200);
  EXPECT_LE(css.body.size(), 10u * 1024);
}

TEST_F(WebTest, EveryKindOfAnswerCarriesItsSecurityHeaders) {
  // Error pages such as /r/nothing must carry the same headers as successful pages.
  const std::string b = hash_of('b');
  const struct {
    std::string target, csp;
  } cases[] = {
      {"/", kPagePolicy},
      {"/r/core", kPagePolicy},
      {"/r/nothing", kPagePolicy},
      {"/r/core/checkin/" + b, kPagePolicy},
      // Our one script by its URL, not the whole origin.
      {"/r/core/file/" + b + "/README.md",
       "default-src 'none'; script-src http://" + host() +
           "/static/lines.js; style-src 'self'; img-src 'self' data:; form-action 'self'; "
           "frame-ancestors 'none'; base-uri 'none'"},
      {"/r/core/raw/" + b + "/README.md", "sandbox"},
      {"/r/core/download/" + b + "/logo.bin", "sandbox"},
  };
  for (const auto& c : cases) {
    auto a = get(c.target);
    EXPECT_EQ(a.header("content-security-policy"), c.csp) << c.target;
    EXPECT_EQ(a.header("x-content-type-options"), "nosniff") << c.target;
    EXPECT_EQ(a.header("referrer-policy"), "no-referrer") << c.target;
  }
  auto raw = get("/r/core/raw/" + b + "/README.md");
  EXPECT_EQ(raw.header("content-type"), "text/plain; charset=utf-8");
  EXPECT_NE(raw.body.find("<script>"), std::string::npos) << "raw is the file as it is";
  // The name travels percent-encoded in the path, and a bare & is left as it is there. In the
  // Content-Disposition header, & becomes %26 inside an RFC 5987 filename*.
  auto dl = get("/r/core/download/" + b + "/src/a%20%3Cb%3E%20&%20%22c%22.txt");
  EXPECT_EQ(dl.status, 200);
  EXPECT_EQ(dl.header("content-disposition"), "attachment; filename*=UTF-8''a%20%3Cb%3E%20%26%20%22c%22.txt");
  EXPECT_EQ(dl.body, "one\ntwo\nthree\n");
}

// A full 64-character hash earns a year-long immutable cache. A check-in page is kept 60 seconds
// because its children change, and a prefix is revalidated with no-cache. Prefix file views, the
// timeline and missing files are never stored and carry no ETag.
TEST_F(WebTest, WhatAFullHashNamesIsImmutable) {
  const std::string b = hash_of('b');
  const struct {
    std::string target, cache;
    bool etag;
  } cases[] = {
      {"/r/core/file/" + b + "/README.md", "private, max-age=31536000, immutable", true},
      {"/r/core/tree/" + b, "private, max-age=31536000, immutable", true},
      {"/r/core/raw/" + b + "/README.md", "private, max-age=31536000, immutable", true},
      {"/r/core/compare?from=" + hash_of('a') + "&to=" + b, "private, max-age=31536000, immutable", true},
      {"/static/style.css?v=1", "private, max-age=31536000, immutable", true},
      // Its children still change: kept a minute, then revalidated.
      {"/r/core/checkin/" + b, "private, max-age=60, immutable", true},
      {"/r/core/checkin/bbbbbbbb", "private, no-cache", true},  // a prefix may come to name another
      {"/r/core/file/bbbbbbbb/README.md", "no-store", false},
      {"/r/core/timeline", "no-store", false},
      {"/r/core/file/" + b + "/missing", "no-store", false},
  };
  for (const auto& c : cases) {
    auto a = get(c.target);
    EXPECT_EQ(a.header("cache-control"), c.cache) << c.target;
    EXPECT_EQ(!a.header("etag").empty(), c.etag) << c.target;
    if (!c.etag) continue;
    const int before = source_.calls;
    auto again = get(c.target, "If-None-Match: " + a.header("etag") + "\r\n");
    EXPECT_EQ(again.status, 304) << c.target;
    EXPECT_EQ(again.body, "") << c.target;
    EXPECT_EQ(again.header("etag"), a.header("etag")) << c.target;
    if (c.cache.find("31536000") != std::string::npos) {
      // For the year-long entries, a 304 has to come without any source call, so calls must be
      // unchanged.
      EXPECT_EQ(source_.calls, before) << c.target << ": answered without the server";
    }
    // A tag that does not match brings back a full 200.
    auto other = get(c.target, "If-None-Match: \"nothing-like-it\"\r\n");
    EXPECT_EQ(other.status, 200) << c.target;
  }
}

TEST_F(WebTest, LargerAnswersAreGzippedWhenAccepted) {
  const std::string target = "/r/core/file/" + hash_of('b') + "/big.txt";
  auto plain = get(target);
  auto packed = get(target, "Accept-Encoding: gzip, deflate, br\r\n");
  ASSERT_EQ(packed.status, 200);
  EXPECT_EQ(plain.header("content-encoding"), "");
  EXPECT_EQ(packed.header("content-encoding"), "gzip");
  EXPECT_EQ(packed.header("vary"), "Accept-Encoding");
  // big.txt is 4001 bytes, almost all 'x', so gzip has to shrink it below a quarter of the plain
  // size.
  EXPECT_LT(packed.body.size(), plain.body.size() / 4);
  EXPECT_EQ(gunzip(packed.body), plain.body);
  EXPECT_NE(packed.header("etag"), plain.header("etag")) << "two forms, two tags";
  // A 304 for the gzip form needs the gzip ETag together with Accept-Encoding: gzip.
  auto again = get(target, "Accept-Encoding: gzip\r\nIf-None-Match: " + packed.header("etag") + "\r\n");
  EXPECT_EQ(again.status, 304);
  EXPECT_EQ(again.header("etag"), packed.header("etag"));
}

// An unknown repository, check-in, file or page gives 404. A malformed target gives 400: a non-hex
// id, the two-character prefix "ab" (while eight characters pass above), a file view with no path,
// or a non-hash "after" or "from".
TEST_F(WebTest, ErrorStatuses) {
  const struct {
    std::string target;
    int status;
  } cases[] = {
      {"/r/nothing", 404},
      {"/r/core/checkin/" + hash_of('c'), 404},
      {"/r/core/file/" + hash_of('b') + "/missing.txt", 404},
      {"/r/core/tree/" + hash_of('b') + "/no-such-folder", 404},
      {"/no/such/page", 404},
      {"/r/core/checkin/not-a-hash", 400},
      {"/r/core/checkin/ab", 400},
      {"/r/core/file/" + hash_of('b'), 400},
      {"/r/core/timeline?after=%3Cscript%3E", 400},
      {"/r/core/compare?from=xyz&to=abcd", 400},
  };
  for (const auto& c : cases) EXPECT_EQ(get(c.target).status, c.status) << c.target;

  auto post = send_raw(port_, "POST / HTTP/1.1\r\nHost: " + host() + "\r\nCookie: " + cookie() +
                                  "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(post.status, 405);
  // A request line that does not parse gets 400, even though it has no Host and no cookie.
  auto garbage = send_raw(port_, "NOT HTTP AT ALL\r\n\r\n");
  EXPECT_EQ(garbage.status, 400);
}

TEST_F(WebTest, ServerDownGives502ThenRecovers) {
  source_.down = true;
  auto down = get("/r/core/timeline");
  EXPECT_EQ(down.status, 502);
  // The 502 page links back to the same target, and turning down off makes the next request
  // succeed with nothing restarted.
  EXPECT_NE(down.body.find("does not answer"), std::string::npos);
  EXPECT_NE(down.body.find("href=\"/r/core/timeline\""), std::string::npos) << "a way to try again";
  source_.down = false;
  EXPECT_EQ(get("/r/core/timeline").status, 200);
}

TEST_F(WebTest, RepositoryTextIsEscapedAndReadmeScriptDropped) {
  auto home = get("/r/core");
  ASSERT_EQ(home.status, 200);
  EXPECT_EQ(home.body.find("<script>alert"), std::string::npos);
  EXPECT_NE(home.body.find("&lt;script&gt;alert(1)&lt;/script&gt; &amp; more"), std::string::npos);
  EXPECT_EQ(home.body.find("window.pwned"), std::string::npos) << "raw HTML in the README is dropped";
  EXPECT_EQ(home.body.find("javascript:"), std::string::npos);
  EXPECT_NE(home.body.find("<h1>Hello</h1>"), std::string::npos);

  auto tree = get("/r/core/tree/" + hash_of('b') + "/src");
  ASSERT_EQ(tree.status, 200);
  // The file name is entity-escaped in the link text. In the href it is percent-encoded, and its
  // bare & is escaped as &amp; for the attribute.
  EXPECT_NE(tree.body.find(">a &lt;b&gt; &amp; &quot;c&quot;.txt<"), std::string::npos);
  EXPECT_NE(tree.body.find("/src/a%20%3Cb%3E%20&amp;%20%22c%22.txt\""), std::string::npos);
}

// With no README, a new tip costs two cat() calls on the first visit and none later. With only
// README, it costs two and then one. When README.md is present, it costs one each time, and README
// is never read.
TEST_F(WebTest, HomeAsksForEachReadmeOnlyWhereItMayBe) {
  const struct {
    char tip;
    std::map<std::string, std::string> files;
    int first_cats, later_cats;  // calls of cat() on the first visit, on later ones
    std::string shown;
  } cases[] = {
      {'1', {{"a.txt", "no readme here"}}, 2, 0, "No README in"},
      {'2', {{"README", "plain <words>"}}, 2, 1, "plain &lt;words&gt;"},
      {'3', {{"README.md", "# Marked *up*"}}, 1, 1, "<h1>Marked <em>up</em></h1>"},
      {'4', {{"README.md", "# Both"}, {"README", "not this one"}}, 1, 1, "<h1>Both</h1>"},
  };
  for (const auto& c : cases) {
    // Each case adds a tip with a new hash, and trunk points branches() at it. This way nothing
    // learned about an earlier tip carries over.
    source_.add(Checkin{hash_of(c.tip), "2026-01-03T10:00:00Z", "cy", "more", "trunk", {}, {}}, c.files);
    source_.trunk = hash_of(c.tip);
    for (int visit = 0; visit < 3; ++visit) {
      source_.cats = 0;
      auto home = get("/r/core");
      ASSERT_EQ(home.status, 200) << c.tip;
      EXPECT_EQ(source_.cats, visit == 0 ? c.first_cats : c.later_cats) << c.tip << " visit " << visit;
      EXPECT_NE(home.body.find(c.shown), std::string::npos) << c.tip << " visit " << visit;
    }
  }
}

TEST(AccessTest, ListenAddressIsLoopbackOnly) {
  const struct {
    std::string text;
    bool ok;
    std::string host;
    std::uint16_t port;
  } cases[] = {
      {"127.0.0.1:8650", true, "127.0.0.1", 8650},
      {"localhost:9000", true, "127.0.0.1", 9000},
      {"[::1]:8650", true, "::1", 8650},
      {"127.0.0.2:1", true, "127.0.0.2", 1},
      {"127.0.0.1:0", true, "127.0.0.1", 0},
      {"0.0.0.0:8650", false, "", 0},
      {"192.168.1.4:8650", false, "", 0},
      {"example.com:80", false, "", 0},
      {"127.0.0.1", false, "", 0},
      {"127.0.0.1:65536", false, "", 0},
      {"127.0.0.1:x", false, "", 0},
      {"[::]:8650", false, "", 0},
  };
  for (const auto& c : cases) {
    auto a = parse_listen_address(c.text);
    ASSERT_EQ(a.has_value(), c.ok) << c.text;
    if (!c.ok) continue;
    EXPECT_EQ(a->host, c.host) << c.text;
    EXPECT_EQ(a->port, c.port) << c.text;
  }
}

TEST(AccessTest, TokensAreFreshAndLongEnough) {
  auto a = new_token(), b = new_token();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 64u);
  EXPECT_NE(*a, *b);
  EXPECT_TRUE(same_secret(*a, *a));
  EXPECT_FALSE(same_secret(*a, *b));
  // A comparison fails on length alone: dropping one character from a 64-character token must not
  // match.
  EXPECT_FALSE(same_secret(*a, a->substr(0, 63)));
}

}  // namespace
}  // namespace vorn::ui
