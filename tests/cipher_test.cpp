// SPDX-License-Identifier: MIT
#include <chacha20.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "hex.h"

namespace {

using bytes = std::vector<uint8_t>;

// Published RFC 8439 block-function vectors (sections 2.3.2 and A.1).
struct block_vector {
    const char* name;
    const char* key;
    const char* nonce;
    // Number of the block to produce, passed to the function as it stands. No vector here uses the
    // final value, so the test can expect status 0 for each of them.
    uint32_t counter;
    // The 64 expected bytes as 128 hex digits. They are compared as a string, so they must be
    // spelled the way to_hex spells its output.
    const char* block;
};

// The first entry must stay first: the state layout test takes its key and nonce from index 0 and
// passes counter 1 itself.
const block_vector block_vectors[] = {
    {"section 2.3.2", "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
     "000000090000004a00000000", 1,
     "10f1e7e4d13b5915500fdd1fa32071c4c7d1f4c733c068030422aa9ac3d46c4e"
     "d2826446079faa0914c2d705d98b02a2b5129cd1de164eb9cbd083e8a2503c4e"},
    {"A.1 #1", "0000000000000000000000000000000000000000000000000000000000000000",
     "000000000000000000000000", 0,
     "76b8e0ada0f13d90405d6ae55386bd28bdd219b8a08ded1aa836efcc8b770dc7"
     "da41597c5157488d7724e03fb8d84a376a43b8f41518a11cc387b669b2ee6586"},
    {"A.1 #2", "0000000000000000000000000000000000000000000000000000000000000000",
     "000000000000000000000000", 1,
     "9f07e7be5551387a98ba977c732d080dcb0f29a048e3656912c6533e32ee7aed"
     "29b721769ce64e43d57133b074d839d531ed1f28510afb45ace10a1f4b794d6f"},
    {"A.1 #3", "0000000000000000000000000000000000000000000000000000000000000001",
     "000000000000000000000000", 1,
     "3aeb5224ecf849929b9d828db1ced4dd832025e8018b8160b82284f3c949aa5a"
     "8eca00bbb4a73bdad192b5c42f73f2fd4e273644c8b36125a64addeb006c13a0"},
    {"A.1 #4", "00ff000000000000000000000000000000000000000000000000000000000000",
     "000000000000000000000000", 2,
     "72d54dfbf12ec44b362692df94137f328fea8da73990265ec1bbbea1ae9af0ca"
     "13b25aa26cb4a648cb9b9d1be65b2c0924a66c54d545ec1b7374f4872e99f096"},
    {"A.1 #5", "0000000000000000000000000000000000000000000000000000000000000000",
     "000000000000000000000002", 0,
     "c2c64d378cd536374ae204b9ef933fcd1a8b2288b3dfa49672ab765b54ee27c7"
     "8a970e0e955c14f3a88e741b97c286f75f8fc299e8148362fa198a39531bed6d"},
};

TEST(ChaCha20Block, PublishedVectors) {
    for (const block_vector& v : block_vectors) {
        const bytes key = from_hex(v.key);
        const bytes nonce = from_hex(v.nonce);
        uint8_t block[chacha20_block_bytes];
        // EXPECT rather than ASSERT lets the loop go on, so one wrong vector does not hide the
        // results of the others.
        EXPECT_EQ(chacha20_block(key.data(), v.counter, nonce.data(), block), 0) << v.name;
        EXPECT_EQ(to_hex(block, sizeof block), v.block) << v.name;
    }
}

// Published RFC 8439 encryption vectors (sections 2.4.2 and A.2).
struct encryption_vector {
    const char* name;
    const char* key;
    const char* nonce;
    // Block number for the first 64 bytes; later blocks count up from it. The 127 bytes of A.2 #3
    // start at 42 and so use blocks 42 and 43.
    uint32_t counter;
    // Message as hex, two digits a byte. Its decoded size is the length passed to the cipher, so
    // the ciphertext needs the same number of digits.
    const char* plaintext;
    const char* ciphertext;
};

// The lengths cover both ways a message can end: 64 bytes fill one block exactly, while 114 and
// 127 bytes each end in a partial second block.
const encryption_vector encryption_vectors[] = {
    {"section 2.4.2", "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
     "000000000000004a00000000", 1,
     "4c616469657320616e642047656e746c656d656e206f662074686520636c6173"
     "73206f66202739393a204966204920636f756c64206f6666657220796f75206f"
     "6e6c79206f6e652074697020666f7220746865206675747572652c2073756e73"
     "637265656e20776f756c642062652069742e",
     "6e2e359a2568f98041ba0728dd0d6981e97e7aec1d4360c20a27afccfd9fae0b"
     "f91b65c5524733ab8f593dabcd62b3571639d624e65152ab8f530c359f0861d8"
     "07ca0dbf500d6a6156a38e088a22b65e52bc514d16ccf806818ce91ab7793736"
     "5af90bbf74a35be6b40b8eedf2785e42874d"},
    {"A.2 #1", "0000000000000000000000000000000000000000000000000000000000000000",
     "000000000000000000000000", 0,
     "0000000000000000000000000000000000000000000000000000000000000000"
     "0000000000000000000000000000000000000000000000000000000000000000",
     "76b8e0ada0f13d90405d6ae55386bd28bdd219b8a08ded1aa836efcc8b770dc7"
     "da41597c5157488d7724e03fb8d84a376a43b8f41518a11cc387b669b2ee6586"},
    {"A.2 #3", "1c9240a5eb55d38af333888604f6b5f0473917c1402b80099dca5cbc207075c0",
     "000000000000000000000002", 42,
     "2754776173206272696c6c69672c20616e642074686520736c6974687920746f"
     "7665730a446964206779726520616e642067696d626c6520696e207468652077"
     "6162653a0a416c6c206d696d737920776572652074686520626f726f676f7665"
     "732c0a416e6420746865206d6f6d65207261746873206f757467726162652e",
     "62e6347f95ed87a45ffae7426f27a1df5fb69110044c0d73118effa95b01e5cf"
     "166d3df2d721caf9b21e5fb14c616871fd84c54f9d65b283196c7fe4f60553eb"
     "f39c6402c42234e32a356b3e764312a61a5532055716ead6962568f87d3f3f77"
     "04c6a8d1bcd1bf4d50d6154b6da731b187b58dfd728afa36757a797ac188d1"},
};

TEST(ChaCha20Encrypt, PublishedVectors) {
    for (const encryption_vector& v : encryption_vectors) {
        const bytes key = from_hex(v.key);
        const bytes nonce = from_hex(v.nonce);
        const bytes plain = from_hex(v.plaintext);
        bytes out(plain.size());
        EXPECT_EQ(chacha20_encrypt(key.data(), v.counter, nonce.data(), plain.data(), out.data(),
                                   out.size()),
                  0)
            << v.name;
        EXPECT_EQ(to_hex(out), v.ciphertext) << v.name;
        // Decryption is the same operation.
        bytes back(out.size());
        EXPECT_EQ(chacha20_encrypt(key.data(), v.counter, nonce.data(), out.data(), back.data(),
                                   back.size()),
                  0)
            << v.name;
        // The round trip alone proves little, since any keystream that repeats cancels itself
        // under XOR. The comparison with the published ciphertext above is what pins the keystream
        // down.
        EXPECT_EQ(back, plain) << v.name;
    }
}

TEST(ChaCha20QuarterRound, OnFourWords) {
    // The initializer sets the first four words and the language zeroes the other twelve, so the
    // array has the full size of a state.
    uint32_t state[chacha20_state_words] = {0x11111111, 0x01020304, 0x9b8d6f43, 0x01234567};
    chacha20_quarter_round(state, 0, 1, 2, 3);
    EXPECT_EQ(state[0], 0xea2a92f4u);
    EXPECT_EQ(state[1], 0xcb1cf8ceu);
    EXPECT_EQ(state[2], 0x4581472eu);
    EXPECT_EQ(state[3], 0x5881c4bbu);
}

TEST(ChaCha20QuarterRound, OnTheStateAtIndices2_7_8_13) {
    uint32_t state[chacha20_state_words] = {0x879531e0, 0xc5ecf37d, 0x516461b1, 0xc9a62f8a,
                                            0x44c20ef3, 0x3390af7f, 0xd9fc690b, 0x2a5f714c,
                                            0x53372767, 0xb00a5631, 0x974c541a, 0x359e9963,
                                            0x5c971061, 0x3d631689, 0x2098d9d6, 0x91dbd320};
    // Equal to the input except at words 2, 7, 8 and 13, the four indices passed to the quarter
    // round.
    const uint32_t expected[chacha20_state_words] = {
        0x879531e0, 0xc5ecf37d, 0xbdb886dc, 0xc9a62f8a, 0x44c20ef3, 0x3390af7f,
        0xd9fc690b, 0xcfacafd2, 0xe46bea80, 0xb00a5631, 0x974c541a, 0x359e9963,
        0x5c971061, 0xccc07c79, 0x2098d9d6, 0x91dbd320};
    chacha20_quarter_round(state, 2, 7, 8, 13);
    // Comparing all the words, not just the four that change, also catches a write to a wrong
    // index.
    for (std::size_t i = 0; i < chacha20_state_words; ++i) {
        EXPECT_EQ(state[i], expected[i]) << "word " << i;
    }
}

// The state of section 2.3.2 before the rounds: constants, key, counter, nonce.
TEST(ChaCha20InitState, LayoutOfSection2_3_2) {
    const bytes key = from_hex(block_vectors[0].key);
    const bytes nonce = from_hex(block_vectors[0].nonce);
    uint32_t state[chacha20_state_words];
    chacha20_init_state(state, key.data(), 1, nonce.data());
    // Key and nonce bytes are read as little-endian words: key bytes 00 01 02 03 become
    // 0x03020100, and nonce bytes 00 00 00 09 become 0x09000000. The counter is already a number
    // and appears unchanged as word 12.
    const uint32_t expected[chacha20_state_words] = {
        0x61707865, 0x3320646e, 0x79622d32, 0x6b206574, 0x03020100, 0x07060504,
        0x0b0a0908, 0x0f0e0d0c, 0x13121110, 0x17161514, 0x1b1a1918, 0x1f1e1d1c,
        0x00000001, 0x09000000, 0x4a000000, 0x00000000};
    for (std::size_t i = 0; i < chacha20_state_words; ++i) {
        EXPECT_EQ(state[i], expected[i]) << "word " << i;
    }
    uint8_t serialized[chacha20_block_bytes];
    // Serializing undoes the little-endian load: the first word, 0x61707865, comes out as the
    // bytes 65 78 70 61. The check below reads the first 16 bytes, which are the four constant
    // words.
    chacha20_serialize_state(state, serialized);
    EXPECT_EQ(to_hex(serialized, 16), "657870616e642033322d62797465206b");  // "expand 32-byte k"
}

// ---- Stream forms against keystream built block by block ----------------

const uint8_t test_key[chacha20_key_bytes] = {
    0x80, 0x81, 0x82, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8a, 0x8b, 0x8c, 0x8d, 0x8e, 0x8f,
    0x90, 0x91, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99, 0x9a, 0x9b, 0x9c, 0x9d, 0x9e, 0x9f};
// The same eight bytes as the end of test_nonce12, so for one block number the two forms differ
// only in the first four nonce bytes given to the block function.
const uint8_t test_nonce8[chacha20_extended_nonce_bytes] = {0x07, 0x00, 0x00, 0x00,
                                                            0x40, 0x41, 0x42, 0x43};
const uint8_t test_nonce12[chacha20_nonce_bytes] = {0x00, 0x00, 0x00, 0x09, 0x07, 0x00,
                                                    0x00, 0x00, 0x40, 0x41, 0x42, 0x43};

// Selects which of the two stream functions a shared helper calls and which counter space its
// expectations follow.
enum class form { standard, extended };

const char* form_name(form f) {
    return f == form::standard ? "standard" : "extended";
}

// The keystream for blocks first, first + 1, ... straight from the block
// function: the standard form runs in a 32-bit counter space; the extended
// form puts the high half of a 64-bit block number in front of its 8-byte
// nonce.
bytes expected_keystream(form f, uint64_t first, std::size_t blocks) {
    bytes stream;
    for (std::size_t i = 0; i < blocks; ++i) {
        uint8_t block[chacha20_block_bytes];
        if (f == form::standard) {
            // The cast drops no set bits as long as first + i stays at or below 0xFFFFFFFF.
            // check_call keeps to that by asking only for the blocks that cover the bytes expected
            // to be written.
            chacha20_block(test_key, static_cast<uint32_t>(first + i), test_nonce12, block);
        } else {
            const uint64_t number = first + i;
            uint8_t nonce[chacha20_nonce_bytes];
            // Stores the high half least significant byte first. Block number 0x100000000 gives
            // nonce bytes 01 00 00 00 and, through the cast below, a 32-bit counter of 0; this is
            // the carry the extended form has to reproduce.
            for (int b = 0; b < 4; ++b) {
                nonce[b] = static_cast<uint8_t>(number >> (32 + 8 * b));
            }
            std::copy(test_nonce8, test_nonce8 + 8, nonce + 4);
            chacha20_block(test_key, static_cast<uint32_t>(number), nonce, block);
        }
        // Appends whole blocks, so the result may run past the last byte a caller needs when the
        // message ends in a partial block.
        stream.insert(stream.end(), block, block + sizeof block);
    }
    return stream;
}

// Gives both forms one signature with a 64-bit start. For the extended form, 0x7FFFFFFFD splits
// into counter_low 0xFFFFFFFD and counter_high 7; the standard form takes the low half alone.
// Passing the same pointer as in and out encrypts in place.
int encrypt(form f, uint64_t first, const uint8_t* in, uint8_t* out, std::size_t length) {
    if (f == form::standard) {
        return chacha20_encrypt(test_key, static_cast<uint32_t>(first), test_nonce12, in, out,
                                length);
    }
    return chacha20_encrypt_extended(test_key, static_cast<uint32_t>(first),
                                     static_cast<uint32_t>(first >> 32), test_nonce8, in, out,
                                     length);
}

bytes ramp(std::size_t length) {
    bytes b(length);
    for (std::size_t i = 0; i < length; ++i) {
        // Since 7 is odd, the values run through all 256 bytes before repeating, and bytes 64
        // apart differ by 192 modulo 256. Input taken from a neighbouring byte or block therefore
        // changes the result.
        b[i] = static_cast<uint8_t>(i * 7 + 3);
    }
    return b;
}

constexpr uint8_t untouched = 0xA5;

// Checks one call: status, the first `written` bytes equal input XOR
// keystream, every byte after them (and a guard area past the end) untouched.
void check_call(const char* name, form f, uint64_t first, std::size_t length, int status,
                std::size_t written) {
    SCOPED_TRACE(std::string(name) + " (" + form_name(f) + ")");
    const bytes in = ramp(length);
    constexpr std::size_t guard = 16;
    // The guard follows directly after the message, so writing a whole block where a partial one
    // is due lands in bytes that are checked. It also keeps the buffer non-empty for length 0.
    bytes out(length + guard, untouched);
    EXPECT_EQ(encrypt(f, first, in.data(), out.data(), length), status);
    // Rounds up to whole blocks: 10 written bytes need one block, 128 need two and 0 need none.
    const bytes stream = expected_keystream(f, first, (written + 63) / 64);
    for (std::size_t i = 0; i < written; ++i) {
        // A failed ASSERT returns from this function only, and the calling test carries on. A loop
        // that should stop at the first mismatch has to ask HasFatalFailure itself.
        ASSERT_EQ(out[i], in[i] ^ stream[i]) << "byte " << i << " of " << written;
    }
    // Runs to out.size(), not length, so it covers both the part of the message left out on
    // exhaustion and the guard.
    for (std::size_t i = written; i < out.size(); ++i) {
        ASSERT_EQ(out[i], untouched) << "byte " << i << " was written";
    }
}

struct counter_case {
    const char* name;
    form f;
    uint64_t first;  // the extended form's counter_high * 2^32 + counter_low
    std::size_t length;
    // -1 means the call used the last block of the counter space, which happens even when the
    // whole message was processed.
    int status;
    // Bytes of output expected even when status is -1. It equals length unless the message needs
    // more blocks than are left.
    std::size_t written;
};

// For example, 129 bytes from standard block 0xFFFFFFFE need three blocks where two are left:
// status -1 and 128 bytes written. With 64 bytes from the same start the final block stays unused,
// so the status is 0. The extended form goes on past 0xFFFFFFFF by carrying and reaches its end
// only at UINT64_MAX.
const counter_case counter_cases[] = {
    {"length 0 touches nothing", form::standard, 0, 0, 0, 0},
    {"length 0 at the final block", form::standard, 0xFFFFFFFF, 0, 0, 0},
    {"length 0 touches nothing", form::extended, 0, 0, 0, 0},
    {"length 0 at the final block", form::extended, UINT64_MAX, 0, 0, 0},
    {"block before the final one", form::standard, 0xFFFFFFFE, 64, 0, 64},
    {"final block, whole", form::standard, 0xFFFFFFFF, 64, -1, 64},
    {"final block, partial", form::standard, 0xFFFFFFFF, 10, -1, 10},
    {"past the final block", form::standard, 0xFFFFFFFF, 100, -1, 64},
    {"two blocks, then past the end", form::standard, 0xFFFFFFFE, 129, -1, 128},
    {"carry from counter_low into counter_high", form::extended, 0xFFFFFFFF, 128, 0, 128},
    {"carry with counter_high 7", form::extended, 0x7FFFFFFFDULL, 300, 0, 300},
    {"final block, whole", form::extended, UINT64_MAX, 64, -1, 64},
    {"final block, partial", form::extended, UINT64_MAX, 1, -1, 1},
    {"block before the final one", form::extended, UINT64_MAX - 1, 64, 0, 64},
    {"past the final block", form::extended, UINT64_MAX - 1, 129, -1, 128},
    {"65 bytes use two blocks", form::standard, 5, 65, 0, 65},
    {"65 bytes use two blocks", form::extended, 5, 65, 0, 65},
    {"partial block", form::extended, 0x100000000ULL, 17, 0, 17},
};

TEST(ChaCha20Counter, Rules) {
    for (const counter_case& c : counter_cases) {
        check_call(c.name, c.f, c.first, c.length, c.status, c.written);
    }
}

TEST(ChaCha20Extended, EqualsStandardWhenCounterHighIsZero) {
    // The four leading zero bytes stand for counter_high 0, which makes this the standard nonce
    // that matches test_nonce8.
    uint8_t nonce12[chacha20_nonce_bytes] = {};
    std::copy(test_nonce8, test_nonce8 + 8, nonce12 + 4);
    for (const std::size_t length : {1U, 63U, 64U, 65U, 200U, 1024U}) {
        // The highest start, 0xFFFFFF00, leaves 256 blocks, and the longest message uses 16.
        // Neither form reaches the 32-bit boundary, where one would exhaust and the other carry,
        // so both must return 0.
        for (const uint32_t counter : {0U, 42U, 0xFFFFFF00U}) {
            const bytes in = ramp(length);
            bytes standard(length);
            bytes extended(length);
            ASSERT_EQ(
                chacha20_encrypt(test_key, counter, nonce12, in.data(), standard.data(), length),
                0);
            ASSERT_EQ(chacha20_encrypt_extended(test_key, counter, 0, test_nonce8, in.data(),
                                                extended.data(), length),
                      0);
            EXPECT_EQ(to_hex(extended), to_hex(standard))
                << "counter " << counter << ", length " << length;
        }
    }
}

TEST(ChaCha20Stream, InPlaceAndTwiceGiveBackTheInput) {
    for (const form f : {form::standard, form::extended}) {
        // From 0xFFFFFFFD the 150 bytes take exactly the three blocks up to 0xFFFFFFFF. The
        // standard form reports exhaustion there but still outputs every byte, so the comparisons
        // hold for both forms.
        for (const uint64_t first : {uint64_t{0}, uint64_t{0xFFFFFFFD}}) {
            SCOPED_TRACE(std::string(form_name(f)) + " from " + std::to_string(first));
            const bytes in = ramp(150);
            bytes apart(in.size());
            encrypt(f, first, in.data(), apart.data(), in.size());
            bytes buffer = in;
            encrypt(f, first, buffer.data(), buffer.data(), buffer.size());
            EXPECT_EQ(buffer, apart) << "in place differs from separate buffers";
            // Starts at the same block again, so the same keystream is XORed in a second time and
            // cancels the first.
            encrypt(f, first, buffer.data(), buffer.data(), buffer.size());
            EXPECT_EQ(buffer, in) << "encrypting twice did not give back the input";
        }
    }
}

// Every start within a few blocks of the 32-bit boundary (with several high
// halves) and of the end of each counter space, at lengths around whole
// blocks: the carry, the exhaustion check and the split between whole and
// partial blocks, out of place and in place.
TEST(ChaCha20Stream, EveryStartNearTheBoundaries) {
    struct boundary {
        form f;
        uint64_t last;  // the block after which the counter wraps
    };
    // The standard form ends at 0xFFFFFFFF, where the extended form only carries. The fourth entry
    // carries into the largest high half without ending the space; the last entry does end it.
    const boundary boundaries[] = {
        {form::standard, 0xFFFFFFFF},     {form::extended, 0xFFFFFFFF},
        {form::extended, 0x1FFFFFFFFULL}, {form::extended, 0xFFFFFFFEFFFFFFFFULL},
        {form::extended, UINT64_MAX},
    };
    for (const boundary& b : boundaries) {
        // Tells the real ends of a counter space from the boundaries where the extended form
        // carries and goes on.
        const bool wraps = b.f == form::standard || b.last == UINT64_MAX;
        for (uint64_t before = 0; before < 4; ++before) {
            const uint64_t first = b.last - before;
            for (const std::size_t length : {1U, 63U, 64U, 65U, 128U, 129U, 255U, 256U, 300U}) {
                const uint64_t blocks = (length + 63) / 64;
                // Starting `before` blocks ahead of the last one leaves before + 1 blocks, and
                // using them all already counts as exhaustion. With before = 1, lengths 128 and
                // 129 both exhaust and both write 128 bytes, while 64 does not.
                const bool exhausts = wraps && blocks > before;
                const std::size_t written =
                    exhausts ? std::min<std::size_t>(length, (before + 1) * 64) : length;
                const std::string name = std::string(form_name(b.f)) + " from " +
                                         std::to_string(first) + ", length " +
                                         std::to_string(length);
                check_call(name.c_str(), b.f, first, length, exhausts ? -1 : 0, written);
                const bytes in = ramp(length);
                bytes apart(length);
                bytes in_place = in;
                encrypt(b.f, first, in.data(), apart.data(), length);
                encrypt(b.f, first, in_place.data(), in_place.data(), length);
                // Past `written`, apart still holds the zeros it was created with and in_place
                // still holds input. Copying the input tail into apart makes the two comparable
                // over their full length.
                if (exhausts) {  // past the final block both keep what they held
                    std::copy(in.begin() + static_cast<std::ptrdiff_t>(written), in.end(),
                              apart.begin() + static_cast<std::ptrdiff_t>(written));
                }
                ASSERT_EQ(to_hex(in_place), to_hex(apart)) << name << ": in place differs";
            }
        }
    }
}

// Many random lengths and start counters, with start counters drawn often
// near the ends of the 32-bit and 64-bit counter spaces.
TEST(ChaCha20Stream, MatchesBlockKeystreamAtRandom) {
    // A fixed seed, so that a failure can be replayed.
    std::mt19937_64 random(20261222);  // NOLINT(cert-msc32-c,cert-msc51-cpp)
    // Captures the generator by reference, so each draw advances the one sequence that also
    // supplies the lengths. Adding, removing or reordering draws changes all later trials for the
    // same seed.
    auto draw_first = [&](form f) -> uint64_t {
        // Less than 20, while the longest message below takes 24 blocks, so a start near a
        // boundary can reach it from any of these distances.
        const uint64_t near = random() % 20;
        switch (random() % 4) {
            case 0: return 0xFFFFFFFF - near;  // 32-bit boundary
            // The standard form has no 64-bit end, so it gets the 32-bit one again.
            case 1: return f == form::extended ? UINT64_MAX - near : 0xFFFFFFFF - near;
            case 2: return f == form::extended ? random() : random() & 0xFFFFFFFF;
            default: return near;
        }
    };
    for (int trial = 0; trial < 400; ++trial) {
        const form f = trial % 2 == 0 ? form::standard : form::extended;
        const uint64_t first = draw_first(f);
        const std::size_t length = random() % 1500;
        const uint64_t last = f == form::standard ? 0xFFFFFFFF : UINT64_MAX;
        const uint64_t blocks = (length + 63) / 64;
        // Only the extended form starting at block 0 gives 0 here, by unsigned wraparound; the
        // standard form's largest value is 2^32.
        const uint64_t room = last - first + 1;  // blocks left, 0 meaning 2^64
        // Without the test for 0, a start at block 0 of the extended form would count as exhausted
        // for any length. From standard block 0xFFFFFFFE, 200 bytes need four blocks with two
        // left, so the call exhausts and writes 128 bytes.
        const bool exhausts = blocks > 0 && room != 0 && blocks >= room;
        // The product is formed only on exhaustion, when room is at most the message's block
        // count, so it cannot overflow.
        const std::size_t written = exhausts ? std::min<std::size_t>(length, room * 64) : length;
        const std::string name = "trial " + std::to_string(trial) + ", first " +
                                 std::to_string(first) + ", length " + std::to_string(length);
        check_call(name.c_str(), f, first, length, exhausts ? -1 : 0, written);
        // Stops after the first trial with a wrong byte. A wrong status alone is not fatal and
        // lets the trials go on.
        if (HasFatalFailure()) {
            return;
        }
    }
}

}  // namespace
