// The AVX2 and AVX-512 builds of the vector operations. Each lives in its own translation unit
// compiled for its instruction set; the interface is raw pointers and counts so that no inline
// or template code is shared with the plain build. Callers check lengths before calling.
#pragma once

#include <cstddef>

namespace pelko::engine::isa {

// Sum of x[i]² accumulated in the build's own order (see ops.cpp).
float sum_squares_avx2(const float* x, std::size_t n);
float sum_squares_avx512(const float* x, std::size_t n);

// x[i] = (w[i] * r) * x[i] for i < m.
void scale_by_weights_avx2(float* x, const float* w, std::size_t m, float r);
void scale_by_weights_avx512(float* x, const float* w, std::size_t m, float r);

// For i < count: lo[i] = a·cos[i] − b·sin[i], hi[i] = b·cos[i] + a·sin[i] with a = lo[i], b =
// hi[i].
void rope_rotate_avx2(float* lo, float* hi, const float* sines, const float* cosines,
                      std::size_t count);
void rope_rotate_avx512(float* lo, float* hi, const float* sines, const float* cosines,
                        std::size_t count);

// g[i] = SiLU(g[i]) * u[i] for i < n.
void silu_gate_avx2(float* g, const float* u, std::size_t n);
void silu_gate_avx512(float* g, const float* u, std::size_t n);

// x[i] = y[i] + x[i] for i < n.
void add_into_avx2(float* x, const float* y, std::size_t n);
void add_into_avx512(float* x, const float* y, std::size_t n);

}  // namespace pelko::engine::isa
