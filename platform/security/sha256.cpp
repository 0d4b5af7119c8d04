/*
 * Computes SHA-256 incrementally: update gathers input into 64-byte blocks and keeps any partial
 * block in _pending. compress runs each whole block through either portable rounds or x86-64 SHA
 * instructions, and the choice is made once per context at construction. finish pads through
 * update, so the last blocks take the same path, then writes the eight state words out big-endian.
 * finish changes the state, so each context yields one digest.
 */
#include "platform/security/sha256.h"

#include <cstring>

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#endif

namespace platform::security {

namespace {

// SHA-256's standard initial hash values, copied into each new context.
constexpr std::array<uint32_t, 8> kInitialState = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                                   0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

// Aligned to 16 bytes because compressAccelerated reads four constants at a time with the aligned
// load _mm_load_si128.
alignas(16) constexpr uint32_t kRoundConstants[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

// Callers pass only counts from 2 to 25, so neither shift reaches 32.
constexpr uint32_t rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

// Big-endian, as SHA-256 orders its words: bytes 01 02 03 04 give 0x01020304.
uint32_t bigEndian32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

// Processes count consecutive 64-byte blocks, and each one adds its result into state, so the
// blocks chain as one stream; a count of zero changes nothing.
void compressPortable(uint32_t* state, const uint8_t* blocks, size_t count) {
  for (; count > 0; --count, blocks += 64) {
    uint32_t w[64];
    for (int i = 0; i < 16; ++i) w[i] = bigEndian32(blocks + 4 * i);
    for (int i = 16; i < 64; ++i) {
      const uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
      const uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
      w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
    for (int i = 0; i < 64; ++i) {
      const uint32_t t1 =
          h + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + kRoundConstants[i] + w[i];
      const uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
      // Shifting from h down to b lets each register take its neighbour's old value before that
      // value is overwritten.
      h = g;
      g = f;
      f = e;
      e = d + t1;
      d = c;
      c = b;
      b = a;
      a = t1 + t2;
    }
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
    state[5] += f;
    state[6] += g;
    state[7] += h;
  }
}

#if defined(__x86_64__)

// Leaf 1 reports SSSE3 and SSE4.1, and leaf 7 reports the SHA extensions; a processor without leaf
// 7 fails the second query and yields false.
bool hasShaInstructions() {
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
  const bool ssse3 = c & bit_SSSE3;
  const bool sse41 = c & bit_SSE4_1;
  if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
  return ssse3 && sse41 && (b & bit_SHA);
}

// The SHA extensions keep the state as ABEF and CDGH and do two rounds a
// step; the message schedule moves through four registers of four words.
__attribute__((target("sha,sse4.1,ssse3"))) void compressAccelerated(uint32_t* state, const uint8_t* blocks,
                                                                     size_t count) {
  const __m128i byteSwap = _mm_set_epi64x(0x0c0d0e0f08090a0bLL, 0x0405060700010203LL);
  // Reorders the state words A..H into the ABEF and CDGH registers the SHA instructions use; the
  // shuffles after the loop undo this.
  __m128i tmp = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(state)), 0xB1);
  __m128i state1 = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(state + 4)), 0x1B);
  __m128i state0 = _mm_alignr_epi8(tmp, state1, 8);
  state1 = _mm_blend_epi16(state1, tmp, 0xF0);

