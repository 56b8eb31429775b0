/*
 * Measures one core's double-precision multiply-add throughput with scalar, AVX2 and AVX-512
 * kernels that share PEAK_BODY, each doing eight accumulator updates per iteration. Rate runs a
 * kernel once briefly to warm up, then times three runs and keeps the best rate per
 * lane-operation. The vector Peak functions check the processor at run time and return 0 when it
 * lacks the instruction set.
 */
#include "bench_util.h"

// Eight independent accumulators hide the add latency; the empty asm makes the
// multiplier opaque every iteration, so the products cannot be hoisted out of the
// loop. Counts separate multiplies and adds, since the engine never fuses them.
#define PEAK_BODY(T, CONSTRAINT)                                                              \
    T a0 = zero, a1 = zero, a2 = zero, a3 = zero, a4 = zero, a5 = zero, a6 = zero, a7 = zero; \
    T y0 = one, y1 = one;                                                                     \
    for (long i = 0; i < iterations; ++i) {                                                   \
        asm volatile("" : CONSTRAINT(y0), CONSTRAINT(y1));                                    \
        a0 = a0 + x0 * y0;                                                                    \
        a1 = a1 + x1 * y0;                                                                    \
        a2 = a2 + x2 * y0;                                                                    \
        a3 = a3 + x3 * y0;                                                                    \
        a4 = a4 + x0 * y1;                                                                    \
        a5 = a5 + x1 * y1;                                                                    \
        a6 = a6 + x2 * y1;                                                                    \
        a7 = a7 + x3 * y1;                                                                    \
    }                                                                                         \
    T s = ((a0 + a1) + (a2 + a3)) + ((a4 + a5) + (a6 + a7));

namespace {

// Four doubles in a 256-bit GCC vector; V8 below holds eight in 512 bits.
typedef double V4 __attribute__((vector_size(32)));
typedef double V8 __attribute__((vector_size(64)));

__attribute__((noinline)) double Scalar(long iterations) {
    const double zero = 0.0, one = 1.0;
    const double x0 = 1e-9, x1 = 2e-9, x2 = 3e-9, x3 = 4e-9;
    // "+x" keeps y0 and y1 in SSE/AVX registers; the AVX-512 kernel uses "+v", which also allows
    // the registers only AVX-512 can address.
    PEAK_BODY(double, "+x")
    return s;
}

__attribute__((noinline, target("avx2"))) double Avx2(long iterations) {
    const V4 zero = {0, 0, 0, 0}, one = {1, 1, 1, 1};
    const V4 x0 = zero + 1e-9, x1 = zero + 2e-9, x2 = zero + 3e-9, x3 = zero + 4e-9;
    PEAK_BODY(V4, "+x")
    return s[0] + s[3];
}

__attribute__((noinline, target("avx512f"))) double Avx512(long iterations) {
    const V8 zero = {0, 0, 0, 0, 0, 0, 0, 0}, one = zero + 1.0;
    const V8 x0 = zero + 1e-9, x1 = zero + 2e-9, x2 = zero + 3e-9, x3 = zero + 4e-9;
    PEAK_BODY(V8, "+v")
    return s[0] + s[7];
}

// Each kernel result is stored here so the calls cannot be removed.
volatile double sink;

// Best of three timed runs of ~0.2 s each.
template <class F>
double Rate(F kernel, int lanes) {
    const long iterations = 50000000;
    kernel(iterations / 10);  // warm up clocks
    double best = 0.0;
    for (int r = 0; r < 3; ++r) {
        bench::Stopwatch watch;
        sink = kernel(iterations);
        // Eight updates per iteration per lane; for AVX2, 5e7 iterations × 8 × 4 lanes = 1.6e9 per
        // run.
        const double rate = double(iterations) * 8.0 * lanes / watch.Seconds();
        if (rate > best) best = rate;
    }
    return best;
}

}  // namespace

namespace bench {

double ScalarPeak() {
    return Rate(Scalar, 1);
}

double Avx2Peak() {
    __builtin_cpu_init();
    // The kernel compiled for AVX2 runs only on a processor that reports the feature; otherwise
    // the result is 0.
    return __builtin_cpu_supports("avx2") ? Rate(Avx2, 4) : 0.0;
}

double Avx512Peak() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512f") ? Rate(Avx512, 8) : 0.0;
}

}  // namespace bench
