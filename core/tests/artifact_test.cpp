/*
 * Tests the core pieces under artifacts: error texts, the SHA3-256 and MD5 digests (one-shot,
 * copied states, multi-lane streams and batches), the stored blob form (a 4-byte length prefix and
 * a zlib stream) from both its one-shot and chunked writers, and check-in manifest escaping,
 * building and parsing. Digests are checked against known values, or against the one-shot
 * functions that the vector and streamed paths must match. The manifest failure tests mutate a
 * sample and sign it again, so each case fails on the card it breaks rather than on the checksum.
 */
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "test_support.hpp"
#include "vorn/core/artifact/blob.hpp"
#include "vorn/core/artifact/manifest.hpp"
#include "vorn/core/error.hpp"
#include "vorn/core/hash.hpp"

namespace vorn::core {
namespace {

using artifact::compress;
using artifact::decode_manifest_string;
using artifact::decompress;
using artifact::encode_manifest_string;
using testing::inflate_stored;

// Each message is a fixed prefix per kind followed by the detail. The database code 19 does not
// appear in the text, hash_mismatch names both hashes, and not_a_repository has no detail.
TEST(ErrorTest, TextForms) {
  struct Case {
    VornCaldrexError error;
    const char* text;
  } cases[] = {
      {VornCaldrexError::database(19, "UNIQUE constraint failed: config.name"),
       "Database error: UNIQUE constraint failed: config.name"},
      {VornCaldrexError::pool("Failed to get connection from pool: timed out waiting for connection"),
       "Connection pool error: Failed to get connection from pool: timed out waiting for connection"},
      {VornCaldrexError::io(std::make_error_code(std::errc::permission_denied)),
       "IO error: Permission denied"},
      {VornCaldrexError::artifact_not_found("abc"), "Artifact not found: abc"},
      {VornCaldrexError::invalid_artifact("commit message is required"),
       "Invalid artifact format: commit message is required"},
      {VornCaldrexError::decompression("corrupt deflate stream"),
       "Decompression failed: corrupt deflate stream"},
      {VornCaldrexError::delta("x"), "Delta application failed: x"},
      {VornCaldrexError::hash_mismatch("a1", "b2"), "Hash mismatch: expected a1, got b2"},
      {VornCaldrexError::not_a_repository(), "Not a vorn_caldrex repository"},
      {VornCaldrexError::ambiguous_hash("ab"), "Ambiguous hash prefix: ab"},
      {VornCaldrexError::sync("y"), "Sync error: y"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.message(), c.text);
}

// The SHA3 and MD5 digests of "" and "abc" are known values. An Md5 fed "a" and then "bc" must
// equal the one-shot digest, which shows that update accumulates.
TEST(HashTest, KnownDigests) {
  EXPECT_EQ(sha3_256_hex(""), "a7ffc6f8bf1ed76651c14756a061d662f580ff4de43b49fa82d80a4b80f8434a");
  EXPECT_EQ(sha3_256_hex("abc"), "3a985da74fe225b2045c172d6bd390bd855f086e3e9d525b46bfe24511431532");
  EXPECT_EQ(md5_hex(""), "d41d8cd98f00b204e9800998ecf8427e");
  Md5 md5;
  md5.update("a");
  md5.update("bc");
  EXPECT_EQ(md5.finish_hex(), md5_hex("abc"));
  EXPECT_EQ(md5_hex("abc"), "900150983cd24fb0d6963f7d28e17f72");
}

// A copied Md5Value goes on independently of the one it was copied from,
// across the 64-byte block boundaries where the state holds a partial block.
TEST(HashTest, Md5ValueSnapshotsShareAPrefix) {
  std::string text;
  for (int i = 0; i < 300; ++i) text += static_cast<char>('a' + i % 26);
  // The cuts fall on both sides of each 64-byte block edge (63/64/65, 127/128), plus the empty
  // prefix and the whole text.
  for (std::size_t cut : {0, 1, 63, 64, 65, 127, 128, 200, 300}) {
    Md5Value prefix;
    prefix.update(std::string_view(text).substr(0, cut));
    const std::string before = prefix.hex();
    // rest and other each continue from their own copy. prefix.hex() still equals before, which
    // shows that neither the copies nor hex() changed the original.
    Md5Value rest = prefix;
    rest.update(std::string_view(text).substr(cut));
    Md5Value other = prefix;
    other.update("tail");
    EXPECT_EQ(rest.hex(), md5_hex(text)) << cut;
    EXPECT_EQ(other.hex(), md5_hex(text.substr(0, cut) + "tail")) << cut;
    EXPECT_EQ(prefix.hex(), before) << cut;
    EXPECT_EQ(before, md5_hex(text.substr(0, cut))) << cut;
  }
}

// Every lane width this CPU runs, and the scalar path, against OpenSSL's
// one-shot digest.
std::vector<std::size_t> stream_widths() {
  // Width 1 is the scalar path. Widths 8 and 16 are tested only when md5_stream_lanes() reports at
  // least that many lanes.
  std::vector<std::size_t> out{1};
  for (std::size_t w : {8, 16})
    if (w <= md5_stream_lanes()) out.push_back(w);
  return out;
}

std::string patterned(std::size_t n, unsigned seed) {
  // A fixed seed makes every run see the same bytes; each char takes the low byte of one generator
  // output.
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

// One message per stream, around every padding edge, so lanes finish at
// different rounds and are handed the streams left over.
TEST(HashTest, Md5StreamsMatchOneShotDigests) {
  // MD5 padding needs 9 bytes after the text, so 55 bytes still fit one 64-byte block and 56 need
  // two. Likewise 119 bytes fit in two blocks (119 + 9 = 128) and 120 need three, hence the range
  // 119–129.
  std::vector<std::size_t> lengths{0, 1, 55, 56, 63, 64, 65, 1000, 1u << 20};
  for (std::size_t n = 119; n <= 129; ++n) lengths.push_back(n);
  std::vector<std::string> texts;
  for (std::size_t i = 0; i < lengths.size(); ++i) texts.push_back(patterned(lengths[i], i));
  for (std::size_t width : stream_widths()) {
    std::vector<std::string> got(texts.size());
    std::vector<Md5Feeder> feeders;
    for (std::size_t i = 0; i < texts.size(); ++i) {
      // Called first with a fresh state, the feeder hands over the whole text. On the next call
      // the state holds the digest of that text, so it records hex() and returns false to end the
      // stream.
      feeders.emplace_back([&, i, fed = false](Md5Value& state, std::string_view& piece) mutable {
        if (fed) {
          got[i] = state.hex();
          return false;
        }
        piece = texts[i];
        fed = true;
        return true;
      });
    }
    md5_streams(feeders, width);
    for (std::size_t i = 0; i < texts.size(); ++i)
      EXPECT_EQ(got[i], md5_hex(texts[i])) << "width " << width << ", length " << lengths[i];
  }
}

// Texts around every edge of the 136-byte block and its padding (the last
// byte of a block holds both the first and the last padding bit when only
// one is left), in a count that leaves lanes idle at the end, against the
// one-shot digest; the vector lanes and the one-after-another path agree.
TEST(HashTest, Sha3EachMatchesOneShotDigests) {
  // The rate is 136 bytes. 135 bytes leave exactly one byte, which holds both padding bits; 136
  // fill the block, so padding takes a whole new one. 270–274 repeat this around 272, two blocks.
  std::vector<std::size_t> lengths{0, 1, 2, 200, 1000, 4097, 1u << 20};
  for (std::size_t n = 132; n <= 138; ++n) lengths.push_back(n);
  for (std::size_t n = 270; n <= 274; ++n) lengths.push_back(n);
  std::vector<std::string> texts;
  for (std::size_t i = 0; i < lengths.size(); ++i) texts.push_back(patterned(lengths[i], 100 + i));
  // With "abc" appended there are 20 texts (7 + 7 + 5 lengths, plus one). At eight lanes that is
  // two full rounds and four idle lanes, and the last result can be checked against the known
  // digest.
  texts.push_back("abc");
  std::vector<std::string_view> views(texts.begin(), texts.end());
  // Each lanes setting must give, text for text, the same digests as the one-shot function.
  for (std::size_t lanes : {0, 1}) {
    const auto got = sha3_256_hex_each(views, lanes);
    ASSERT_EQ(got.size(), texts.size());
    for (std::size_t i = 0; i < texts.size(); ++i)
      EXPECT_EQ(got[i], sha3_256_hex(texts[i])) << "lanes " << lanes << ", length " << texts[i].size();
    EXPECT_EQ(got.back(), "3a985da74fe225b2045c172d6bd390bd855f086e3e9d525b46bfe24511431532");
  }
  // An empty batch gives no results; a batch holding one empty string gives that string's single
  // digest.
  EXPECT_TRUE(sha3_256_hex_each({}).empty());
  const std::string_view one[] = {""};
  EXPECT_EQ(sha3_256_hex_each(one), std::vector<std::string>{sha3_256_hex("")});
}

// Streams fed in pieces of every size, the way verify feeds them: the state
// is read after each piece, and now and then set back to an earlier one to
// go on with other text.
TEST(HashTest, Md5StreamsKeepAndRestoreStates) {
  struct Stream {
    std::vector<std::string> pieces;
    std::vector<std::size_t> back_to;  // before piece i: restart from the state after this many pieces
  };
  std::mt19937 rng(7);
  std::vector<Stream> streams(37);
  for (auto& s : streams) {
    // Each stream gets 1 to 40 pieces: one piece in five is up to 4999 bytes, the rest up to 129.
    // back_to[i] is i (carry on), or with a chance of one in four some earlier count below i.
    const std::size_t n = 1 + rng() % 40;
    for (std::size_t i = 0; i < n; ++i) {
      const std::size_t size = rng() % 5 == 0 ? rng() % 5000 : rng() % 130;
      s.pieces.push_back(patterned(size, static_cast<unsigned>(rng())));
      s.back_to.push_back(i > 0 && rng() % 4 == 0 ? rng() % i : i);
    }
  }
  // The message each state stands for: the pieces along its chain of restarts.
  auto expected = [](const Stream& s, std::size_t after) {
    std::vector<std::size_t> chain;
    for (std::size_t i = after; i > 0; i = s.back_to[i - 1]) chain.push_back(i - 1);
    std::string text;
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) text += s.pieces[*it];
    return text;
  };
  for (std::size_t width : stream_widths()) {
    std::vector<std::vector<Md5Value>> states(streams.size());
    std::vector<Md5Feeder> feeders;
    for (std::size_t k = 0; k < streams.size(); ++k) {
      // Every call first records the incoming state, so kept[0] is the fresh state. The state is
      // then set back to the one after back_to[i] pieces before piece i is fed. The final call
      // records the last state and returns false, which gives pieces + 1 states.
      feeders.emplace_back([&, k](Md5Value& state, std::string_view& piece) {
        auto& kept = states[k];
        kept.push_back(state);  // kept[i]: after piece i - 1 of its chain
        const std::size_t i = kept.size() - 1;
        if (i == streams[k].pieces.size()) return false;
        state = kept[streams[k].back_to[i]];
        piece = streams[k].pieces[i];
        return true;
      });
    }
    md5_streams(feeders, width);
    for (std::size_t k = 0; k < streams.size(); ++k) {
      ASSERT_EQ(states[k].size(), streams[k].pieces.size() + 1);
      // Every recorded state is checked, not only the last, so any restore that lost or mixed text
      // shows up at the piece where it happened.
      for (std::size_t i = 0; i < states[k].size(); ++i) {
        EXPECT_EQ(states[k][i].hex(), md5_hex(expected(streams[k], i)))
            << "width " << width << ", stream " << k << ", after " << i;
      }
    }
  }
}

TEST(BlobTest, StoredForm) {
  // Empty content is stored as nothing at all: no length prefix and no zlib stream.
  EXPECT_EQ(compress("").value(), "");

  const std::string abc = compress("abc").value();
  ASSERT_GE(abc.size(), 4u);
  // The prefix is the content length in big-endian order: 3 gives 00 00 00 03, and 256 gives 00 00
  // 01 00.
  EXPECT_EQ(abc.substr(0, 4), std::string("\0\0\0\3", 4));
  // The low four bits of zlib's first header byte name the method; 8 is deflate.
  EXPECT_EQ(static_cast<unsigned char>(abc[4]) & 0x0f, 8) << "zlib header: deflate method";
  EXPECT_EQ(inflate_stored(abc), "abc");

  const std::string text256(256, 'x');
  EXPECT_EQ(compress(text256).value().substr(0, 4), std::string("\0\0\1\0", 4));

  std::string binary;
  // (i * 7919) % 251 gives bytes in 0..250 in an order that is not text. The result is read back
  // through both the test helper and decompress.
  for (int i = 0; i < 100000; ++i) binary += static_cast<char>((i * 7919) % 251);
  const std::string stored = compress(binary).value();
  EXPECT_EQ(inflate_stored(stored), binary);
  EXPECT_EQ(decompress(stored).value(), binary);
}

TEST(BlobTest, RefusesContentTheLengthPrefixCannotState) {
  // Address space only: compress must refuse before reading a byte.
  constexpr std::size_t kSize = (std::size_t{1} << 32);
  // PROT_READ with MAP_NORESERVE reserves 4 GiB of address space without backing memory. The test
  // only holds if compress rejects the size before reading any byte.
  void* p = mmap(nullptr, kSize, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(p, MAP_FAILED);
  auto r = compress(std::string_view(static_cast<const char*>(p), kSize));
  munmap(p, kSize);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ErrorKind::Decompression);
  EXPECT_EQ(r.error().message(),
            "Decompression failed: content of 4294967296 bytes is too large for the stored form "
            "(at most 4294967295 bytes)");
}

// What compress_chunked wrote to an unlinked file, read back.
std::string read_back(std::FILE* f) {
  std::string out;
  // compress_chunked wrote through the descriptor; rewind puts the shared offset back at the start
  // before reading.
  std::rewind(f);
  char buf[1 << 16];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
  return out;
}

TEST(BlobTest, ChunkedFormInflatesToItsInput) {
  constexpr std::size_t kChunk = 1 << 20;
  // Text repeats across chunk seams (so matches reach into the previous
  // chunk's dictionary); noise does not compress at all.
  std::string text;
  while (text.size() < 4 * kChunk) text += "line " + std::to_string(text.size() % 9973) + " of some text\n";
  std::mt19937_64 rng(11);
  // Three chunks and five bytes of random bytes, so the last chunk is a five-byte remainder that
  // cannot be compressed.
  std::string noise(3 * kChunk + 5, '\0');
  for (auto& c : noise) c = static_cast<char>(rng());
  struct Case {
    const char* what;
    std::string_view data;
    unsigned workers;
    std::size_t in_flight;
  };
  // The sizes sit on chunk edges (1 byte, one chunk, one chunk plus a byte, three chunks), and the
  // worker and in-flight counts range from one of each up to several.
  const Case cases[] = {
      {"one byte", std::string_view(text).substr(0, 1), 2, 4},
      {"exactly one chunk", std::string_view(text).substr(0, kChunk), 2, 4},
      {"one byte over a chunk", std::string_view(text).substr(0, kChunk + 1), 2, 4},
      {"exactly three chunks", std::string_view(text).substr(0, 3 * kChunk), 2, 4},
      {"text, one in flight", std::string_view(text).substr(0, 3 * kChunk + 17), 1, 1},
      {"text, many workers", text, 3, 2},
      {"noise", noise, 2, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::FILE* f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    std::string visited;
    std::size_t released = 0;
    artifact::ChunkedOptions options;
    options.chunk_bytes = kChunk;
    options.workers = c.workers;
    options.in_flight = c.in_flight;
    // The first callback sees each chunk as it is read; the second is handed back pieces that must
    // be contiguous from the start and never reach past what was already visited.
    auto size = artifact::compress_chunked(
        c.data, fileno(f), [&](std::string_view piece) { visited.append(piece); },
        [&](std::string_view piece) {
          // Only what was visited may be given back, and each piece once.
          EXPECT_LE(piece.data() + piece.size(), c.data.data() + visited.size());
          EXPECT_EQ(piece.data(), c.data.data() + released);
          released += piece.size();
        },
        options);
    ASSERT_TRUE(size) << size.error().message();
    const std::string stored = read_back(f);
    std::fclose(f);
    // The returned size must equal the number of bytes actually written to the file.
    EXPECT_EQ(stored.size(), *size);
    EXPECT_EQ(visited, c.data) << "every chunk seen once, in order";
    EXPECT_EQ(released, c.data.size());
    EXPECT_EQ(artifact::stated_size(stored).value(), c.data.size());
    EXPECT_TRUE(inflate_stored(stored) == c.data);
    EXPECT_TRUE(decompress(stored).value() == c.data);
    // The same header as the one-shot form, so nothing tells them apart but
    // the body.
    EXPECT_EQ(stored.substr(4, 2), compress(c.data).value().substr(4, 2));
  }
}

TEST(BlobTest, ChunkedFormReportsAWriteFailure) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);  // writing to a pipe nobody reads fails with EPIPE
  // With SIGPIPE ignored, a write to the closed pipe returns EPIPE instead of ending the test
  // process.
  std::signal(SIGPIPE, SIG_IGN);
  const std::string data(3 << 20, 'a');
  artifact::ChunkedOptions options;
  options.chunk_bytes = 1 << 20;
  // The callbacks are null here, so compress_chunked must accept running without them.
  auto r = artifact::compress_chunked(data, fds[1], nullptr, nullptr, options);
  ::close(fds[1]);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::Io);
}

TEST(BlobTest, DecompressRejectsDamage) {
  const std::string good = compress("hello, hello, hello world").value();
  std::string flipped = good;
  // Byte 8 lies in the deflate body, past the 4-byte prefix and the 2-byte zlib header.
  flipped[8] ^= 0x55;
  std::string wrong_prefix = good;
  // These change the stated length by one in each direction while leaving the body intact.
  wrong_prefix[3] = static_cast<char>(wrong_prefix[3] + 1);
  std::string smaller_prefix = good;
  smaller_prefix[3] = static_cast<char>(smaller_prefix[3] - 1);
  std::string huge_prefix = good;
  // A first prefix byte of 0x7f claims about two billion bytes for a body of a few dozen bytes.
  huge_prefix[0] = '\x7f';
  struct Case {
    const char* name;
    std::string stored;
  } cases[] = {
      {"short", std::string("\0\0", 2)},
      {"flipped body", flipped},
      {"prefix too large", wrong_prefix},
      {"prefix too small", smaller_prefix},
      {"prefix beyond any ratio", huge_prefix},
      {"trailing bytes", good + "xx"},
      {"truncated", good.substr(0, good.size() - 3)},
  };
  for (const auto& c : cases) {
    auto r = decompress(c.stored);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().kind(), ErrorKind::Decompression) << c.name;
  }
}

