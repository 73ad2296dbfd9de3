// The sentence encoder's inner costs, measured on their own to choose how the encoder is
// built: the matrix products of one pass at the real model's shapes (6 layers, hidden 384,
// 12 heads, feed-forward 1536) through OpenBLAS and through Eigen, for one 40-token
// sentence (42 rows with [CLS] and [SEP]) and a batch of 64 such sentences; and the cost of
// widening one pass's F16 weights to F32 (what keeping the weights as F16 would add to
// every pass). The products are the same calls the encoder makes: the dense layers take
// all rows at once, attention runs per sequence and head.
//
// Built twice: as encoder_kernels_bench with the project's flags (what a packaged binary
// runs: Eigen without AVX), and as encoder_kernels_bench_avx2 with -mavx2 -mfma -mf16c.
#include <benchmark/benchmark.h>
#include <cblas.h>

#include <Eigen/Core>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "embedding/safetensors_file.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace {

constexpr int kHidden = 384, kLayers = 6, kHeads = 12, kInter = 1536, kTokens = 42;
constexpr int kHeadDim = kHidden / kHeads;

using RowMatrix = Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
using MapRow = Eigen::Map<RowMatrix>;
using ConstMapRow = Eigen::Map<const RowMatrix>;
using Strided = Eigen::Map<const RowMatrix, 0, Eigen::OuterStride<>>;
using StridedOut = Eigen::Map<RowMatrix, 0, Eigen::OuterStride<>>;

std::vector<float> random_values(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> normal(0.0f, 0.05f);
  std::vector<float> v(n);
  for (auto& x : v) x = normal(rng);
  return v;
}

struct Weights {
  std::vector<float> qkv = random_values(3 * kHidden * kHidden, 1);
  std::vector<float> out = random_values(kHidden * kHidden, 2);
  std::vector<float> inter = random_values(kInter * kHidden, 3);
  std::vector<float> ffn_out = random_values(kHidden * kInter, 4);
};

const Weights& weights() {
  static const Weights w;
  return w;
}

struct Buffers {
  explicit Buffers(size_t sequences)
      : rows(sequences * kTokens),
        x(random_values(rows * kHidden, 5)),
        qkv(rows * 3 * kHidden),
        ctx(rows * kHidden),
        attn(rows * kHidden),
        inter(rows * kInter),
        scores(kTokens * kTokens),
        count(sequences) {}
  size_t rows;
  std::vector<float> x, qkv, ctx, attn, inter, scores;
  size_t count;
};

// out[rows, n] = in[rows, k] * w[n, k]^T
void blas_linear(const float* in, size_t rows, size_t k, const float* w, size_t n, float* out) {
  cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, static_cast<int>(rows), static_cast<int>(n),
              static_cast<int>(k), 1.0f, in, static_cast<int>(k), w, static_cast<int>(k), 0.0f, out,
              static_cast<int>(n));
}

void eigen_linear(const float* in, size_t rows, size_t k, const float* w, size_t n, float* out) {
  MapRow(out, static_cast<Eigen::Index>(rows), static_cast<Eigen::Index>(n)).noalias() =
      ConstMapRow(in, static_cast<Eigen::Index>(rows), static_cast<Eigen::Index>(k)) *
      ConstMapRow(w, static_cast<Eigen::Index>(n), static_cast<Eigen::Index>(k)).transpose();
}

void blas_pass(Buffers& b) {
  const Weights& w = weights();
  for (int l = 0; l < kLayers; ++l) {
    blas_linear(b.x.data(), b.rows, kHidden, w.qkv.data(), 3 * kHidden, b.qkv.data());
    for (size_t s = 0; s < b.count; ++s) {
      for (int h = 0; h < kHeads; ++h) {
        const float* q = b.qkv.data() + s * kTokens * 3 * kHidden + h * kHeadDim;
        cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, kTokens, kTokens, kHeadDim, 1.0f, q,
                    3 * kHidden, q + kHidden, 3 * kHidden, 0.0f, b.scores.data(), kTokens);
        cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, kTokens, kHeadDim, kTokens, 1.0f,
                    b.scores.data(), kTokens, q + 2 * kHidden, 3 * kHidden, 0.0f,
                    b.ctx.data() + s * kTokens * kHidden + h * kHeadDim, kHidden);
      }
    }
    blas_linear(b.ctx.data(), b.rows, kHidden, w.out.data(), kHidden, b.attn.data());
    blas_linear(b.attn.data(), b.rows, kHidden, w.inter.data(), kInter, b.inter.data());
    blas_linear(b.inter.data(), b.rows, kInter, w.ffn_out.data(), kHidden, b.attn.data());
  }
}

