// The explicit-SIMD (ESIMD) subset that vantrel's kernels are written in,
// running on the host: vectors of sycl::half, float and 32-bit or 8-bit
// integers; views of lane runs; block loads and stores of global memory with
// cache hints; the work-group's shared local memory; barriers.
//
// Numerics: every binary16 add, subtract, multiply and divide is rounded to
// binary16 on its own, to nearest even, exactly as the device's half
// instructions do; nothing is fused or widened. Float lanes are plain IEEE
// single precision (the build disables contraction).
#pragma once

#include <sycl/sycl.hpp>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <type_traits>
#include <utility>

#if defined(__AVX512F__) || defined(__F16C__)
#include <immintrin.h>
#endif

#define SYCL_ESIMD_KERNEL
#define SYCL_ESIMD_FUNCTION

namespace sycl_host::detail {
// Shared local memory of the work-group that the calling work-item belongs to,
// and what runs that group's work-items on this thread.
struct slm_state {
  uint8_t* base = nullptr;
  uint32_t size = 0;      // bytes declared by slm_init
  void* runner = nullptr;  // the thread's work-group runner; none outside a kernel
};
// A work-group runs on one thread from start to end, so this is the calling
// thread's own record, at an address that never changes: a kernel may look
// it up once (const), even though the executor updates it for every group.
// Barriers take it from the kernel, which then finds its thread's record once
// rather than at every barrier.
__attribute__((const)) slm_state& current_slm() noexcept;
void slm_init(uint32_t bytes);
void work_group_barrier(slm_state& thread);
[[noreturn]] void slm_violation(uint32_t offset, uint32_t bytes, uint32_t declared, const char* what);
}  // namespace sycl_host::detail