TEST(ManifestTest, EncodeAndDecode) {
  struct Case {
    std::string value;
    std::string encoded;
  } cases[] = {
      {"", ""},
      {"fix typo", "fix\\stypo"},
      {"a\\sb", "a\\\\sb"},
      {"two\nlines", "two\\nlines"},
      {"tab\tand\rcr", "tab\tand\rcr"},
      {"\\ \n", "\\\\\\s\\n"},
      {"ünïcödé", "ünïcödé"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encode_manifest_string(c.value), c.encoded) << c.value;
    EXPECT_EQ(decode_manifest_string(c.encoded), c.value) << c.encoded;
  }
  // Decoding refuses a lone trailing backslash, an unknown escape, and a raw space or line feed.
  for (const char* bad : {"a\\", "a\\x", "a b", "a\nb"}) EXPECT_FALSE(decode_manifest_string(bad)) << bad;
}

artifact::CheckinManifest sample() {
  artifact::CheckinManifest m;
  m.comment = "fix typo";
  m.timestamp = "2024-05-01T09:08:07.065";
  // One file name holds a space, to exercise the \s escape in F cards. R is the MD5 of the file
  // contents joined in F-card order ("r" then "a").
  m.files = {{"README", sha3_256_hex("r")}, {"src/a b.txt", sha3_256_hex("a")}};
  m.content_md5 = md5_hex("ra");
  m.branch = "trunk";
  m.user = "user one";
  return m;
}

