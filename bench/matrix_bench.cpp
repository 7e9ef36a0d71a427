// Small matrices are made, multiplied and inverted per vertex and per voxel.
#include <benchmark/benchmark.h>

#include "matrix.h"

// Each benchmark times one matrix operation. Allocations are paired with their free inside the
// loop, while multiplication and inversion write into a result matrix made beforehand and used
// again in each iteration.
static void BM_Alloc4x4(benchmark::State &state) {
  for (auto _ : state) {
    MATRIX *m = MatrixAlloc(4, 4, MATRIX_TYPE_REAL);
    benchmark::DoNotOptimize(m);
    MatrixFree(&m);
  }
}
BENCHMARK(BM_Alloc4x4);

static void BM_Alloc3x3InBuffer(benchmark::State &state) {
  for (auto _ : state) {
    // Declared inside the loop, so setting it up is part of the time.
    MatrixBuffer buf;
    MATRIX *m = MatrixAlloc2(3, 3, MATRIX_TYPE_REAL, &buf);
    benchmark::DoNotOptimize(m);
    MatrixFree(&m);
  }
}
BENCHMARK(BM_Alloc3x3InBuffer);

static MATRIX *geometry() {
  MATRIX *m = MatrixIdentity(4, nullptr);
  // Indices start at 1. The determinant is -1.2 * (1 + 0.9 * 1.1) = -2.388, so BM_Inverse4x4 gets
  // an invertible matrix.
  m->rptr[1][1] = -1.2f;
  m->rptr[1][4] = 128;
  m->rptr[2][3] = 0.9f;
  m->rptr[3][2] = -1.1f;
  m->rptr[3][4] = -90;
  return m;
}

static void BM_Multiply4x4(benchmark::State &state) {
  MATRIX *a = geometry(), *b = geometry(), *c = MatrixAlloc(4, 4, MATRIX_TYPE_REAL);
  for (auto _ : state)
    benchmark::DoNotOptimize(MatrixMultiply(a, b, c));
  MatrixFree(&a);
  MatrixFree(&b);
  MatrixFree(&c);
}
BENCHMARK(BM_Multiply4x4);

static void BM_Inverse4x4(benchmark::State &state) {
  MATRIX *a = geometry(), *out = MatrixAlloc(4, 4, MATRIX_TYPE_REAL);
  for (auto _ : state)
    benchmark::DoNotOptimize(MatrixInverse(a, out));
  MatrixFree(&a);
  MatrixFree(&out);
}
BENCHMARK(BM_Inverse4x4);