namespace sycl {
inline namespace _V1 {
namespace ext::intel::esimd {

template <typename T, int N>
class simd;
template <typename T, int N, int Stride>
class simd_view;

namespace detail {

// Construction of a vector whose every lane is written next: nothing to
// leave unspecified, so nothing to poison.
struct all_lanes_written_t {};
inline constexpr all_lanes_written_t all_lanes_written{};

template <typename T>
inline constexpr bool is_supported_element =
    std::is_same_v<T, sycl::half> || std::is_same_v<T, float> || std::is_same_v<T, uint32_t> ||
    std::is_same_v<T, int32_t> || std::is_same_v<T, uint16_t> || std::is_same_v<T, uint8_t>;

struct add_op {
  template <typename T>
  T operator()(T a, T b) const { return a + b; }
};
struct sub_op {
  template <typename T>
  T operator()(T a, T b) const { return a - b; }
};
struct mul_op {
  template <typename T>
  T operator()(T a, T b) const { return a * b; }
};
struct div_op {
  template <typename T>
  T operator()(T a, T b) const { return a / b; }
};

// r[i] = op(a[i * sa], b[i * sb]) for i < n; sa or sb 0 broadcasts a lane.
template <typename T, typename Op>
inline void lanes(const T* a, int sa, const T* b, int sb, T* r, int n, Op op) {
  if (sa == 1 && sb == 1) {
    for (int i = 0; i < n; ++i) r[i] = op(a[i], b[i]);
  } else if (sa == 1 && sb == 0) {
    const T y = *b;
    for (int i = 0; i < n; ++i) r[i] = op(a[i], y);
  } else if (sa == 0 && sb == 1) {
    const T x = *a;
    for (int i = 0; i < n; ++i) r[i] = op(x, b[i]);
  } else {
    for (int i = 0; i < n; ++i) r[i] = op(a[i * sa], b[i * sb]);
  }
}

#if defined(__F16C__)
// The first `rest` (1..7) lanes at p, the others unspecified; one vector move
// each for the common counts 1, 2 and 4 (no trip through a general register).
inline __m128i partial_lanes(const sycl::half* p, int rest) {
  switch (rest) {
    case 1: return _mm_loadu_si16(p);
    case 2: return _mm_loadu_si32(p);
    case 4: return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
    default: {
      __m128i v = _mm_setzero_si128();
      std::memcpy(&v, static_cast<const void*>(p), sizeof(sycl::half) * static_cast<size_t>(rest));
      return v;
    }
  }
}
inline void store_partial_lanes(sycl::half* p, int rest, __m128i v) {
  switch (rest) {
    case 1: _mm_storeu_si16(p, v); return;
    case 2: _mm_storeu_si32(p, v); return;
    case 4: _mm_storel_epi64(reinterpret_cast<__m128i*>(p), v); return;
    default: std::memcpy(static_cast<void*>(p), &v, sizeof(sycl::half) * static_cast<size_t>(rest));
  }
}
#endif

#if defined(__AVX512FP16__) && defined(__AVX512VL__)
#define VANTREL_NATIVE_BINARY16_LANES 1
// Native binary16 lanes: each instruction rounds its own result.
template <typename Op>
inline __m512h ph512(__m512h a, __m512h b, Op) {
  if constexpr (std::is_same_v<Op, add_op>) return _mm512_add_ph(a, b);
  if constexpr (std::is_same_v<Op, sub_op>) return _mm512_sub_ph(a, b);
  if constexpr (std::is_same_v<Op, mul_op>) return _mm512_mul_ph(a, b);
  if constexpr (std::is_same_v<Op, div_op>) return _mm512_div_ph(a, b);
}
template <typename Op>
inline __m256h ph256(__m256h a, __m256h b, Op) {
  if constexpr (std::is_same_v<Op, add_op>) return _mm256_add_ph(a, b);
  if constexpr (std::is_same_v<Op, sub_op>) return _mm256_sub_ph(a, b);
  if constexpr (std::is_same_v<Op, mul_op>) return _mm256_mul_ph(a, b);
  if constexpr (std::is_same_v<Op, div_op>) return _mm256_div_ph(a, b);
}
template <typename Op>
inline __m128h ph128(__m128h a, __m128h b, Op) {
  if constexpr (std::is_same_v<Op, add_op>) return _mm_add_ph(a, b);
  if constexpr (std::is_same_v<Op, sub_op>) return _mm_sub_ph(a, b);
  if constexpr (std::is_same_v<Op, mul_op>) return _mm_mul_ph(a, b);
  if constexpr (std::is_same_v<Op, div_op>) return _mm_div_ph(a, b);
}
template <typename Op>
inline void native_lanes(const sycl::half* a, int sa, const sycl::half* b, int sb, sycl::half* r, int n,
                         Op op) {
  if (sa > 1 || sb > 1) {
    for (int i = 0; i < n; ++i) r[i] = op(a[i * sa], b[i * sb]);
    return;
  }
  const __m512h ab = sa ? _mm512_setzero_ph() : _mm512_castsi512_ph(_mm512_set1_epi16(static_cast<short>(a->bits())));
  const __m512h bb = sb ? _mm512_setzero_ph() : _mm512_castsi512_ph(_mm512_set1_epi16(static_cast<short>(b->bits())));
  int i = 0;
  for (; i + 32 <= n; i += 32) {
    const __m512h x = sa ? _mm512_loadu_ph(a + i) : ab;
    const __m512h y = sb ? _mm512_loadu_ph(b + i) : bb;
    _mm512_storeu_ph(r + i, ph512(x, y, op));
  }
  if (i + 16 <= n) {  // unmasked where possible: masked loads cannot take a value from a pending store
    const __m256h x = sa ? _mm256_loadu_ph(a + i) : _mm256_castsi256_ph(_mm256_set1_epi16(static_cast<short>(a->bits())));
    const __m256h y = sb ? _mm256_loadu_ph(b + i) : _mm256_castsi256_ph(_mm256_set1_epi16(static_cast<short>(b->bits())));
    _mm256_storeu_ph(r + i, ph256(x, y, op));
    i += 16;
  }
  if (i + 8 <= n) {
    const __m128h x = sa ? _mm_loadu_ph(a + i) : _mm_castsi128_ph(_mm_set1_epi16(static_cast<short>(a->bits())));
    const __m128h y = sb ? _mm_loadu_ph(b + i) : _mm_castsi128_ph(_mm_set1_epi16(static_cast<short>(b->bits())));
    _mm_storeu_ph(r + i, ph128(x, y, op));
    i += 8;
  }
  if (i < n) {
    // The last 1..7 lanes as one partial vector. Exact-size moves rather than
    // masked ones: a masked load cannot take its value from a pending store,
    // which would stall every short fold.
    const int rest = n - i;
    const __m128i xi = sa ? partial_lanes(a + i, rest) : _mm_set1_epi16(static_cast<short>(a->bits()));
    const __m128i yi = sb ? partial_lanes(b + i, rest) : _mm_set1_epi16(static_cast<short>(b->bits()));
    store_partial_lanes(r + i, rest, _mm_castph_si128(ph128(_mm_castsi128_ph(xi), _mm_castsi128_ph(yi), op)));
  }
}
#endif

#if defined(__AVX512F__)
#define VANTREL_CONVERTED_BINARY16_LANES 1
// binary16 lanes on CPUs without binary16 arithmetic: each operand widened to
// single precision (exact), the operation in float, the result rounded once to
// binary16 (correctly rounded, see half_type.hpp). On a dependent chain this
// is one conversion, the float operation and one conversion back, the least
// an exact result costs while vectors hold binary16. Every lane count runs
// vectorised: whole runs of 16 lanes, then one of 8, then the last 1..7 lanes
// as one partial vector, so that the short folds of a reduction (8, 4, 2, 1
// lanes) cost one operation each rather than a scalar conversion per lane.
// The zero-masked forms of the 512-bit conversions: GCC 12's unmasked ones
// start from an undefined vector and warn that it is used uninitialized.
inline __m512 widen16(const sycl::half* p) {
  return _mm512_maskz_cvtph_ps(0xffff, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)));
}
inline void narrow16(sycl::half* p, __m512 z) {
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(p),
                      _mm512_maskz_cvtps_ph(0xffff, z, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC));
}
inline __m128i narrow8(__m256 z) { return _mm256_cvtps_ph(z, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC); }

template <typename Op>
inline void converted_lanes(const sycl::half* a, int sa, const sycl::half* b, int sb, sycl::half* r, int n,
                            Op op) {
  if (sa > 1 || sb > 1) {
    for (int i = 0; i < n; ++i) r[i] = sycl::half(op(float(a[i * sa]), float(b[i * sb])));
    return;
  }
  const float as = sa ? 0.0f : float(*a);
  const float bs = sb ? 0.0f : float(*b);
  int i = 0;
  if (n >= 16) {
    const __m512 ab = _mm512_set1_ps(as), bb = _mm512_set1_ps(bs);
    for (; i + 16 <= n; i += 16) narrow16(r + i, op(sa ? widen16(a + i) : ab, sb ? widen16(b + i) : bb));
  }
  if (i + 8 <= n) {
    const __m256 x = sa ? _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a + i))) : _mm256_set1_ps(as);
    const __m256 y = sb ? _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i))) : _mm256_set1_ps(bs);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(r + i), narrow8(op(x, y)));
    i += 8;
  }
  if (i < n) {
    // Lanes past `rest` hold zeros or the broadcast value; their results are dropped.
    const int rest = n - i;
    const __m256 x = sa ? _mm256_cvtph_ps(partial_lanes(a + i, rest)) : _mm256_set1_ps(as);
    const __m256 y = sb ? _mm256_cvtph_ps(partial_lanes(b + i, rest)) : _mm256_set1_ps(bs);
    store_partial_lanes(r + i, rest, narrow8(op(x, y)));
  }
}
#endif

