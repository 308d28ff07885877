// SPDX-License-Identifier: MIT
// libFuzzer target: both stream forms against keystream composed of
// chacha20_block calls, the extended form against the standard form where
// they must agree, in place against separate buffers, and the exhaustion rule
// (-1; output up to the end of the final block; the rest untouched).
//
// Input: 32 key bytes, 12 nonce bytes, 8 counter bytes (little-endian), one
// byte that moves the counter near a boundary, two length bytes; the rest is
// the plaintext, repeated to the length.
#include <chacha20.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

using bytes = std::vector<uint8_t>;

constexpr std::size_t header_bytes = chacha20_key_bytes + chacha20_nonce_bytes + 8 + 1 + 2;
constexpr std::size_t max_length = 1200;
constexpr uint8_t untouched = 0xA5;

void require(bool condition) {
    if (!condition) {
        std::abort();
    }
}

uint64_t load_u64(const uint8_t* p) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) {
        v = v << 8 | p[i];
    }
    return v;
}

// Block number `number` of a form: the standard form's 32-bit counter with
// its nonce, or the extended form's 64-bit number with its 8-byte nonce.
void keystream_block(const uint8_t* key, const uint8_t* nonce12, bool extended, uint64_t number,
                     uint8_t block[chacha20_block_bytes]) {
    uint8_t nonce[chacha20_nonce_bytes];
    std::memcpy(nonce, nonce12, sizeof nonce);
    if (extended) {
        for (int b = 0; b < 4; ++b) {
            nonce[b] = static_cast<uint8_t>(number >> (32 + 8 * b));
        }
    }
    require(chacha20_block(key, static_cast<uint32_t>(number), nonce, block) == 0);
}

// One form, out of place and in place, against the composed keystream.
void check_form(const uint8_t* key, const uint8_t* nonce12, bool extended, uint64_t first,
                const bytes& in) {
    const std::size_t length = in.size();
    const uint64_t last = extended ? UINT64_MAX : 0xFFFFFFFF;
    const uint64_t blocks = (length + 63) / 64;
    const uint64_t room = last - first + 1;  // blocks left; 0 stands for 2^64
    const bool exhausts = blocks > 0 && room != 0 && blocks >= room;
    const std::size_t written =
        exhausts ? static_cast<std::size_t>(std::min<uint64_t>(length, room * 64)) : length;

    bytes out(length, untouched);
    bytes in_place = in;
    const auto low = static_cast<uint32_t>(first);
    const auto high = static_cast<uint32_t>(first >> 32);
    const int status =
        extended
            ? chacha20_encrypt_extended(key, low, high, nonce12 + 4, in.data(), out.data(), length)
            : chacha20_encrypt(key, low, nonce12, in.data(), out.data(), length);
    const int status_in_place =
        extended ? chacha20_encrypt_extended(key, low, high, nonce12 + 4, in_place.data(),
                                             in_place.data(), length)
                 : chacha20_encrypt(key, low, nonce12, in_place.data(), in_place.data(), length);
    require(status == (exhausts ? -1 : 0));
    require(status_in_place == status);

    uint8_t block[chacha20_block_bytes];
    for (std::size_t i = 0; i < written; ++i) {
        if (i % 64 == 0) {
            keystream_block(key, nonce12, extended, first + i / 64, block);
        }
        require(out[i] == (in[i] ^ block[i % 64]));
        require(in_place[i] == out[i]);
    }
    for (std::size_t i = written; i < length; ++i) {
        require(out[i] == untouched);
        require(in_place[i] == in[i]);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    if (size < header_bytes) {
        return 0;
    }
    const uint8_t* key = data;
    uint8_t nonce12[chacha20_nonce_bytes];
    std::memcpy(nonce12, data + chacha20_key_bytes, sizeof nonce12);
    const uint8_t* p = data + chacha20_key_bytes + chacha20_nonce_bytes;
    uint64_t first = load_u64(p);
    switch (p[8] % 4) {  // near the carry, the end of either space, or as it is
        case 0: first = 0xFFFFFFFFULL - (first & 31); break;
        case 1: first = UINT64_MAX - (first & 31); break;
        case 2: first = (first & 0xFFFFFFFF00000000ULL) | (0xFFFFFFFF - (first & 31)); break;
        default: break;
    }
    const std::size_t length = (p[9] | p[10] << 8) % (max_length + 1);
    const uint8_t* text = p + 11;
    const std::size_t text_size = size - header_bytes;
    bytes in(length);
    for (std::size_t i = 0; i < length; ++i) {
        in[i] = text_size == 0 ? 0 : text[i % text_size];
    }

    check_form(key, nonce12, true, first, in);
    check_form(key, nonce12, false, first & 0xFFFFFFFF, in);

    // With counter_high 0 and no carry within the call, the extended form
    // is the standard form with four zero bytes before its nonce.
    const auto low = static_cast<uint32_t>(first);
    if (low + (length + 63) / 64 <= 0x100000000ULL) {
        uint8_t zero_high[chacha20_nonce_bytes] = {};
        std::memcpy(zero_high + 4, nonce12 + 4, chacha20_extended_nonce_bytes);
        bytes standard(length);
        bytes extended(length);
        const int s = chacha20_encrypt(key, low, zero_high, in.data(), standard.data(), length);
        const int e =
            chacha20_encrypt_extended(key, low, 0, nonce12 + 4, in.data(), extended.data(), length);
        require(e == 0 && s == (low + (length + 63) / 64 == 0x100000000ULL && length > 0 ? -1 : 0));
        require(standard == extended);
    }
    return 0;
}