void eigen_pass(Buffers& b) {
  const Weights& w = weights();
  for (int l = 0; l < kLayers; ++l) {
    eigen_linear(b.x.data(), b.rows, kHidden, w.qkv.data(), 3 * kHidden, b.qkv.data());
    for (size_t s = 0; s < b.count; ++s) {
      for (int h = 0; h < kHeads; ++h) {
        const float* q = b.qkv.data() + s * kTokens * 3 * kHidden + h * kHeadDim;
        Strided qm(q, kTokens, kHeadDim, Eigen::OuterStride<>(3 * kHidden));
        Strided km(q + kHidden, kTokens, kHeadDim, Eigen::OuterStride<>(3 * kHidden));
        Strided vm(q + 2 * kHidden, kTokens, kHeadDim, Eigen::OuterStride<>(3 * kHidden));
        MapRow scores(b.scores.data(), kTokens, kTokens);
        scores.noalias() = qm * km.transpose();
        StridedOut ctx(b.ctx.data() + s * kTokens * kHidden + h * kHeadDim, kTokens, kHeadDim,
                       Eigen::OuterStride<>(kHidden));
        ctx.noalias() = scores * vm;
      }
    }
    eigen_linear(b.ctx.data(), b.rows, kHidden, w.out.data(), kHidden, b.attn.data());
    eigen_linear(b.attn.data(), b.rows, kHidden, w.inter.data(), kInter, b.inter.data());
    eigen_linear(b.inter.data(), b.rows, kInter, w.ffn_out.data(), kHidden, b.attn.data());
  }
}

void set_one_thread() {
  openblas_set_num_threads(1);
  Eigen::setNbThreads(1);
}

void BM_ProductsOpenBlas(benchmark::State& state) {
  set_one_thread();
  Buffers b(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    blas_pass(b);
    benchmark::DoNotOptimize(b.attn.data());
  }
}
BENCHMARK(BM_ProductsOpenBlas)->Arg(1)->Arg(64)->Unit(benchmark::kMillisecond);

void BM_ProductsEigen(benchmark::State& state) {
  set_one_thread();
  Buffers b(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    eigen_pass(b);
    benchmark::DoNotOptimize(b.attn.data());
  }
}
BENCHMARK(BM_ProductsEigen)->Arg(1)->Arg(64)->Unit(benchmark::kMillisecond);

// One pass's weights (6 × 1,769,472 values) widened from F16, as keeping F16 weights and
// converting each matrix into a scratch buffer before its product would.
constexpr size_t kPassWeights =
    size_t{kLayers} * (4 * kHidden * kHidden + 2 * size_t{kHidden} * kInter);

std::vector<uint16_t> half_weights() {
  std::vector<uint16_t> h(kPassWeights);
  std::mt19937 rng(7);
  for (auto& v : h) v = static_cast<uint16_t>(0x2000 + rng() % 0x1800);  // small normals
  return h;
}

void BM_WidenF16PassScalar(benchmark::State& state) {
  const auto halves = half_weights();
  std::vector<float> out(halves.size());
  for (auto _ : state) {
    for (size_t i = 0; i < halves.size(); ++i)
      out[i] = korvane::embedding::half_to_float(halves[i]);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_WidenF16PassScalar)->Unit(benchmark::kMillisecond);

#if defined(__x86_64__)
__attribute__((target("f16c,avx"))) void widen_f16c(const uint16_t* in, size_t n, float* out) {
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m128i h = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
    _mm256_storeu_ps(out + i, _mm256_cvtph_ps(h));
  }
  for (; i < n; ++i) out[i] = korvane::embedding::half_to_float(in[i]);
}

void BM_WidenF16PassF16C(benchmark::State& state) {
  if (!__builtin_cpu_supports("f16c")) {
    state.SkipWithError("no F16C on this processor");
    return;
  }
  const auto halves = half_weights();
  std::vector<float> out(halves.size());
  for (auto _ : state) {
    widen_f16c(halves.data(), halves.size(), out.data());
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_WidenF16PassF16C)->Unit(benchmark::kMillisecond);
#endif

}  // namespace

BENCHMARK_MAIN();