#if defined(__F16C__) && defined(__AVX__)
#define VANTREL_F16C_BINARY16_LANES 1
// binary16 lanes on CPUs with F16C and AVX but without AVX-512: runs of 8
// lanes widened, the operation in float, rounded once to binary16; the last
// 1..7 lanes, and strided operands, one element at a time through
// sycl::half's own operators (rounded the same way).
template <typename Op>
inline void f16c_lanes(const sycl::half* a, int sa, const sycl::half* b, int sb, sycl::half* r, int n,
                       Op op) {
  int i = 0;
  if (sa <= 1 && sb <= 1) {
    const __m256 ab = _mm256_set1_ps(float(*a));
    const __m256 bb = _mm256_set1_ps(float(*b));
    for (; i + 8 <= n; i += 8) {
      const __m256 x = sa ? _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a + i))) : ab;
      const __m256 y = sb ? _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i))) : bb;
      __m256 z;
      if constexpr (std::is_same_v<Op, add_op>) z = _mm256_add_ps(x, y);
      if constexpr (std::is_same_v<Op, sub_op>) z = _mm256_sub_ps(x, y);
      if constexpr (std::is_same_v<Op, mul_op>) z = _mm256_mul_ps(x, y);
      if constexpr (std::is_same_v<Op, div_op>) z = _mm256_div_ps(x, y);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(r + i),
                       _mm256_cvtps_ph(z, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC));
    }
  }
  for (; i < n; ++i) r[i] = op(a[i * sa], b[i * sb]);
}
#endif

