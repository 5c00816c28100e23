// The random part of a per-run directory name: 8 bytes as 11 base64url
// characters.
#pragma once

#include <stddef.h>
#include <stdint.h>

inline constexpr size_t kRandomBytes = 8;
inline constexpr size_t kRandomTokenSize = 12;  // 11 characters and a NUL

// Where the 8 bytes come from; tests point it elsewhere.
extern const char* random_device_path;

// 8 bytes from random_device_path in one read, else all 8 from the fallback.
void make_random_token(char token[kRandomTokenSize]);

// Both exposed for tests: the xorshift32 fallback and the encoding.
void fill_fallback_bytes(uint32_t seed, unsigned char bytes[kRandomBytes]);
void encode_random_token(const unsigned char bytes[kRandomBytes], char token[kRandomTokenSize]);
