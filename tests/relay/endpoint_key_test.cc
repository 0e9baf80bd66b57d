// The endpoint's key is the first half of the SHA-256 digest of the bundle's path, in hex.
#include <gtest/gtest.h>

#include <string>

#include "relay/endpoint.h"

namespace pallax {
namespace {

/// The key that a text with this SHA-256 digest (in hex) gives: the digest's first 16 bytes.
std::string keyOf(std::string_view digest) { return std::string(digest.substr(0, 32)); }

TEST(EndpointKeyTest, IsTheStartOfTheSha256OfKnownTexts) {
  // The examples of FIPS 180-4 and the million-byte test of its vectors: one block, two
  // blocks, and many.
  EXPECT_EQ(endpointKey(""),
            keyOf("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"));
  EXPECT_EQ(endpointKey("abc"),
            keyOf("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
  EXPECT_EQ(endpointKey("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
            keyOf("248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"));
  EXPECT_EQ(endpointKey("abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnop"
                        "jklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu"),
            keyOf("cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"));
  EXPECT_EQ(endpointKey(std::string(1000000, 'a')),
            keyOf("cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"));
}

TEST(EndpointKeyTest, IsTheStartOfTheSha256OfABundlePath) {
  // From `printf %s PATH | sha256sum`: a path of 78 bytes, longer than one block.
  EXPECT_EQ(
      endpointKey("/Users/someone/Applications/Pallax Builds/2026-12-17 (nightly)/Pallax Beta.app"),
      "8f23d5c44954c1a59a93efc51b241adf");
}

}  // namespace
}  // namespace pallax
