#include "pelko/engine/forward.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <initializer_list>

#include "pelko/engine/attend.hpp"
#include "pelko/engine/buf.hpp"
#include "pelko/engine/fault.hpp"
#include "pelko/engine/mat.hpp"
#include "pelko/engine/mem.hpp"
#include "pelko/engine/ops.hpp"
#include "pelko/engine/quantise.hpp"

namespace pelko::engine {
namespace {

constexpr std::size_t kChunkTokens = 64;
constexpr std::uint64_t kBlocksPerTask = 8;        // row blocks of one projection task
constexpr std::uint64_t kLogitBlocksPerTask = 64;  // row blocks of one output-head task

// A buffer from the calling thread's f32 scratch pool, given back when it goes out of scope.
// Its contents are stale: every step writes what it later reads.
class Floats {
 public:
  explicit Floats(std::size_t n) : buffer_(scratch_take<float>(n)) {}
  ~Floats() { scratch_give(buffer_); }
  Floats(const Floats&) = delete;
  Floats& operator=(const Floats&) = delete;

  std::span<float> all() noexcept { return buffer_; }
  std::span<float> part(std::size_t first, std::size_t count) noexcept {
    return std::span<float>(buffer_).subspan(first, count);
  }

 private:
  std::vector<float> buffer_;
};

// Runs body(0) ... body(count - 1): as one pool job when `parallel` and the pool has workers,
// otherwise in order on the calling thread.
template <class Body>
void run_tasks(WorkerPool& pool, std::size_t count, bool parallel, Body&& body) {
  if (parallel && pool.worker_count() > 0) {
    pool_run(pool, body, count);
  } else {
    for (std::size_t i = 0; i < count; ++i) body(i);
  }
}

// One product of project_rows: out (m × rows floats, token-major) = matrix × each activation row.
struct Projection {
  const PackedMatrix* matrix;
  std::span<float> out;
};

std::uint64_t row_blocks(const PackedMatrix& matrix) { return (matrix.rows + 15) / 16; }

std::uint64_t projection_tasks(const PackedMatrix& matrix) {
  return (row_blocks(matrix) + kBlocksPerTask - 1) / kBlocksPerTask;
}

// Task tau of one projection: eight row blocks into a scratch buffer, then each token's rows
// copied out.
void projection_task(const Projection& p, const QuantisedActivations& activations, std::size_t m,
                     std::uint64_t tau, KernelLevel level) {
  const PackedMatrix& matrix = *p.matrix;
  const std::uint64_t rows = matrix.rows;
  const std::uint64_t first = kBlocksPerTask * tau;
  const std::uint64_t last = std::min(first + kBlocksPerTask, row_blocks(matrix));
  Floats block_out(kBlocksPerTask * 16 * m);
  for (std::uint64_t b = first; b < last; ++b) {
    row_block_product(matrix, b, activations, m, block_out.part((b - first) * 16 * m, 16 * m),
                      level);
  }
  // Whole blocks first, with a fixed-size copy; the last block of the matrix may be partial.
  const std::uint64_t whole = std::min(last, rows / 16);
  const float* from = block_out.all().data();
  for (std::size_t t = 0; t < m; ++t) {
    float* to = p.out.data() + t * rows;
    for (std::uint64_t b = first; b < whole; ++b) {
      std::memcpy(to + 16 * b, from + (b - first) * 16 * m + 16 * t, 16 * sizeof(float));
    }
    for (std::uint64_t b = std::max(first, whole); b < last; ++b) {
      std::memcpy(to + 16 * b, from + (b - first) * 16 * m + 16 * t,
                  (rows - 16 * b) * sizeof(float));
    }
  }
}

// The projections that read one activation record of m rows, their tasks of eight row blocks
// run as one pool job; when every matrix has eight row blocks or fewer, on the calling thread.
void project_rows(std::initializer_list<Projection> projections,
                  const QuantisedActivations& activations, std::size_t m, KernelLevel level,
                  WorkerPool& pool) {
  std::uint64_t total = 0;
  bool large = false;
  for (const Projection& p : projections) {
    if (p.out.size() < m * p.matrix->rows) engine_fail("projection output too short");
    total += projection_tasks(*p.matrix);
    large = large || row_blocks(*p.matrix) > kBlocksPerTask;
  }
  run_tasks(pool, total, large, [&](std::size_t task) {
    for (const Projection& p : projections) {
      const std::uint64_t count = projection_tasks(*p.matrix);
      if (task < count) {
        projection_task(p, activations, m, task, level);
        return;
      }
      task -= count;
    }
  });
}

// The shapes of one chunk's pass.
struct Shape {
  std::size_t e;      // embedding_length
  std::size_t h;      // query heads
  std::size_t g;      // key/value heads
  std::size_t d;      // head width
  std::size_t group;  // query heads per key/value head
};

// n rows of d floats: sin(θ(i, 0 ... d/2 − 1)), then cos of the same, θ(i, j) = f32(p0 + i) ×
// freqs[j] in single precision.
std::vector<float> rope_rows(const std::vector<float>& freqs, std::uint64_t p0, std::size_t n,
                             std::size_t d) {
  const std::size_t half = d / 2;
  std::vector<float> rows(n * d);
  for (std::size_t i = 0; i < n; ++i) {
    const auto position = static_cast<float>(p0 + i);
    for (std::size_t j = 0; j < half; ++j) {
      const float theta = position * freqs[j];
      rows[i * d + j] = std::sin(theta);
      rows[i * d + half + j] = std::cos(theta);
    }
  }
  return rows;
}

// Attention of one key/value head: query a of its block is query head c·group + a mod group of
// attended token a div group, which sees the cache rows up to and including its own.
class HeadAttention final : public AttendCalls {
 public:
  HeadAttention(const Shape& shape, std::size_t head, std::uint64_t first_visible,
                std::span<float> out)
      : shape_(shape), head_(head), first_visible_(first_visible), out_(out) {}