// The lane function that binary16 vectors use in this build, the best the
// target CPU has; without any, the element-wise loop above. Named here once,
// so that a test can check that it examines the very function in use.
#if defined(VANTREL_NATIVE_BINARY16_LANES)
template <typename Op>
inline constexpr auto binary16_lanes = &native_lanes<Op>;
#elif defined(VANTREL_CONVERTED_BINARY16_LANES)
template <typename Op>
inline constexpr auto binary16_lanes = &converted_lanes<Op>;
#elif defined(VANTREL_F16C_BINARY16_LANES)
template <typename Op>
inline constexpr auto binary16_lanes = &f16c_lanes<Op>;
#else
template <typename Op>
inline constexpr auto binary16_lanes = &lanes<sycl::half, Op>;
#endif
#if defined(VANTREL_NATIVE_BINARY16_LANES) || defined(VANTREL_CONVERTED_BINARY16_LANES) || \
    defined(VANTREL_F16C_BINARY16_LANES)
template <typename Op>
inline void lanes(const sycl::half* a, int sa, const sycl::half* b, int sb, sycl::half* r, int n, Op op) {
  binary16_lanes<Op>(a, sa, b, sb, r, n, op);
}
#endif


// Copies of vectors and blocks: `Bytes` bytes, in 32-byte pieces moved as
// register values. A block load assigned into a vector or view goes through
// the load's own vector (`tile.select<128, 1>(i)... = block_load<half, 128>(p)`);
// moved piece by piece, each piece goes from the load straight to its final
// place and the vector in between disappears, where one copy of the whole
// block (memcpy) would be written out and read back, 2 KiB a weight tile.
// 32 bytes rather than 64: with 512-bit moves the K = 4096 linear kernel ran
// a fifth slower from memory on all cores of an AVX-512 host.
using piece32 = char __attribute__((vector_size(32), aligned(1), may_alias));
template <size_t... I>
inline void move_pieces(char* dst, const char* src, std::index_sequence<I...>) {
  ((*reinterpret_cast<piece32*>(dst + 32 * I) = *reinterpret_cast<const piece32*>(src + 32 * I)), ...);
}
template <size_t Bytes>
inline void move_bytes(void* dst, const void* src) {
  constexpr size_t whole = Bytes <= 4096 ? Bytes / 32 : 0;  // larger ones as one memcpy
  char* d = static_cast<char*>(dst);
  const char* s = static_cast<const char*>(src);
  move_pieces(d, s, std::make_index_sequence<whole>{});
  if constexpr (Bytes > 32 * whole) std::memcpy(d + 32 * whole, s + 32 * whole, Bytes - 32 * whole);
}

// Element conversion between lane types; half <-> float is vectorised.
template <typename To, typename From>
inline void convert(const From* src, int stride, To* dst, int n) {
  if constexpr (std::is_same_v<To, From>) {
    if (stride == 1) {
      std::memcpy(dst, src, sizeof(To) * n);
    } else {
      for (int i = 0; i < n; ++i) dst[i] = src[i * stride];
    }
    return;
  }
  int i = 0;
#if defined(__AVX512F__)
  if (stride == 1) {
    if constexpr (std::is_same_v<From, sycl::half> && std::is_same_v<To, float>) {
      for (; i + 16 <= n; i += 16)
        _mm512_storeu_ps(dst + i, widen16(src + i));
    } else if constexpr (std::is_same_v<From, float> && std::is_same_v<To, sycl::half>) {
      for (; i + 16 <= n; i += 16)
        narrow16(dst + i, _mm512_loadu_ps(src + i));
    }
  }
#endif
  for (; i < n; ++i) {
    if constexpr (std::is_same_v<To, sycl::half> || std::is_same_v<From, sycl::half>)
      dst[i] = To(static_cast<float>(src[i * stride]));
    else
      dst[i] = static_cast<To>(src[i * stride]);
  }
}

}  // namespace detail

// ---------------------------------------------------------------- simd

