// SPDX-License-Identifier: MIT
// A program that defines functions of the library's own names, linked
// against the shared library: its definitions replace the library's for the
// program's own calls (the dynamic linker's rule), but the stream functions
// must still give the published bytes. These stand-ins fill everything with
// zeros, so a stream function that reached them would return its input.
#include <chacha20.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>

#include "hex.h"

extern "C" int chacha20_block(const uint8_t*, uint32_t, const uint8_t*, uint8_t* keystream) {
    std::fill(keystream, keystream + chacha20_block_bytes, uint8_t{0});
    return 0;
}

extern "C" void chacha20_init_state(uint32_t* state, const uint8_t*, uint32_t, const uint8_t*) {
    std::fill(state, state + chacha20_state_words, uint32_t{0});
}

namespace {

// RFC 8439, section 2.4.2, cut to its first two blocks.
const char* const key_hex = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
const char* const nonce_hex = "000000000000004a00000000";
const char* const plaintext_hex =
    "4c616469657320616e642047656e746c656d656e206f662074686520636c6173"
    "73206f66202739393a204966204920636f756c64206f6666657220796f75206f"
    "6e6c79206f6e652074697020666f7220746865206675747572652c2073756e73"
    "637265656e20776f756c642062652069742e";
const char* const ciphertext_hex =
    "6e2e359a2568f98041ba0728dd0d6981e97e7aec1d4360c20a27afccfd9fae0b"
    "f91b65c5524733ab8f593dabcd62b3571639d624e65152ab8f530c359f0861d8"
    "07ca0dbf500d6a6156a38e088a22b65e52bc514d16ccf806818ce91ab7793736"
    "5af90bbf74a35be6b40b8eedf2785e42874d";

TEST(ChaCha20Interposition, StreamFunctionsKeepTheLibrarysBlockFunction) {
    const auto key = from_hex(key_hex);
    const auto nonce = from_hex(nonce_hex);
    const auto plaintext = from_hex(plaintext_hex);

    // The program's own calls do reach its stand-ins: the check below means
    // something.
    uint8_t block[chacha20_block_bytes] = {1};
    ASSERT_EQ(chacha20_block(key.data(), 1, nonce.data(), block), 0);
    ASSERT_EQ(to_hex(block, 4), "00000000");

    std::vector<uint8_t> out(plaintext.size());
    ASSERT_EQ(
        chacha20_encrypt(key.data(), 1, nonce.data(), plaintext.data(), out.data(), out.size()), 0);
    EXPECT_EQ(to_hex(out), ciphertext_hex);

    std::vector<uint8_t> extended(plaintext.size());
    ASSERT_EQ(chacha20_encrypt_extended(key.data(), 1, 0, nonce.data() + 4, plaintext.data(),
                                        extended.data(), extended.size()),
              0);
    EXPECT_EQ(to_hex(extended), ciphertext_hex);
}

}  // namespace
