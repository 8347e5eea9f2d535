/*
 * Multiplies a packed matrix of 4, 5, 6 or 8-bit codes by quantised activation rows, one block of
 * 16 matrix rows at a time. The public functions first check the matrix shape, list lengths and
 * output size, then turn them into raw-pointer views for the kernels. Results are laid out token
 * after token, 16 floats each. The kernel level picks a plain, AVX2 or AVX-512 routine, and the
 * AVX-512 path groups tokens into batches of 8, 3 and 1. For larger batches it first unpacks the
 * codes into a buffer that each thread keeps and reuses.
 */
#include "pelko/engine/mat.hpp"

#include <cstring>
#include <vector>

#include "checked.hpp"
#include "mat_isa.hpp"
#include "pelko/engine/fault.hpp"

namespace pelko::engine {
namespace {

// The tile size of a width: 64 bytes of codes, or 32 nibble bytes and 8 per bit plane.
std::uint64_t tile_bytes_of(std::uint64_t code_bits) {
  // Widths 4, 5 and 6 give 32, 40 and 48 bytes.
  return code_bits == 8 ? 64 : 32 + 8 * (code_bits - 4);
}

// Row block b of the matrix, after checking that the kernels can trust every read of it.
isa::RowBlock checked_block(const PackedMatrix& matrix, std::uint64_t b) {
  const std::uint64_t len = matrix.subblock_len;
  if (len == 0) engine_fail("packed matrix has sub-blocks of length 0");
  if (len != 16 && len != 32) engine_fail("packed matrix has sub-blocks of neither 16 nor 32");
  const std::uint64_t bits = matrix.code_bits;
  if (bits != 4 && bits != 5 && bits != 6 && bits != 8) {
    engine_fail("packed matrix has an unsupported code width");
  }
  const std::uint64_t tile = matrix.tile_bytes;
  if (tile != tile_bytes_of(bits)) engine_fail("packed matrix tiles do not match their code width");
  const std::uint64_t cols = matrix.cols;
  // Activation scales and sums come one per 32 columns, so a partial group would have none. A
  // matrix narrower than one sub-block passes, because it has no sub-blocks to compute.
  if (cols >= len && cols % 32 != 0) engine_fail("packed matrix columns are not a multiple of 32");
  // Rounds up without forming rows + 15, which could wrap; 17 rows make 2 blocks, the second only
  // partly filled.
  const std::uint64_t blocks = matrix.rows / 16 + (matrix.rows % 16 != 0 ? 1 : 0);
  if (b >= blocks) engine_fail("row block outside the packed matrix");

  // A tile covers 4 columns of all 16 rows, and each sub-block has one scale and one offset per
  // row. With 64 columns, width 4 and sub-blocks of 32, a block takes 16 × 32 = 512 code bytes and
  // 2 × 16 = 32 scales.
  const std::uint64_t block_codes = checked_mul(cols / 4, tile, "packed matrix too large");
  const std::uint64_t block_scales = checked_mul(cols / len, 16, "packed matrix too large");
  // Blocks lie back to back, so the lists must reach the end of block b, not just hold one block.
  // The offsets are compared with the whole scales list, which covers the same range.
  if (checked_mul(b + 1, block_codes, "packed matrix too large") > matrix.codes.size() ||
      checked_mul(b + 1, block_scales, "packed matrix too large") > matrix.scales.size() ||
      matrix.offsets.size() < matrix.scales.size()) {
    engine_fail("packed matrix lists are shorter than its shape");
  }
  return isa::RowBlock{
      .codes = matrix.codes.data() + b * block_codes,
      .scales = matrix.scales.data() + b * block_scales,
      .offsets = matrix.offsets.data() + b * block_scales,
      .cols = static_cast<std::size_t>(cols),
      .code_bits = static_cast<std::size_t>(bits),
      .subblock_len = static_cast<std::size_t>(len),
      .tile_bytes = static_cast<std::size_t>(tile),
  };
}

// Tokens first ... first + count − 1 of the record, after checking that its five lists hold them.
isa::TokenRows checked_tokens(const QuantisedActivations& record, std::uint64_t cols,
                              std::uint64_t first, std::uint64_t count) {
  // One past the last token. Records start at token 0, so the lists must hold end rows even when
  // only the last few are read.
  const std::uint64_t end = checked_add(first, count, "activation rows out of range");
  const std::uint64_t groups = cols / 32;
  const std::uint64_t group_entries = checked_mul(end, groups, "activation rows out of range");
  // Each token has cols values and one scale, sum and scaled sum per 32 columns, but two half
  // sums. For 64 columns that is 64 values, 2 entries in each group list and 4 half sums.
  if (checked_mul(end, cols, "activation rows out of range") > record.values.size() ||
      group_entries > record.scales.size() || group_entries > record.sums.size() ||
      group_entries > record.scaled_sums.size() ||
      checked_mul(group_entries, 2, "activation rows out of range") > record.half_sums.size()) {
    engine_fail("activation record holds fewer rows than the product reads");
  }
  return isa::TokenRows{
      .values = record.values.data() + first * cols,
      .scales = record.scales.data() + first * groups,
      .sums = record.sums.data() + first * groups,
      .scaled_sums = record.scaled_sums.data() + first * groups,
      .half_sums = record.half_sums.data() + 2 * first * groups,
  };
}

// Each token yields one float per row of the block, so 3 tokens need 48.
void check_output(std::span<float> out, std::uint64_t tokens) {
  if (checked_mul(tokens, 16, "output too short") > out.size()) {
    engine_fail("output too short for the row block's values");
  }
}

// An empty span means that no unpacked codes are supplied, so only a non-empty one has to hold a
// byte for each of the 16 codes in a column.
void check_unpacked(std::span<const std::uint8_t> unpacked, std::uint64_t cols) {
  if (!unpacked.empty() && unpacked.size() < 16 * cols) {
    engine_fail("unpacked row block shorter than its tiles");
  }
}

// The rows of token u within a run that starts at `tokens`.
isa::TokenRows token_at(const isa::TokenRows& tokens, std::size_t cols, std::uint64_t u) {
  const std::size_t groups = cols / 32;
  return isa::TokenRows{
      .values = tokens.values + u * cols,
      .scales = tokens.scales + u * groups,
      .sums = tokens.sums + u * groups,
      .scaled_sums = tokens.scaled_sums + u * groups,
      .half_sums = tokens.half_sums + 2 * u * groups,
  };
}

// The 64 codes of a tile, one byte each. A bit-plane byte is spread to its eight codes at once:
// multiplying copies it into every byte of a word, the mask keeps bit j in byte j, and adding 0x7F
// carries any set bit into bit 7 of its byte without crossing into the next.
void decode_tile(const std::uint8_t* tile, std::size_t code_bits, std::uint8_t* codes) {
  if (code_bits == 8) {
    std::memcpy(codes, tile, 64);
    return;
  }
  // The low nibble comes first: byte 0xA3 gives code 3, then code 10.
  for (std::size_t i = 0; i < 32; ++i) {
    codes[2 * i] = tile[i] & 15;
    codes[2 * i + 1] = tile[i] >> 4;
  }
  // Plane k starts at byte 8 × k: plane 4 at byte 32, right behind the nibbles, and plane 5 at
  // byte 40. Width 4 has no planes and skips the loop.
  for (std::size_t k = 4; k < code_bits; ++k) {
    for (std::size_t i = 0; i < 8; ++i) {
      // For plane byte 0x05 the mask leaves 0x01 in byte 0 and 0x04 in byte 2. Adding 0x7F makes
      // them 0x80 and 0x83 and every other byte 0x7F, so the shift and second mask leave 1 in
      // bytes 0 and 2 only.
      std::uint64_t spread = (tile[8 * k + i] * 0x0101010101010101ULL) & 0x8040201008040201ULL;
      spread = ((spread + 0x7F7F7F7F7F7F7F7FULL) >> 7) & 0x0101010101010101ULL;
      std::uint64_t word;
      // Copying through a word sets the bit in eight codes at once without needing codes to be
      // aligned.
      std::memcpy(&word, codes + 8 * i, 8);
      word |= spread << k;
      std::memcpy(codes + 8 * i, &word, 8);
    }
  }
}

// The plain build: the separate order at every width.
void row_block_dot_plain(const isa::RowBlock& block, const isa::TokenRows& tokens, float* out16) {
  const std::size_t len = block.subblock_len;
  // Stays zero when the matrix is narrower than one sub-block, so the output is still written, as
  // 16 zeros.
  float acc[16] = {};
  if (len <= block.cols) {
    const std::size_t subblocks = block.cols / len;
    const std::uint8_t* tile = block.codes;
    for (std::size_t s = 0; s < subblocks; ++s) {
      std::int32_t sums[16] = {};
      std::int32_t value_sum = 0;
      const std::int8_t* values = tokens.values + s * len;
      // One tile per 4 columns, so the tile pointer runs on across sub-blocks and is never reset.
      for (std::size_t j = 0; j < len / 4; ++j) {
        std::uint8_t codes[64];
        decode_tile(tile, block.code_bits, codes);
        tile += block.tile_bytes;
        const std::int32_t q0 = values[4 * j];
        const std::int32_t q1 = values[4 * j + 1];
        const std::int32_t q2 = values[4 * j + 2];
        const std::int32_t q3 = values[4 * j + 3];
        for (std::size_t r = 0; r < 16; ++r) {
          // The four codes of a row are adjacent in the tile. Even 32 products of code 255 and
          // value −128 add up to about −1.04 million, far inside 32 bits.
          sums[r] += codes[4 * r] * q0 + codes[4 * r + 1] * q1 + codes[4 * r + 2] * q2 +
                     codes[4 * r + 3] * q3;
        }
        value_sum += q0 + q1 + q2 + q3;
      }
      // Indexed by column group, not by sub-block: with length 16, sub-blocks 0 and 1 share scale
      // 0, and 2 and 3 share scale 1.
      const float d = tokens.scales[(s * len) / 32];
      // A code stands for code × scale − offset. The offset is the same for a row's whole
      // sub-block, so it can be multiplied once by the sum of the values instead of being applied
      // to each code.
      const float sub_sum = d * static_cast<float>(value_sum);
      const float* scales = block.scales + 16 * s;
      const float* offsets = block.offsets + 16 * s;
      for (std::size_t r = 0; r < 16; ++r) {
        // Float arithmetic is not associative, so regrouping these products or merging the two
        // updates can change the last bits of the result.
        acc[r] = acc[r] + (static_cast<float>(sums[r]) * scales[r]) * d;
        acc[r] = acc[r] - offsets[r] * sub_sum;
      }
    }
  }
  std::memcpy(out16, acc, sizeof acc);
}

// Any level other than AVX2 and AVX-512 runs the plain loop. The null argument tells the AVX-512
// kernel to read the packed codes.
void dot_at_level(KernelLevel level, const isa::RowBlock& block, const isa::TokenRows& tokens,
                  float* out16) {
  if (level == kLevelAvx2) {
    isa::row_block_dot_avx2(block, tokens, out16);
  } else if (level == kLevelAvx512) {
    isa::row_block_dot_avx512(block, tokens, nullptr, out16);
  } else {
    row_block_dot_plain(block, tokens, out16);
  }
}

// One per thread: the codes of the last row block unpacked on it, from its first 64-byte boundary.
struct UnpackBuffer {
  // Only ever grows, so later blocks of the same or smaller width reuse it without allocating.
  std::vector<std::uint8_t> bytes;
  bool borrowed = false;
};

thread_local UnpackBuffer unpack_buffer;

// Holds the thread's buffer for one scope. The destructor clears the flag on every way out,
// including an exception from the resize, and copying is barred because two owners would release
// it twice.
class UnpackBorrow {
 public:
  UnpackBorrow() {
    if (unpack_buffer.borrowed) engine_fail("unpack buffer borrowed twice on one thread");
    unpack_buffer.borrowed = true;
  }
  ~UnpackBorrow() { unpack_buffer.borrowed = false; }
  UnpackBorrow(const UnpackBorrow&) = delete;
  UnpackBorrow& operator=(const UnpackBorrow&) = delete;