  std::uint64_t extent(std::size_t query) override { return first_visible_ + query / shape_.group; }

  void output(std::size_t query, std::span<const float> row) override {
    const std::size_t token = query / shape_.group;
    const std::size_t q_head = head_ * shape_.group + query % shape_.group;
    std::copy_n(row.begin(), shape_.d, out_.begin() + (token * shape_.h + q_head) * shape_.d);
  }

 private:
  const Shape& shape_;
  std::size_t head_;
  std::uint64_t first_visible_;  // rows seen by the first attended token
  std::span<float> out_;
};

void check_cache_fits(const Model& model, const Notes& notes) {
  if (notes.records.size() != model.layers.size() * model.head_count_kv ||
      notes.key_width != model.key_length || notes.slot_lists.size() != model.layers.size()) {
    engine_fail("the cache does not fit the model");
  }
}

// One layer over the chunk's n tokens in x (n × e). Keys and values of all n tokens are stored;
// the rest works on the last `attended` tokens.
void run_layer(Model& model, std::size_t layer, const Shape& s, std::span<float> x, std::size_t n,
               std::size_t attended, std::span<const float> rope, std::uint64_t first_row,
               Notes& notes) {
  const LayerWeights& w = model.layers[layer];
  const KernelLevel level = model.kernel_level;
  const float eps = model.rms_epsilon;
  WorkerPool& pool = model.pool;
  const std::size_t qw = s.h * s.d;   // query width of a token
  const std::size_t kvw = s.g * s.d;  // key/value width of a token
  const bool per_head_parallel = s.g >= 2;

  Floats q(n * qw);
  {
    Floats input(n * s.e);
    std::copy(x.begin(), x.end(), input.all().begin());
    const QuantisedActivations normed = quantise_rows(
        input.all(), s.e, level, pool,
        [&](std::size_t, std::span<float> row) { rms_norm(level, row, w.attn_norm, eps); });
    Floats k(n * kvw);
    Floats v(n * kvw);
    project_rows({{&w.attn_q, q.all()}, {&w.attn_k, k.all()}, {&w.attn_v, v.all()}}, normed, n,
                 level, pool);

    run_tasks(pool, s.g, per_head_parallel, [&](std::size_t c) {
      CacheRecord& record = notes.records[layer * s.g + c];
      for (std::size_t t = 0; t < n; ++t) {
        const std::span<float> key = k.part(t * kvw + c * s.d, s.d);
        rms_norm(level, key, w.attn_k_norm, eps);
        rope_rotate(level, key, rope.subspan(t * s.d, s.d));
        cache_append(record, first_row + t, key, v.part(t * kvw + c * s.d, s.d), level);
      }
    });
  }

  // From here on only the attended tokens: the last one in the last layer, else all.
  const std::size_t skipped = n - attended;
  const std::span<float> xa = x.subspan(skipped * s.e, attended * s.e);
  const std::size_t group_rows = attended * s.group;  // query rows of one key/value head
  Floats queries(s.g * group_rows * s.d);
  run_tasks(pool, s.g, per_head_parallel, [&](std::size_t c) {
    for (std::size_t t = 0; t < attended; ++t) {
      for (std::size_t j = 0; j < s.group; ++j) {
        const std::span<float> row = queries.part((c * group_rows + t * s.group + j) * s.d, s.d);
        const std::size_t from = (skipped + t) * qw + (c * s.group + j) * s.d;
        std::copy_n(q.all().begin() + from, s.d, row.begin());
        rms_norm(level, row, w.attn_q_norm, eps);
        rope_rotate(level, row, rope.subspan((skipped + t) * s.d, s.d));
      }
    }
  });
  block_recall(notes, layer, queries.all(), pool, level);

  Floats attention(attended * qw);
  run_tasks(pool, s.g, per_head_parallel, [&](std::size_t c) {
    HeadAttention calls(s, c, first_row + skipped + 1, attention.all());
    cache_attend(notes.records[layer * s.g + c],
                 queries.part(c * group_rows * s.d, group_rows * s.d), calls, level);
  });

  {
    const QuantisedActivations heads = quantise_rows(attention.all(), qw, level, pool, {});
    Floats projected(attended * s.e);
    project_rows({{&w.attn_output, projected.all()}}, heads, attended, level, pool);
    add_into(level, xa, projected.all());
  }

  const std::size_t f = w.ffn_gate.rows;
  Floats input(attended * s.e);
  std::copy(xa.begin(), xa.end(), input.all().begin());
  const QuantisedActivations normed = quantise_rows(
      input.all(), s.e, level, pool,
      [&](std::size_t, std::span<float> row) { rms_norm(level, row, w.ffn_norm, eps); });
  Floats gate(attended * f);
  Floats up(attended * f);
  project_rows({{&w.ffn_gate, gate.all()}, {&w.ffn_up, up.all()}}, normed, attended, level, pool);
  const QuantisedActivations gated = quantise_rows(
      gate.all(), f, level, pool,
      [&](std::size_t t, std::span<float> row) { silu_gate(level, row, up.part(t * f, f)); });
  Floats down(attended * s.e);
  project_rows({{&w.ffn_down, down.all()}}, gated, attended, level, pool);
  add_into(level, xa, down.all());
}

// One chunk of at most 64 tokens; returns its last token's normalised hidden vector.
std::vector<float> forward_chunk(Model& model, std::span<const std::uint32_t> ids, Notes& notes) {
  const Shape s{.e = model.embedding_length,
                .h = model.head_count,
                .g = model.head_count_kv,
                .d = model.key_length,
                .group = model.head_count / model.head_count_kv};
  const std::size_t n = ids.size();
  const KernelLevel level = model.kernel_level;

  Floats x(n * s.e);
  for (std::size_t t = 0; t < n; ++t) packed_row(model.token_embd, ids[t], x.part(t * s.e, s.e));

  const std::uint64_t p0 = notes.position;
  const std::vector<float> rope = rope_rows(model.rope_freqs, p0, n, s.d);
  const std::uint64_t first_row =
      kBlockTokens * notes.resident + (p0 - kBlockTokens * notes.blocks.size());

  for (std::size_t layer = 0; layer < model.layers.size(); ++layer) {
    const std::size_t attended = layer + 1 == model.layers.size() ? 1 : n;
    run_layer(model, layer, s, x.all(), n, attended, rope, first_row, notes);
  }

  const std::span<const float> last = x.part((n - 1) * s.e, s.e);
  std::vector<float> hidden(last.begin(), last.end());
  rms_norm(level, hidden, model.output_norm, model.rms_epsilon);
  block_memorise(notes, ids);
  return hidden;
}

}  // namespace

std::vector<float> model_forward(Model& model, std::span<const std::uint32_t> tokens,
                                 Notes& notes) {
  if (tokens.empty()) return {};
  check_cache_fits(model, notes);
  for (const std::uint32_t id : tokens) {
    if (id >= model.token_embd.rows) engine_fail("token id outside the embedding");
  }
  std::vector<float> hidden;
  for (std::size_t first = 0; first < tokens.size(); first += kChunkTokens) {
    hidden = forward_chunk(
        model, tokens.subspan(first, std::min(kChunkTokens, tokens.size() - first)), notes);
  }
  return hidden;
}

std::vector<float> model_logits(Model& model, std::span<const float> hidden) {
  const std::size_t e = model.embedding_length;
  if (hidden.size() != e) engine_fail("hidden vector of the wrong length");
  const KernelLevel level = model.kernel_level;
  QuantisedActivations input = activation_scratch_take(e);
  quantise_activations(level, hidden, e, activation_row(input, 0, e));

  const PackedMatrix& head = model.token_embd;
  const std::uint64_t blocks = (head.rows + 15) / 16;
  std::vector<float> logits(16 * blocks, 0.0F);
  const auto task = [&](std::size_t tau) {
    const std::uint64_t first = kLogitBlocksPerTask * tau;
    const std::uint64_t last = std::min(first + kLogitBlocksPerTask, blocks);
    for (std::uint64_t b = first; b < last; ++b) {
      row_block_dot(head, b, input, 0, std::span<float>(logits).subspan(16 * b, 16), level);
    }
  };
  run_tasks(model.pool, (blocks + kLogitBlocksPerTask - 1) / kLogitBlocksPerTask,
            blocks > kLogitBlocksPerTask, task);
  logits.resize(head.rows);
  return logits;
}

}  // namespace pelko::engine