  for (; count > 0; --count, blocks += 64) {
    const __m128i savedABEF = state0;
    const __m128i savedCDGH = state1;
    __m128i w[4];
#pragma GCC unroll 16
    // Each step runs four rounds as two rnds2 calls using four round constants; steps 0 to 3 load
    // message words, and later steps use the words that msg1 and msg2 build in the four rotating
    // registers.
    for (int i = 0; i < 16; ++i) {
      if (i < 4) {
        w[i] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(blocks + 16 * i)), byteSwap);
      }
      __m128i message =
          _mm_add_epi32(w[i % 4], _mm_load_si128(reinterpret_cast<const __m128i*>(kRoundConstants + 4 * i)));
      state1 = _mm_sha256rnds2_epu32(state1, state0, message);
      if (i >= 3 && i <= 14) {
        __m128i& next = w[(i + 1) % 4];
        next = _mm_add_epi32(next, _mm_alignr_epi8(w[i % 4], w[(i + 3) % 4], 4));
        next = _mm_sha256msg2_epu32(next, w[i % 4]);
      }
      message = _mm_shuffle_epi32(message, 0x0E);
      state0 = _mm_sha256rnds2_epu32(state0, state1, message);
      if (i >= 1 && i <= 12) w[(i + 3) % 4] = _mm_sha256msg1_epu32(w[(i + 3) % 4], w[i % 4]);
    }
    state0 = _mm_add_epi32(state0, savedABEF);
    state1 = _mm_add_epi32(state1, savedCDGH);
  }

  tmp = _mm_shuffle_epi32(state0, 0x1B);
  state1 = _mm_shuffle_epi32(state1, 0xB1);
  state0 = _mm_blend_epi16(tmp, state1, 0xF0);
  state1 = _mm_alignr_epi8(state1, tmp, 8);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state), state0);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state + 4), state1);
}

#else

bool hasShaInstructions() { return false; }
void compressAccelerated(uint32_t* state, const uint8_t* blocks, size_t count) {
  compressPortable(state, blocks, count);
}

#endif

}  // namespace

// The static is initialised once, thread-safely, on the first call and then reused.
bool Sha256Context::accelerated() {
  static const bool has = hasShaInstructions();
  return has;
}

// Engine::portable, or a processor lacking the instructions, keeps this context on
// compressPortable.
Sha256Context::Sha256Context(Engine engine)
    : _state(kInitialState), _accelerated(engine == Engine::fastest && accelerated()) {}

void Sha256Context::compress(const uint8_t* blocks, size_t count) {
  if (_accelerated) {
    compressAccelerated(_state.data(), blocks, count);
  } else {
    compressPortable(_state.data(), blocks, count);
  }
}

// With 10 bytes pending and 100 arriving, 54 of them complete the pending block, which is then
// compressed; the other 46 form no whole block and become the new pending bytes. Whole blocks are
// compressed straight from the caller's span.
void Sha256Context::update(std::span<const uint8_t> bytes) {
  _totalBytes += bytes.size();
  if (_pendingBytes > 0) {
    const size_t take = std::min(bytes.size(), _pending.size() - _pendingBytes);
    std::memcpy(_pending.data() + _pendingBytes, bytes.data(), take);
    _pendingBytes += take;
    bytes = bytes.subspan(take);
    if (_pendingBytes < _pending.size()) return;
    compress(_pending.data(), 1);
    _pendingBytes = 0;
  }
  const size_t whole = bytes.size() / 64;
  if (whole > 0) compress(bytes.data(), whole);
  bytes = bytes.subspan(whole * 64);
  std::memcpy(_pending.data(), bytes.data(), bytes.size());
  _pendingBytes = bytes.size();
}

// bits is read before update adds the tail to _totalBytes. Padding reaches 56 mod 64 before the 8
// length bytes: 20 pending gives padding 36 and a 44-byte tail that fills one block, while 60
// pending gives padding 60 and a 68-byte tail that fills two.
std::array<uint8_t, 32> Sha256Context::finish() {
  const uint64_t bits = _totalBytes * 8;
  // Only the first byte is 0x80; 72 bytes fit the longest tail, which is 64 bytes of padding plus
  // 8 when 56 are pending.
  uint8_t tail[72] = {0x80};
  const size_t padding = (_pendingBytes < 56 ? 56 : 120) - _pendingBytes;
  for (int i = 0; i < 8; ++i) tail[padding + static_cast<size_t>(i)] = static_cast<uint8_t>(bits >> (56 - 8 * i));
  update(std::span(tail, padding + 8));
  std::array<uint8_t, 32> digest{};
  for (size_t i = 0; i < 8; ++i) {
    for (size_t j = 0; j < 4; ++j) digest[4 * i + j] = static_cast<uint8_t>(_state[i] >> (24 - 8 * j));
  }
  return digest;
}

std::array<uint8_t, 32> sha256(std::span<const uint8_t> bytes) {
  Sha256Context context;
  context.update(bytes);
  return context.finish();
}

}  // namespace platform::security