TEST(ManifestTest, BuildsCardsByteForByte) {
  const std::string text = artifact::build_checkin_manifest(sample());
  const std::string body =
      "C fix\\stypo\n"
      "D 2024-05-01T09:08:07.065\n"
      "F README " +
      sha3_256_hex("r") +
      "\n"
      "F src/a\\sb.txt " +
      sha3_256_hex("a") +
      "\n"
      "R " +
      md5_hex("ra") +
      "\n"
      "T *branch * trunk\n"
      "T *sym-trunk *\n"
      "U user one\n";
  // The cards come in C, D, F, R, T, U order. A branch gives two T cards (*branch and *sym-trunk),
  // and the Z card is the MD5 of every byte before it.
  EXPECT_EQ(text, body + "Z " + md5_hex(body) + "\n");

  auto with_parent = sample();
  with_parent.parent = "abc123";
  with_parent.branch.reset();
  const std::string t2 = artifact::build_checkin_manifest(with_parent);
  // A parent adds a P card between the F and R cards; with no branch, no T card is written.
  EXPECT_NE(t2.find("\nP abc123\nR "), std::string::npos);
  EXPECT_EQ(t2.find("\nT "), std::string::npos);
}

TEST(ManifestTest, ParseRoundTrip) {
  // The second manifest has a parent, no branch and no files, so the round trip also covers a
  // manifest with no F cards.
  for (auto m : {sample(), [] {
                   auto p = sample();
                   p.parent = "abc";
                   p.branch.reset();
                   p.files.clear();
                   return p;
                 }()}) {
    const std::string text = artifact::build_checkin_manifest(m);
    auto parsed = artifact::parse_checkin_manifest(text);
    ASSERT_TRUE(parsed) << parsed.error().message();
    EXPECT_EQ(parsed->comment, m.comment);
    EXPECT_EQ(parsed->timestamp, m.timestamp);
    EXPECT_EQ(parsed->files, m.files);
    EXPECT_EQ(parsed->parent, m.parent);
    EXPECT_EQ(parsed->content_md5, m.content_md5);
    EXPECT_EQ(parsed->branch, m.branch);
    EXPECT_EQ(parsed->user, m.user);
    // The view form reads the same F, R and Z cards.
    auto view = artifact::parse_checkin_manifest_view(text);
    ASSERT_TRUE(view) << view.error().message();
    std::vector<artifact::ManifestFile> files;
    for (const auto& f : view->files)
      files.push_back({decode_manifest_string(f.encoded_name).value(), std::string(f.hash)});
    EXPECT_EQ(files, m.files);
    EXPECT_EQ(view->content_md5, m.content_md5);
    EXPECT_EQ(view->checksum, parsed->checksum);
  }
}