  // The buffer raised to hold 16 × cols bytes from a 64-byte boundary.
  std::uint8_t* codes_for(std::size_t cols) {
    std::vector<std::uint8_t>& bytes = unpack_buffer.bytes;
    // The 64 spare bytes leave room to skip to the boundary. Growing may move the storage, so the
    // address is taken only afterwards.
    if (bytes.size() < 16 * cols + 64) bytes.resize(16 * cols + 64);
    const auto address = reinterpret_cast<std::uintptr_t>(bytes.data());
    // An address with remainder 16 skips 48 bytes; the outer remainder turns a skip of 64 into 0
    // when the address is already aligned.
    return bytes.data() + ((64 - address % 64) % 64);
  }
};

// Tokens next ... m − 1 (tokens indexed from the start of `tokens`) on the row block unpacked.
void run_unpacked(const isa::RowBlock& block, const isa::TokenRows& tokens, std::uint64_t& next,
                  std::uint64_t m, float* out) {
  // Must live until the last kernel call, since unpacked points into the buffer it guards.
  UnpackBorrow borrow;
  std::uint8_t* unpacked = borrow.codes_for(block.cols);
  isa::unpack_row_block_avx512(block, unpacked);
  // The largest batches go first, and each loop continues where the last one stopped: 20 tokens
  // from 0 run as 8, 8, 3 and 1. The caller's next equals m at the end.
  for (; next + 8 <= m; next += 8) {
    isa::row_block_dot8_avx512(block, token_at(tokens, block.cols, next), unpacked,
                               out + 16 * next);
  }
  for (; next + 3 <= m; next += 3) {
    isa::row_block_dot3_avx512(block, token_at(tokens, block.cols, next), unpacked,
                               out + 16 * next);
  }
  for (; next < m; ++next) {
    isa::row_block_dot_avx512(block, token_at(tokens, block.cols, next), unpacked, out + 16 * next);
  }
}

// Level 5: batches of 8 and 3 on the packed codes, or everything on the unpacked row block when
// there are enough tokens to pay for the unpacking.
void product_avx512(const isa::RowBlock& block, const isa::TokenRows& tokens, std::uint64_t m,
                    float* out) {
  std::uint64_t next = 0;
  // Unpacking costs one pass over the block, which is repaid only when several batches read the
  // result. Up to 8 tokens stay on the packed codes, and width 8 always does, since its codes are
  // whole bytes already.
  if (m >= 9 && block.code_bits < 8) {
    run_unpacked(block, tokens, next, m, out);
    return;
  }
  for (; next + 8 <= m; next += 8) {
    isa::row_block_dot8_avx512(block, token_at(tokens, block.cols, next), nullptr, out + 16 * next);
  }
  for (; next + 3 <= m; next += 3) {
    isa::row_block_dot3_avx512(block, token_at(tokens, block.cols, next), nullptr, out + 16 * next);
  }
  for (; next < m; ++next) {
    isa::row_block_dot_avx512(block, token_at(tokens, block.cols, next), nullptr, out + 16 * next);
  }
}

// The kernels choose between packed and unpacked codes by a null pointer, while an empty span may
// still carry a non-null one.
const std::uint8_t* unpacked_or_null(std::span<const std::uint8_t> unpacked) {
  return unpacked.empty() ? nullptr : unpacked.data();
}

}  // namespace

void row_block_product(const PackedMatrix& matrix, std::uint64_t b,
                       const QuantisedActivations& activations, std::uint64_t m,
                       std::span<float> out, KernelLevel level) {
  // Returns before any check, so with no tokens even a malformed matrix or an out-of-range b goes
  // unreported.
  if (m == 0) return;
  const isa::RowBlock block = checked_block(matrix, b);
  const isa::TokenRows tokens = checked_tokens(activations, block.cols, 0, m);
  check_output(out, m);
  if (level == kLevelAvx512) {
    product_avx512(block, tokens, m, out.data());
    return;
  }
  // The batched kernels exist only for AVX-512; the other levels take one token at a time.
  for (std::uint64_t t = 0; t < m; ++t) {
    dot_at_level(level, block, token_at(tokens, block.cols, t), out.data() + 16 * t);
  }
}

// The view already starts at token t, so no further token offset is applied, and the result goes
// to the start of out16.
void row_block_dot(const PackedMatrix& matrix, std::uint64_t b,
                   const QuantisedActivations& activations, std::uint64_t t, std::span<float> out16,
                   KernelLevel level) {
  const isa::RowBlock block = checked_block(matrix, b);
  const isa::TokenRows tokens = checked_tokens(activations, block.cols, t, 1);
  check_output(out16, 1);
  dot_at_level(level, block, tokens, out16.data());
}

void row_block_dot_avx2(const PackedMatrix& matrix, std::uint64_t b,
                        const QuantisedActivations& activations, std::uint64_t t,
                        std::span<float> out16) {
  row_block_dot(matrix, b, activations, t, out16, kLevelAvx2);
}

// The caller may pass codes from unpack_row_block to save decoding them again. Only their length
// is checked, so they must come from the same matrix and the same block b.
void row_block_dot_avx512(const PackedMatrix& matrix, std::uint64_t b,
                          const QuantisedActivations& activations, std::uint64_t t,
                          std::span<float> out16, std::span<const std::uint8_t> unpacked) {
  const isa::RowBlock block = checked_block(matrix, b);
  const isa::TokenRows tokens = checked_tokens(activations, block.cols, t, 1);
  check_output(out16, 1);
  check_unpacked(unpacked, block.cols);
  isa::row_block_dot_avx512(block, tokens, unpacked_or_null(unpacked), out16.data());
}

// Takes tokens t to t + 2, and all three must be in the record. Token t + i writes its floats from
// out48[16 × i].
void row_block_dot3_avx512(const PackedMatrix& matrix, std::uint64_t b,
                           const QuantisedActivations& activations, std::uint64_t t,
                           std::span<float> out48, std::span<const std::uint8_t> unpacked) {
  const isa::RowBlock block = checked_block(matrix, b);
  const isa::TokenRows tokens = checked_tokens(activations, block.cols, t, 3);
  check_output(out48, 3);
  check_unpacked(unpacked, block.cols);
  isa::row_block_dot3_avx512(block, tokens, unpacked_or_null(unpacked), out48.data());
}

// Same contract for the eight tokens t to t + 7, which fill 128 floats.
void row_block_dot8_avx512(const PackedMatrix& matrix, std::uint64_t b,
                           const QuantisedActivations& activations, std::uint64_t t,
                           std::span<float> out128, std::span<const std::uint8_t> unpacked) {
  const isa::RowBlock block = checked_block(matrix, b);
  const isa::TokenRows tokens = checked_tokens(activations, block.cols, t, 8);
  check_output(out128, 8);
  check_unpacked(unpacked, block.cols);
  isa::row_block_dot8_avx512(block, tokens, unpacked_or_null(unpacked), out128.data());
}

// Calls the AVX-512 routine directly, with no level to choose another, so the caller must know
// that the CPU supports it.
void unpack_row_block(const PackedMatrix& matrix, std::uint64_t b, std::span<std::uint8_t> dest) {
  const isa::RowBlock block = checked_block(matrix, b);
  if (block.code_bits == 8) engine_fail("width-8 codes are never unpacked");
  if (dest.size() < 16 * block.cols) engine_fail("unpack destination shorter than its tiles");
  isa::unpack_row_block_avx512(block, dest.data());
}

// Resumes a product at token next and leaves the output of earlier tokens alone. Both the record
// and out are indexed from token 0: with next = 8 and m = 20, writing starts at out[128] and runs
// in batches of 8, 3 and 1.
void row_block_product_unpacked(const PackedMatrix& matrix, std::uint64_t b,
                                const QuantisedActivations& activations, std::uint64_t& next,
                                std::uint64_t m, std::span<float> out) {
  const isa::RowBlock block = checked_block(matrix, b);
  if (block.code_bits == 8) engine_fail("width-8 codes are never unpacked");
  if (next > m) engine_fail("token counter past the product's tokens");
  const isa::TokenRows tokens = checked_tokens(activations, block.cols, 0, m);
  check_output(out, m);
  run_unpacked(block, tokens, next, m, out.data());
}

// Reports the calling thread's buffer only, including the 64 spare bytes, and 0 before its first
// unpacking.
std::size_t unpack_buffer_length() noexcept { return unpack_buffer.bytes.size(); }

}  // namespace pelko::engine
