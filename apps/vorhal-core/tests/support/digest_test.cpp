/*
 * Checks the SHA-256 helpers against known vectors, against each other and for the shape of their
 * text form. The one-shot functions serve as the reference: once they match the known digests, the
 * incremental hasher is fed one set of data in pieces of several sizes and must end at the same
 * string.
 */
#include "support/digest.h"

#include <gtest/gtest.h>

#include <string>

namespace vorhal {
namespace {

// FIPS 180-4 example vectors.
TEST(Digest, KnownVectors) {
  const struct {
    std::string input;
    std::string_view hex;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sha256_hex(c.input), c.hex) << c.input.size();
    EXPECT_EQ(digest_string(c.input), "sha256:" + std::string(c.hex));
  }
}

TEST(Digest, IncrementalEqualsOneShot) {
  std::string data;
  // The shifted term keeps 256-byte runs from repeating: byte 0 is 0, while byte 256 is 1792 + 32,
  // which is 32 modulo 256.
  for (int i = 0; i < 5000; ++i) data += static_cast<char>(i * 7 + (i >> 3));
  // The steps fall below, at and above the 64-byte SHA-256 block.
  for (const std::size_t step :
       {std::size_t{1}, std::size_t{63}, std::size_t{64}, std::size_t{999}}) {
    Sha256 h;
    for (std::size_t i = 0; i < data.size(); i += step)
      h.update(std::string_view(data).substr(i, step));
    h.update({});
    EXPECT_EQ(h.finish_digest_string(), digest_string(data)) << step;
  }
  Sha256 raw;
  raw.update("abc");
  const auto bytes = raw.finish();
  EXPECT_EQ(bytes[0], 0xba);
  EXPECT_EQ(bytes[31], 0xad);
}

TEST(Digest, DigestStringShape) {
  const std::string d = digest_string("x");
  ASSERT_EQ(d.size(), 71u);
  EXPECT_TRUE(d.starts_with("sha256:"));
  EXPECT_EQ(d.find_first_not_of("0123456789abcdef", 7), std::string::npos);
}

}  // namespace
}  // namespace vorhal
