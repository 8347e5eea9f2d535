// An independent forward pass in f64 for checking the engine: weights dequantised from the file's
// raw blocks with the formats' own rule, and exact attention with a softmax in f64. Where the
// engine stores int8 (the inputs of products, the cached key and value rows) the reference rounds
// the same way; without that, a random model's softmax turns the engine's rounding into errors
// of several per cent for some prompts, which would hide real faults.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "pelko/engine/blocks.hpp"
#include "pelko/engine/gguf.hpp"

namespace pelko::engine::test {

// Rounds x to int8 codes with one scale, as the engine stores them: scale = largest magnitude /
// 127 and codes rounded half away from zero, in f32. Activations are rounded in blocks of 32
// before every product, cached key and value rows one head row at a time.
inline void round_to_int8(std::span<double> x) {
  float top = 0.0F;
  for (const double v : x) top = std::max(top, std::fabs(static_cast<float>(v)));
  const float scale = top / 127.0F;
  const float inv = top > 0.0F ? 127.0F / top : 0.0F;
  for (double& v : x) {
    const float t = static_cast<float>(v) * inv;
    v = static_cast<double>(scale) * static_cast<double>(std::trunc(t + std::copysign(0.5F, t)));
  }
}

inline std::vector<double> int8_blocks(std::vector<double> x) {
  for (std::size_t b = 0; b + 32 <= x.size(); b += 32) round_to_int8(std::span(x).subspan(b, 32));
  return x;
}

struct RefMatrix {
  std::size_t rows = 0;
  std::size_t cols = 0;
  std::vector<double> w;  // row-major

  // The product with x rounded to int8 blocks first.
  std::vector<double> times(const std::vector<double>& x) const {
    std::vector<double> y(rows, 0.0);
    const std::vector<double> xq = int8_blocks(x);
    for (std::size_t r = 0; r < rows; ++r) {
      double sum = 0.0;
      for (std::size_t c = 0; c < cols; ++c) sum += w[r * cols + c] * xq[c];
      y[r] = sum;
    }
    return y;
  }
};

inline RefMatrix ref_matrix(GgufFile& file, const std::string& name) {
  const TensorData t = gguf_read_tensor(file, name);
  const BlockFormat& format = *find_block_format(t.ggml_type);
  RefMatrix m{.rows = t.dims[1], .cols = t.dims[0], .w = {}};
  m.w.reserve(m.rows * m.cols);
  std::vector<float> block(format.block_elements);
  const std::size_t blocks_per_row = m.cols / format.block_elements;
  for (std::size_t k = 0; k < m.rows * blocks_per_row; ++k) {
    dequantise_block(format, std::span(t.bytes).subspan(k * format.block_bytes, format.block_bytes),
                     block);
    m.w.insert(m.w.end(), block.begin(), block.end());
  }
  return m;
}

inline std::vector<double> ref_vector(GgufFile& file, const std::string& name) {
  const std::vector<float> v = gguf_tensor_f32(file, name);
  return {v.begin(), v.end()};
}

struct RefLayer {
  std::vector<double> attn_norm, ffn_norm, q_norm, k_norm;
  RefMatrix q, k, v, o, gate, up, down;
};

class RefModel {
 public:
  RefModel(GgufFile& file, std::size_t layers, std::size_t heads, std::size_t kv_heads,
           std::size_t head_width, double freq_base, double eps)
      : heads_(heads), kv_heads_(kv_heads), d_(head_width), freq_base_(freq_base), eps_(eps) {
    for (std::size_t b = 0; b < layers; ++b) {
      const auto name = [b](const char* n) {
        return "blk." + std::to_string(b) + "." + n + ".weight";
      };
      RefLayer l;
      l.attn_norm = ref_vector(file, name("attn_norm"));
      l.ffn_norm = ref_vector(file, name("ffn_norm"));
      l.q_norm = ref_vector(file, name("attn_q_norm"));
      l.k_norm = ref_vector(file, name("attn_k_norm"));
      l.q = ref_matrix(file, name("attn_q"));
      l.k = ref_matrix(file, name("attn_k"));
      l.v = ref_matrix(file, name("attn_v"));
      l.o = ref_matrix(file, name("attn_output"));
      l.gate = ref_matrix(file, name("ffn_gate"));
      l.up = ref_matrix(file, name("ffn_up"));
      l.down = ref_matrix(file, name("ffn_down"));
      layers_.push_back(std::move(l));
    }
    embd_ = ref_matrix(file, "token_embd.weight");
    output_norm_ = ref_vector(file, "output_norm.weight");
  }

