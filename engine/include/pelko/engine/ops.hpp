// Element-wise f32 vector operations of the forward pass, each in a plain, an AVX2 and an AVX-512
// build chosen by the kernel level. None uses fused multiply-add: rope_rotate, silu_gate and
// add_into give the same bits at every level; rms_norm differs between levels only in the order
// its sum of squares is accumulated. None allocates.
#pragma once

#include <span>

#include "pelko/engine/level.hpp"

namespace pelko::engine {

// x[i] = (w[i] * r) * x[i] for i < min(|x|, |w|), r = 1 / sqrt(eps + sum(x²) / |x|).
void rms_norm(KernelLevel level, std::span<float> x, std::span<const float> w, float eps);

// Rotates the head vector x by one RoPE row: the row's first |x|/2 values are sines, the rest
// cosines; element i pairs with element i + |x|/2. A row shorter than |x|/2 is a caller fault.
void rope_rotate(KernelLevel level, std::span<float> x, std::span<const float> row);

// g[i] = SiLU(g[i]) * u[i] for i < min(|g|, |u|), with a polynomial exponential.
void silu_gate(KernelLevel level, std::span<float> g, std::span<const float> u);

// x[i] = y[i] + x[i] for i < min(|x|, |y|).
void add_into(KernelLevel level, std::span<float> x, std::span<const float> y);

}  // namespace pelko::engine
