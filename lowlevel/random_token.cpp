#include "lowlevel/random_token.h"

#include <fcntl.h>
#include <unistd.h>
#if defined(__x86_64__)
#include <x86intrin.h>
#endif

const char* random_device_path = "/dev/urandom";

static const char kBase64Url[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

static bool read_device_bytes(unsigned char bytes[kRandomBytes]) {
  int fd = open(random_device_path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  ssize_t got = read(fd, bytes, kRandomBytes);
  close(fd);
  return got == static_cast<ssize_t>(kRandomBytes);
}

// A counter that moves on between any two runs; user space may read it
// on every processor the launcher is built for.
static uint64_t read_cycle_counter() {
#if defined(__x86_64__)
  return __rdtsc();
#elif defined(__aarch64__)
  uint64_t counter;
  asm volatile("mrs %0, cntvct_el0" : "=r"(counter));
  return counter;
#else
#error "no cycle counter known for this processor"
#endif
}

static uint32_t fallback_seed() {
  int stack_marker = 0;
  uint64_t counter = read_cycle_counter();
  uint64_t address = reinterpret_cast<uintptr_t>(&stack_marker);
  uint32_t seed = static_cast<uint32_t>(counter) ^ static_cast<uint32_t>(counter >> 32) ^
                  static_cast<uint32_t>(address) ^ static_cast<uint32_t>(address >> 32);
  return seed == 0 ? 1 : seed;
}

void fill_fallback_bytes(uint32_t seed, unsigned char bytes[kRandomBytes]) {
  uint32_t state = seed;
  for (size_t i = 0; i < kRandomBytes; ++i) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    bytes[i] = static_cast<unsigned char>(state);
  }
}

// 64 bits and two zero bits, most significant first, 6 bits a character.
void encode_random_token(const unsigned char bytes[kRandomBytes], char token[kRandomTokenSize]) {
  uint64_t bits = 0;
  for (size_t i = 0; i < kRandomBytes; ++i) bits = (bits << 8) | bytes[i];
  for (int i = 0; i < 11; ++i) {
    int shift = 58 - 6 * i;
    uint64_t sextet = shift >= 0 ? bits >> shift : bits << -shift;
    token[i] = kBase64Url[sextet & 63u];
  }
  token[11] = '\0';
}

void make_random_token(char token[kRandomTokenSize]) {
  unsigned char bytes[kRandomBytes];
  // Bytes of a short read are discarded: all 8 come from one source.
  if (!read_device_bytes(bytes)) fill_fallback_bytes(fallback_seed(), bytes);
  encode_random_token(bytes, token);
}
