// The loaded transformer: hyper-parameters, repacked layer weights, the token embedding that also
// serves as the output head, the RoPE frequencies, the kernel level and the worker pool.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "pelko/engine/level.hpp"
#include "pelko/engine/packed.hpp"
#include "pelko/engine/pool.hpp"

namespace pelko::engine {

struct GgufFile;

struct LayerWeights {
  std::vector<float> attn_norm;    // embedding_length
  std::vector<float> ffn_norm;     // embedding_length
  std::vector<float> attn_q_norm;  // key_length
  std::vector<float> attn_k_norm;  // key_length
  PackedMatrix attn_q;             // head_count * key_length x embedding_length
  PackedMatrix attn_k;             // head_count_kv * key_length x embedding_length
  PackedMatrix attn_v;             // head_count_kv * key_length x embedding_length
  PackedMatrix attn_output;        // embedding_length x head_count * key_length
  PackedMatrix ffn_gate;           // F x embedding_length
  PackedMatrix ffn_up;             // F x embedding_length
  PackedMatrix ffn_down;           // embedding_length x F
};

// Immutable once configured; read by the owning thread and the pool's workers at once.
struct Model {
  std::vector<LayerWeights> layers;
  PackedMatrix token_embd;  // vocabulary x embedding_length
  std::vector<float> output_norm;
  std::vector<float> rope_freqs;  // key_length / 2 inverse frequencies
  WorkerPool pool;
  std::uint64_t embedding_length = 0;
  std::uint64_t head_count = 0;
  std::uint64_t head_count_kv = 0;
  std::uint64_t key_length = 0;
  std::uint64_t context_limit = 0;
  float rms_epsilon = 0;
  KernelLevel kernel_level = kLevelPlain;
};

// Builds the model from an open file with `threads` working threads in all (the caller
// included). Throws EngineFault on a missing or malformed key or tensor, or shapes that do not
// fit together.
Model model_configure(GgufFile& file, std::uint64_t threads, std::uint64_t context_limit);

// The number stored under "<architecture>.<suffix>"; throws EngineFault when missing or not a
// number.
double model_key(const GgufFile& file, std::string_view architecture, std::string_view suffix);

}  // namespace pelko::engine
