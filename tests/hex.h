// SPDX-License-Identifier: MIT
// Hexadecimal text to bytes and back, for tables of published test values.
#ifndef TESTS_HEX_H
#define TESTS_HEX_H

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

// Decodes two hex digits per byte and encodes bytes as lowercase digits, so uppercase input comes
// back in lowercase.
inline std::vector<uint8_t> from_hex(const std::string& hex) {
    // Without this check, the last substr below would yield a single digit and still become a
    // byte.
    if (hex.size() % 2 != 0) {
        throw std::invalid_argument("odd-length hex: " + hex);
    }
    std::vector<uint8_t> bytes;
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        bytes.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    }
    return bytes;
}

inline std::string to_hex(const uint8_t* bytes, std::size_t length) {
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (std::size_t i = 0; i < length; ++i) {
        // High half first: 0x4c gives '4', then 'c'.
        hex += digits[bytes[i] >> 4];
        hex += digits[bytes[i] & 0x0F];
    }
    return hex;
}

// An empty vector gives "", its data pointer never read.
inline std::string to_hex(const std::vector<uint8_t>& bytes) {
    return to_hex(bytes.data(), bytes.size());
}

#endif