TEST(ManifestTest, ParseRejectsMalformed) {
  const std::string good = artifact::build_checkin_manifest(sample());
  // Everything before the Z card, and a mutation of it signed anew, so that
  // each case fails on the card it breaks rather than on the checksum.
  const std::string body = good.substr(0, good.rfind("\nZ ") + 1);
  auto sign = [](const std::string& text) { return text + "Z " + md5_hex(text) + "\n"; };
  auto mutate = [&](const std::string& from, const std::string& to) {
    std::string s = body;
    // Only the first occurrence is replaced; every pattern used below occurs in the body.
    s.replace(s.find(from), from.size(), to);
    return sign(s);
  };
  auto replace_all = [&](std::string s, const std::string& from, const std::string& to) {
    // The search resumes past the inserted text, so a replacement that contains `from` ("\n" into
    // "\r\n") does not loop.
    for (std::size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size())
      s.replace(at, from.size(), to);
    return s;
  };
  struct Case {
    const char* name;
    std::string text;
    std::string message;  // after "Invalid artifact format: manifest "
  } cases[] = {
      {"empty", "", "does not start with a C card"},
      {"no C card", sign(body.substr(body.find('\n') + 1)), "does not start with a C card"},
      {"C value malformed", mutate("C fix\\stypo", "C fix typo"), "C card has a malformed value"},
      {"bad date", mutate("D 2024-05-01", "D 2024/05/01"), "lacks a well-formed D card"},
      {"no D card", mutate("D 2024-05-01T09:08:07.065\n", ""), "lacks a well-formed D card"},
      {"F without hash", mutate("F README " + sha3_256_hex("r"), "F README"), "F card lacks a hash"},
      {"F with a short hash", mutate("F README " + sha3_256_hex("r"), "F README abc"), "F card is malformed"},
      {"F with an empty name", mutate("F README ", "F  "), "F card is malformed"},
      {"empty P", mutate("R ", "P \nR "), "P card is empty"},
      {"no R card", mutate("R " + md5_hex("ra") + "\n", ""), "lacks a well-formed R card"},
      {"cards out of order",
       sign(replace_all(body, "U user one\n", "").replace(body.find("R "), 0, "U user one\n")),
       "lacks a well-formed R card"},
      {"T not a branch card", mutate("T *branch * trunk", "T *other * trunk"), "T card is not a branch card"},
      {"lone T card", mutate("T *sym-trunk *\n", ""), "lacks the sym- T card of its branch"},
      {"sym- T card of another branch", mutate("T *sym-trunk *", "T *sym-trunks *"),
       "lacks the sym- T card of its branch"},
      {"F name with a bad escape", mutate("F README ", "F READ\\xME "), "F card is malformed"},
      {"no U card", mutate("U user one\n", ""), "lacks a U card"},
      {"carriage return", sign(replace_all(body, "\n", "\r\n")), "lacks a well-formed D card"},
      {"bad Z digits", body + "Z x" + md5_hex(body).substr(1) + "\n", "lacks a well-formed Z card"},
      {"no final line feed", good.substr(0, good.size() - 1), "lacks a well-formed Z card"},
      {"text after Z", good + "X\n", "has text after its Z card"},
      {"tampered comment, old Z", good.substr(0, 4) + "X" + good.substr(5),
       "Z card " + good.substr(good.rfind("Z ") + 2, 32) + " does not match its content (" +
           md5_hex(body.substr(0, 4) + "X" + body.substr(5)) + ")"},
  };
  for (const auto& c : cases) {
    auto r = artifact::parse_checkin_manifest(c.text);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().kind(), ErrorKind::InvalidArtifact) << c.name;
    EXPECT_EQ(r.error().message(), "Invalid artifact format: manifest " + c.message) << c.name;
    // The view form refuses the same texts in the same words; only the Z
    // card's digest is left to its caller.
    if (c.message.starts_with("Z card ")) continue;
    auto v = artifact::parse_checkin_manifest_view(c.text);
    ASSERT_FALSE(v.has_value()) << c.name;
    EXPECT_EQ(v.error().message(), r.error().message()) << c.name;
  }
  // The signing above is sound: the unmutated body signed anew reads back.
  EXPECT_TRUE(artifact::parse_checkin_manifest(sign(body))) << "the fixture itself";
}

}  // namespace
}  // namespace vorn::core