template <typename T, int N>
class simd {
  static_assert(detail::is_supported_element<T>, "unsupported simd element type");
  static_assert(N > 0, "a simd vector has at least one lane");

 public:
  using element_type = T;
  static constexpr int length = N;

  // A fresh vector's lanes are unspecified, as on the device (registers hold
  // whatever they held). Checked mode fills them with all-ones bits, NaN in
  // every floating-point width, so that a kernel reading a lane it never
  // wrote shows it in its results.
  simd() {
    if (sycl_host::checked_mode()) std::memset(static_cast<void*>(v_), 0xff, sizeof v_);
  }
  explicit simd(detail::all_lanes_written_t) {}
  simd(T broadcast) {  // NOLINT: broadcast is implicit as on the device
    for (int i = 0; i < N; ++i) v_[i] = broadcast;
  }
  template <typename U, typename = std::enable_if_t<std::is_arithmetic_v<U> && !std::is_same_v<U, T>>>
  simd(U broadcast) : simd(T(broadcast)) {}  // NOLINT
  // base, base + step, base + 2 * step, ...
  simd(T base, T step) {
    T x = base;
    for (int i = 0; i < N; ++i, x = x + step) v_[i] = x;
  }
  simd(const simd& o) { detail::move_bytes<sizeof v_>(v_, o.v_); }
  simd& operator=(const simd& o) {
    detail::move_bytes<sizeof v_>(v_, o.v_);
    return *this;
  }
  template <typename U, typename = std::enable_if_t<!std::is_same_v<U, T>>>
  simd(const simd<U, N>& o) {  // NOLINT: lane-wise conversion
    detail::convert<T, U>(o.data(), 1, v_, N);
  }
  template <typename U, int S>
  simd(const simd_view<U, N, S>& view) {  // NOLINT
    detail::convert<T, U>(view.base(), S, v_, N);
  }

  T operator[](int i) const { return v_[i]; }
  T& operator[](int i) { return v_[i]; }

  template <int n, int stride = 1>
  simd_view<T, n, stride> select(int offset = 0) {
    static_assert(n >= 1 && stride >= 1, "select needs at least one lane and a positive stride");
    return simd_view<T, n, stride>(v_ + offset);
  }
  template <int n, int stride = 1>
  simd<T, n> select(int offset = 0) const {
    simd<T, n> r(detail::all_lanes_written);
    detail::convert<T, T>(v_ + offset, stride, r.data(), n);
    return r;
  }
  // The same storage seen as elements of another type.
  template <typename U>
  simd<U, N * sizeof(T) / sizeof(U)>& bit_cast_view() {
    static_assert((N * sizeof(T)) % sizeof(U) == 0, "storage must split into whole elements");
    return *reinterpret_cast<simd<U, N * sizeof(T) / sizeof(U)>*>(this);
  }
  template <typename U>
  const simd<U, N * sizeof(T) / sizeof(U)>& bit_cast_view() const {
    static_assert((N * sizeof(T)) % sizeof(U) == 0, "storage must split into whole elements");
    return *reinterpret_cast<const simd<U, N * sizeof(T) / sizeof(U)>*>(this);
  }

  // Plain host copies (not device block accesses).
  void copy_from(const T* p) { std::memcpy(v_, p, sizeof v_); }
  void copy_to(T* p) const { std::memcpy(p, v_, sizeof v_); }

  T* data() { return v_; }
  const T* data() const { return v_; }

  simd& operator+=(const simd& o) { detail::lanes(v_, 1, o.v_, 1, v_, N, detail::add_op{}); return *this; }
  simd& operator-=(const simd& o) { detail::lanes(v_, 1, o.v_, 1, v_, N, detail::sub_op{}); return *this; }
  simd& operator*=(const simd& o) { detail::lanes(v_, 1, o.v_, 1, v_, N, detail::mul_op{}); return *this; }
  simd& operator/=(const simd& o) { detail::lanes(v_, 1, o.v_, 1, v_, N, detail::div_op{}); return *this; }
  simd& operator+=(T s) { detail::lanes(v_, 1, &s, 0, v_, N, detail::add_op{}); return *this; }
  simd& operator-=(T s) { detail::lanes(v_, 1, &s, 0, v_, N, detail::sub_op{}); return *this; }
  simd& operator*=(T s) { detail::lanes(v_, 1, &s, 0, v_, N, detail::mul_op{}); return *this; }
  simd& operator/=(T s) { detail::lanes(v_, 1, &s, 0, v_, N, detail::div_op{}); return *this; }
  template <int S> simd& operator+=(const simd_view<T, N, S>& o) { return *this += simd(o); }
  template <int S> simd& operator*=(const simd_view<T, N, S>& o) { return *this *= simd(o); }