  // The last token's hidden vector after the final norm, for a whole sequence from position 0.
  std::vector<double> hidden(const std::vector<std::uint32_t>& tokens) const {
    const std::size_t e = embd_.cols;
    std::vector<std::vector<double>> x;
    for (const std::uint32_t id : tokens) {
      x.emplace_back(embd_.w.begin() + static_cast<std::ptrdiff_t>(id * e),
                     embd_.w.begin() + static_cast<std::ptrdiff_t>((id + 1) * e));
    }
    for (const RefLayer& l : layers_) layer(l, x);
    return norm(x.back(), output_norm_);
  }

  std::vector<double> logits(const std::vector<double>& hidden) const {
    return embd_.times(hidden);
  }

 private:
  std::vector<double> norm(const std::vector<double>& x, const std::vector<double>& w) const {
    double squares = 0.0;
    for (const double v : x) squares += v * v;
    const double r = 1.0 / std::sqrt(eps_ + squares / static_cast<double>(x.size()));
    std::vector<double> y(x.size());
    for (std::size_t i = 0; i < x.size(); ++i) y[i] = x[i] * r * w[i];
    return y;
  }

  // Normalises and rotates head `head` of a projected row, in place.
  void head_norm_rope(std::vector<double>& row, std::size_t head, const std::vector<double>& w,
                      std::size_t position) const {
    std::vector<double> h(row.begin() + static_cast<std::ptrdiff_t>(head * d_),
                          row.begin() + static_cast<std::ptrdiff_t>((head + 1) * d_));
    h = norm(h, w);
    const std::size_t half = d_ / 2;
    for (std::size_t i = 0; i < half; ++i) {
      const double theta =
          static_cast<double>(position) *
          std::pow(freq_base_, -2.0 * static_cast<double>(i) / static_cast<double>(d_));
      const double a = h[i];
      const double b = h[half + i];
      row[head * d_ + i] = a * std::cos(theta) - b * std::sin(theta);
      row[head * d_ + half + i] = b * std::cos(theta) + a * std::sin(theta);
    }
  }

  void layer(const RefLayer& l, std::vector<std::vector<double>>& x) const {
    const std::size_t n = x.size();
    std::vector<std::vector<double>> q(n), k(n), v(n);
    for (std::size_t t = 0; t < n; ++t) {
      const std::vector<double> xn = norm(x[t], l.attn_norm);
      q[t] = l.q.times(xn);
      k[t] = l.k.times(xn);
      v[t] = l.v.times(xn);
      for (std::size_t j = 0; j < heads_; ++j) head_norm_rope(q[t], j, l.q_norm, t);
      for (std::size_t c = 0; c < kv_heads_; ++c) head_norm_rope(k[t], c, l.k_norm, t);
      for (std::size_t c = 0; c < kv_heads_; ++c) {
        round_to_int8(std::span(k[t]).subspan(c * d_, d_));
        round_to_int8(std::span(v[t]).subspan(c * d_, d_));
      }
    }
    const std::size_t group = heads_ / kv_heads_;
    for (std::size_t t = 0; t < n; ++t) {
      std::vector<double> attended(heads_ * d_, 0.0);
      for (std::size_t j = 0; j < heads_; ++j) {
        const std::size_t c = j / group;
        std::vector<double> scores(t + 1);
        double top = -INFINITY;
        for (std::size_t u = 0; u <= t; ++u) {
          double dot = 0.0;
          for (std::size_t i = 0; i < d_; ++i) dot += q[t][j * d_ + i] * k[u][c * d_ + i];
          scores[u] = dot / std::sqrt(static_cast<double>(d_));
          top = std::max(top, scores[u]);
        }
        double total = 0.0;
        for (double& s : scores) total += (s = std::exp(s - top));
        for (std::size_t u = 0; u <= t; ++u) {
          for (std::size_t i = 0; i < d_; ++i) {
            attended[j * d_ + i] += scores[u] / total * v[u][c * d_ + i];
          }
        }
      }
      const std::vector<double> o = l.o.times(attended);
      for (std::size_t i = 0; i < o.size(); ++i) x[t][i] += o[i];

      const std::vector<double> xn = norm(x[t], l.ffn_norm);
      const std::vector<double> gate = l.gate.times(xn);
      const std::vector<double> up = l.up.times(xn);
      std::vector<double> gated(gate.size());
      for (std::size_t i = 0; i < gate.size(); ++i) {
        gated[i] = gate[i] / (1.0 + std::exp(-gate[i])) * up[i];
      }
      const std::vector<double> down = l.down.times(gated);
      for (std::size_t i = 0; i < down.size(); ++i) x[t][i] += down[i];
    }
  }

  std::vector<RefLayer> layers_;
  RefMatrix embd_;
  std::vector<double> output_norm_;
  std::size_t heads_, kv_heads_, d_;
  double freq_base_, eps_;
};

}  // namespace pelko::engine::test