  simd operator-() const {
    simd r(detail::all_lanes_written);
    for (int i = 0; i < N; ++i) r.v_[i] = -v_[i];
    return r;
  }

#define VANTREL_SIMD_BINOP(sym, op)                                                        \
  friend simd operator sym(const simd& a, const simd& b) {                                 \
    simd r(detail::all_lanes_written);                                                     \
    detail::lanes(a.v_, 1, b.v_, 1, r.v_, N, detail::op{});                                \
    return r;                                                                              \
  }                                                                                        \
  friend simd operator sym(const simd& a, T b) {                                           \
    simd r(detail::all_lanes_written);                                                     \
    detail::lanes(a.v_, 1, &b, 0, r.v_, N, detail::op{});                                  \
    return r;                                                                              \
  }                                                                                        \
  friend simd operator sym(T a, const simd& b) {                                           \
    simd r(detail::all_lanes_written);                                                     \
    detail::lanes(&a, 0, b.v_, 1, r.v_, N, detail::op{});                                  \
    return r;                                                                              \
  }
  VANTREL_SIMD_BINOP(+, add_op)
  VANTREL_SIMD_BINOP(-, sub_op)
  VANTREL_SIMD_BINOP(*, mul_op)
  VANTREL_SIMD_BINOP(/, div_op)
#undef VANTREL_SIMD_BINOP

 private:
  // The lanes as raw storage: no constructor of this class initialises them
  // unless it says so (sycl::half's own default constructor zeroes its bits,
  // which would clear every fresh vector, such as a 2 KiB weight tile that
  // its block loads then overwrite).
  union {
    alignas(sizeof(T) * N >= 64 ? 64 : (sizeof(T) * N >= 32 ? 32 : alignof(T))) T v_[N];
  };
};

// ---------------------------------------------------------------- simd_view

// A run of n lanes, `Stride` apart, of a vector; reading gives a simd<T, n>,
// assigning writes through to the vector.
template <typename T, int N, int Stride>
class simd_view {
 public:
  explicit simd_view(T* base) : p_(base) {}
  simd_view(const simd_view&) = default;

  simd<T, N> read() const { return simd<T, N>(*this); }
  operator simd<T, N>() const { return read(); }  // NOLINT

  simd_view& operator=(const simd<T, N>& v) {
    if constexpr (Stride == 1)
      detail::move_bytes<sizeof(T) * N>(p_, v.data());
    else
      for (int i = 0; i < N; ++i) p_[i * Stride] = v[i];
    return *this;
  }
  simd_view& operator=(const simd_view& o) { return *this = o.read(); }
  template <int S>
  simd_view& operator=(const simd_view<T, N, S>& o) { return *this = o.read(); }
  simd_view& operator=(T s) { return *this = simd<T, N>(s); }

  simd_view& operator+=(const simd<T, N>& v) { return apply(v.data(), 1, detail::add_op{}); }
  simd_view& operator-=(const simd<T, N>& v) { return apply(v.data(), 1, detail::sub_op{}); }
  simd_view& operator*=(const simd<T, N>& v) { return apply(v.data(), 1, detail::mul_op{}); }
  simd_view& operator+=(T s) { return apply(&s, 0, detail::add_op{}); }
  simd_view& operator*=(T s) { return apply(&s, 0, detail::mul_op{}); }
  template <int S>
  simd_view& operator+=(const simd_view<T, N, S>& o) { return *this += o.read(); }

  T operator[](int i) const { return p_[i * Stride]; }
  T& operator[](int i) { return p_[i * Stride]; }

  template <int n, int stride = 1>
  simd_view<T, n, stride * Stride> select(int offset = 0) {
    return simd_view<T, n, stride * Stride>(p_ + offset * Stride);
  }
  template <typename U>
  simd<U, N * sizeof(T) / sizeof(U)>& bit_cast_view() {
    static_assert(Stride == 1, "only a contiguous run can be viewed as another type");
    return *reinterpret_cast<simd<U, N * sizeof(T) / sizeof(U)>*>(p_);
  }

  T* base() const { return p_; }

#define VANTREL_VIEW_BINOP(sym)                                                              \
  friend simd<T, N> operator sym(const simd_view& a, const simd_view& b) { return a.read() sym b.read(); } \
  friend simd<T, N> operator sym(const simd_view& a, const simd<T, N>& b) { return a.read() sym b; }       \
  friend simd<T, N> operator sym(const simd<T, N>& a, const simd_view& b) { return a sym b.read(); }       \
  friend simd<T, N> operator sym(const simd_view& a, T b) { return a.read() sym b; }                      \
  friend simd<T, N> operator sym(T a, const simd_view& b) { return a sym b.read(); }
  VANTREL_VIEW_BINOP(+)
  VANTREL_VIEW_BINOP(-)
  VANTREL_VIEW_BINOP(*)
  VANTREL_VIEW_BINOP(/)
#undef VANTREL_VIEW_BINOP

 private:
  template <typename Op>
  simd_view& apply(const T* b, int sb, Op op) {
    if constexpr (Stride == 1) {
      detail::lanes(p_, 1, b, sb, p_, N, op);
    } else {
      simd<T, N> a = read();
      detail::lanes(a.data(), 1, b, sb, a.data(), N, op);
      *this = a;
    }
    return *this;
  }
  T* p_;
};

// ---------------------------------------------------------------- math

// exp2 as the device's native instruction computes it; here the host's exp2f.
template <int N>
simd<float, N> exp2(const simd<float, N>& x) {
  simd<float, N> r(detail::all_lanes_written);
  for (int i = 0; i < N; ++i) r[i] = std::exp2(x[i]);
  return r;
}
inline float native_exp2(float x) { return std::exp2(x); }
template <int N>
simd<float, N> native_exp2(const simd<float, N>& x) { return exp2(x); }

// 1 / x per lane.
template <int N>
simd<float, N> inv(const simd<float, N>& x) { return 1.0f / x; }

// Sum of the lanes, added in lane order.
template <typename T, int N>
T reduce_sum(const simd<T, N>& v) {
  T s = v[0];
  for (int i = 1; i < N; ++i) s = s + v[i];
  return s;
}

// ---------------------------------------------------------------- global memory

namespace detail {
// The memory system reads ahead of a stream of block loads, as a device's
// does: each block load also starts fetching the block read_ahead_bytes
// further on, into the cache. Kernels read their operands in runs of
// neighbouring blocks (consecutive work-items take consecutive tiles, a
// work-item walks consecutive rows), so that block is usually one that the
// next work-item, or a later step of this one, loads, and its fetch overlaps
// the arithmetic in between. The CPU's own prefetchers stop at every 4 KiB
// page and need a few misses to start again: with 2 KiB tiles, at every other
// work-item. A fetch past the end of an allocation is harmless: prefetches
// never fault.
inline constexpr uintptr_t read_ahead_bytes = 2048;
inline void read_ahead(const void* addr, size_t bytes) {
  const uintptr_t from = reinterpret_cast<uintptr_t>(addr) + read_ahead_bytes;
  for (uintptr_t line = from & ~uintptr_t(63); line < from + bytes; line += 64)
    __builtin_prefetch(reinterpret_cast<const void*>(line));
}
}  // namespace detail

// N consecutive elements from one address, as one block; the address must be
// a multiple of 4 bytes and the block must lie in one device allocation.
template <typename T, int N>
simd<T, N> block_load(const T* addr) {
  if (sycl_host::checked_mode()) sycl_host::check_global_access(addr, sizeof(T) * N, "block load");
  simd<T, N> r(detail::all_lanes_written);
  detail::move_bytes<sizeof(T) * N>(r.data(), addr);
  detail::read_ahead(addr, sizeof(T) * N);
  return r;
}
template <typename T, int N>
void block_store(T* addr, const simd<T, N>& vals) {
  if (sycl_host::checked_mode()) sycl_host::check_global_access(addr, sizeof(T) * N, "block store");
  detail::move_bytes<sizeof(T) * N>(addr, vals.data());
}

// ---------------------------------------------------------------- shared local memory

// Declares the work-group's shared local memory; every work-item calls it at
// kernel start with the same size.
template <uint32_t Size>
void slm_init() { sycl_host::detail::slm_init(Size); }
inline void slm_init(uint32_t size) { sycl_host::detail::slm_init(size); }

namespace detail {
inline uint8_t* slm_address(uint32_t offset, uint32_t bytes, const char* what) {
  auto& slm = sycl_host::detail::current_slm();
  if (sycl_host::checked_mode() && (uint64_t(offset) + bytes > slm.size || offset % 4 != 0))
    sycl_host::detail::slm_violation(offset, bytes, slm.size, what);
  return slm.base + offset;
}
}  // namespace detail

template <typename T, int N>
simd<T, N> slm_block_load(uint32_t byte_offset) {
  simd<T, N> r(detail::all_lanes_written);
  detail::move_bytes<sizeof(T) * N>(
      r.data(), detail::slm_address(byte_offset, sizeof(T) * N, "shared local memory block load"));
  return r;
}
template <typename T, int N>
void slm_block_store(uint32_t byte_offset, const simd<T, N>& vals) {
  detail::move_bytes<sizeof(T) * N>(
      detail::slm_address(byte_offset, sizeof(T) * N, "shared local memory block store"), vals.data());
}
// One element per lane, lane i to byte offset offsets[i]; 32-bit elements.
template <typename T, int N>
void slm_scatter(const simd<uint32_t, N>& byte_offsets, const simd<T, N>& vals) {
  static_assert(sizeof(T) == 4, "shared local memory scatter moves 32-bit elements");
  for (int i = 0; i < N; ++i)
    std::memcpy(detail::slm_address(byte_offsets[i], 4, "shared local memory scatter"), &vals.data()[i], 4);
}
template <typename T, int N>
simd<T, N> slm_gather(const simd<uint32_t, N>& byte_offsets) {
  static_assert(sizeof(T) == 4, "shared local memory gather moves 32-bit elements");
  simd<T, N> r(detail::all_lanes_written);
  for (int i = 0; i < N; ++i)
    std::memcpy(&r.data()[i], detail::slm_address(byte_offsets[i], 4, "shared local memory gather"), 4);
  return r;
}

// ---------------------------------------------------------------- synchronisation

enum fence_mask : uint8_t {
  global_coherent_fence = 0x01,
  l3_flush_instructions = 0x02,
  l3_flush_texture_data = 0x04,
  l3_flush_constant_data = 0x08,
  l3_flush_rw_data = 0x10,
  local_barrier = 0x20,
  l1_flush_ro_data = 0x40,
  sw_barrier = 0x80,
};
// Work-items of a group share one thread's memory here: fences order nothing further.
template <uint8_t Mask>
void fence() {}
// Fence on shared local memory (mask 0x21), then the work-group barrier.
inline void barrier() {
  fence<local_barrier | global_coherent_fence>();
  sycl_host::detail::work_group_barrier(sycl_host::detail::current_slm());
}

}  // namespace ext::intel::esimd

namespace ext::intel::experimental::esimd {

using sycl::ext::intel::esimd::simd;

enum class cache_hint : uint8_t {
  none = 0,
  uncached = 1,
  cached = 2,
  write_back = 3,
  write_through = 4,
  streaming = 5,
  read_invalidate = 6,
};
enum class lsc_data_size : uint8_t { default_size = 0, u8 = 1, u16 = 2, u32 = 3, u64 = 4 };

// Transposed block load of NElts elements from one address. The cache hints
// steer the device's L1 and L3; the host has nothing to steer.
template <typename T, int NElts = 1, lsc_data_size DS = lsc_data_size::default_size,
          cache_hint L1H = cache_hint::none, cache_hint L3H = cache_hint::none>
simd<T, NElts> lsc_block_load(const T* p) {
  return sycl::ext::intel::esimd::block_load<T, NElts>(p);
}
template <typename T, int NElts = 1, lsc_data_size DS = lsc_data_size::default_size,
          cache_hint L1H = cache_hint::none, cache_hint L3H = cache_hint::none>
void lsc_block_store(T* p, const simd<T, NElts>& vals) {
  sycl::ext::intel::esimd::block_store<T, NElts>(p, vals);
}

}  // namespace ext::intel::experimental::esimd

namespace native {
inline float exp2(float x) { return std::exp2(x); }
inline float recip(float x) { return 1.0f / x; }
}  // namespace native

}  // namespace _V1
}  // namespace sycl
