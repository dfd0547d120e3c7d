#pragma once
// Scalar and 4-lane SIMD maths of the runtime. Quaternions are (x, y, z, w) with Hamilton
// products: `a * b` applies `b` first. Pure functions, no state; safe from any thread.

#include <xmmintrin.h>
#include <emmintrin.h>

#include <cmath>
#include <cstdint>

namespace Rig {

// ---------------------------------------------------------------------------------------------
// Scalar types (offline code, tests, IK set-up)

struct Float3 {
  float x = 0.f, y = 0.f, z = 0.f;

  static constexpr Float3 Zero() { return {0.f, 0.f, 0.f}; }
  static constexpr Float3 One() { return {1.f, 1.f, 1.f}; }

  friend constexpr Float3 operator+(Float3 a, Float3 b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
  friend constexpr Float3 operator-(Float3 a, Float3 b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
  friend constexpr Float3 operator-(Float3 a) { return {-a.x, -a.y, -a.z}; }
  friend constexpr Float3 operator*(Float3 a, float s) { return {a.x * s, a.y * s, a.z * s}; }
  friend constexpr Float3 operator*(float s, Float3 a) { return a * s; }
  friend constexpr Float3 operator*(Float3 a, Float3 b) { return {a.x * b.x, a.y * b.y, a.z * b.z}; }
  friend constexpr Float3 operator/(Float3 a, float s) { return {a.x / s, a.y / s, a.z / s}; }
  friend constexpr bool operator==(Float3 a, Float3 b) = default;
};

inline constexpr float Dot(Float3 a, Float3 b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
inline constexpr Float3 Cross(Float3 a, Float3 b) {
  return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}
inline float Length(Float3 a) { return std::sqrt(Dot(a, a)); }
inline constexpr float LengthSqr(Float3 a) { return Dot(a, a); }
// Zero-length input is returned unchanged.
inline Float3 Normalize(Float3 a) {
  const float len2 = Dot(a, a);
  return len2 > 0.f ? a * (1.f / std::sqrt(len2)) : a;
}
inline constexpr Float3 Lerp(Float3 a, Float3 b, float t) { return a * (1.f - t) + b * t; }

struct Quaternion {
  float x = 0.f, y = 0.f, z = 0.f, w = 1.f;

  static constexpr Quaternion Identity() { return {0.f, 0.f, 0.f, 1.f}; }
  friend constexpr bool operator==(Quaternion a, Quaternion b) = default;
};

inline constexpr Quaternion operator*(Quaternion a, Quaternion b) {
  return {a.w * b.x + a.x * b.w + a.y * b.z - a.z * b.y, a.w * b.y + a.y * b.w + a.z * b.x - a.x * b.z,
          a.w * b.z + a.z * b.w + a.x * b.y - a.y * b.x, a.w * b.w - a.x * b.x - a.y * b.y - a.z * b.z};
}
inline constexpr Quaternion operator-(Quaternion q) { return {-q.x, -q.y, -q.z, -q.w}; }
inline constexpr Quaternion Conjugate(Quaternion q) { return {-q.x, -q.y, -q.z, q.w}; }
inline constexpr float Dot(Quaternion a, Quaternion b) { return a.x * b.x + a.y * b.y + a.z * b.z + a.w * b.w; }
inline float Length(Quaternion q) { return std::sqrt(Dot(q, q)); }
// Zero-length input becomes the identity.
inline Quaternion Normalize(Quaternion q) {
  const float len2 = Dot(q, q);
  if (!(len2 > 0.f)) return Quaternion::Identity();
  const float inv = 1.f / std::sqrt(len2);
  return {q.x * inv, q.y * inv, q.z * inv, q.w * inv};
}
// |len² − 1| < 1e-6.
inline bool IsNormalized(Quaternion q) { return std::fabs(Dot(q, q) - 1.f) < 1e-6f; }
inline bool IsNormalized(Float3 v) { return std::fabs(Dot(v, v) - 1.f) < 1e-6f; }
// The looser test the IK jobs validate with: |len² − 1| < 2e-3.
inline bool IsNormalizedEst(Float3 v) { return std::fabs(Dot(v, v) - 1.f) < 2e-3f; }
inline bool IsNormalizedEst(Quaternion q) { return std::fabs(Dot(q, q) - 1.f) < 2e-3f; }

// `axis` must be unit length; `angle` in radians.
inline Quaternion QuaternionFromAxisAngle(Float3 axis, float angle) {
  const float h = angle * 0.5f, s = std::sin(h);
  return {axis.x * s, axis.y * s, axis.z * s, std::cos(h)};
}
// Euler angles in radians, composed as qz * qy * qx (x applied first).
inline Quaternion QuaternionFromEuler(float x, float y, float z) {
  return QuaternionFromAxisAngle({0, 0, 1}, z) * QuaternionFromAxisAngle({0, 1, 0}, y) *
         QuaternionFromAxisAngle({1, 0, 0}, x);
}
// Shortest arc that turns unit vector `from` onto unit vector `to`; a half turn about an axis
// perpendicular to `from` when they are opposite.
Quaternion QuaternionFromUnitVectors(Float3 from, Float3 to);
inline Float3 TransformVector(Quaternion q, Float3 v) {
  const Float3 u{q.x, q.y, q.z};
  const Float3 t = Cross(u, v) * 2.f;
  return v + t * q.w + Cross(u, t);
}
// Normalised lerp along the shortest path.
inline Quaternion NLerp(Quaternion a, Quaternion b, float t) {
  const float s = Dot(a, b) < 0.f ? -t : t;
  const float r = 1.f - t;
  return Normalize({a.x * r + b.x * s, a.y * r + b.y * s, a.z * r + b.z * s, a.w * r + b.w * s});
}
// Spherical lerp along the shortest path (reference quality; offline and tests only).
Quaternion SLerp(Quaternion a, Quaternion b, float t);
// Angle in radians of the rotation taking `a` to `b`, in [0, pi].
float AngleBetween(Quaternion a, Quaternion b);

// ---------------------------------------------------------------------------------------------
// 4-lane floats

using SimdFloat4 = __m128;
using SimdInt4 = __m128i;

namespace simd {
inline SimdFloat4 Zero() { return _mm_setzero_ps(); }
inline SimdFloat4 One() { return _mm_set1_ps(1.f); }
inline SimdFloat4 Splat(float v) { return _mm_set1_ps(v); }
inline SimdFloat4 Load(float x, float y, float z, float w) { return _mm_setr_ps(x, y, z, w); }
inline SimdFloat4 LoadPtrU(const float* p) { return _mm_loadu_ps(p); }
inline SimdFloat4 LoadPtr(const float* p) { return _mm_load_ps(p); }
inline void StorePtrU(SimdFloat4 v, float* p) { _mm_storeu_ps(p, v); }
inline void StorePtr(SimdFloat4 v, float* p) { _mm_store_ps(p, v); }
inline float GetX(SimdFloat4 v) { return _mm_cvtss_f32(v); }
inline float Lane(SimdFloat4 v, int i) {
  alignas(16) float f[4];
  _mm_store_ps(f, v);
  return f[i & 3];
}
inline SimdFloat4 SetLane(SimdFloat4 v, int i, float value) {
  alignas(16) float f[4];
  _mm_store_ps(f, v);
  f[i & 3] = value;
  return _mm_load_ps(f);
}
inline SimdFloat4 Add(SimdFloat4 a, SimdFloat4 b) { return _mm_add_ps(a, b); }
inline SimdFloat4 Sub(SimdFloat4 a, SimdFloat4 b) { return _mm_sub_ps(a, b); }
inline SimdFloat4 Mul(SimdFloat4 a, SimdFloat4 b) { return _mm_mul_ps(a, b); }
inline SimdFloat4 Div(SimdFloat4 a, SimdFloat4 b) { return _mm_div_ps(a, b); }
inline SimdFloat4 MAdd(SimdFloat4 a, SimdFloat4 b, SimdFloat4 c) { return _mm_add_ps(_mm_mul_ps(a, b), c); }
inline SimdFloat4 Min(SimdFloat4 a, SimdFloat4 b) { return _mm_min_ps(a, b); }
inline SimdFloat4 Max(SimdFloat4 a, SimdFloat4 b) { return _mm_max_ps(a, b); }
inline SimdFloat4 Sqrt(SimdFloat4 a) { return _mm_sqrt_ps(a); }
inline SimdFloat4 Neg(SimdFloat4 a) { return _mm_xor_ps(a, _mm_set1_ps(-0.f)); }
inline SimdFloat4 Abs(SimdFloat4 a) { return _mm_andnot_ps(_mm_set1_ps(-0.f), a); }
// Lanes of `mask` are all ones or all zeros: mask ? a : b.
inline SimdFloat4 Select(SimdFloat4 mask, SimdFloat4 a, SimdFloat4 b) {
  return _mm_or_ps(_mm_and_ps(mask, a), _mm_andnot_ps(mask, b));
}
inline SimdFloat4 CmpLt(SimdFloat4 a, SimdFloat4 b) { return _mm_cmplt_ps(a, b); }
inline SimdFloat4 CmpLe(SimdFloat4 a, SimdFloat4 b) { return _mm_cmple_ps(a, b); }
inline SimdFloat4 CmpGt(SimdFloat4 a, SimdFloat4 b) { return _mm_cmpgt_ps(a, b); }
inline SimdFloat4 CmpGe(SimdFloat4 a, SimdFloat4 b) { return _mm_cmpge_ps(a, b); }
inline SimdFloat4 CmpEq(SimdFloat4 a, SimdFloat4 b) { return _mm_cmpeq_ps(a, b); }
inline int MoveMask(SimdFloat4 m) { return _mm_movemask_ps(m); }
// Flips the sign of lanes of `a` where `sign` has its sign bit set.
inline SimdFloat4 XorSign(SimdFloat4 a, SimdFloat4 sign) {
  return _mm_xor_ps(a, _mm_and_ps(sign, _mm_set1_ps(-0.f)));
}
// One Newton-Raphson step on the estimate: ~23-bit accurate 1/sqrt(a).
inline SimdFloat4 RSqrtNR(SimdFloat4 a) {
  const SimdFloat4 e = _mm_rsqrt_ps(a);
  const SimdFloat4 half = _mm_set1_ps(0.5f), three = _mm_set1_ps(3.f);
  return _mm_mul_ps(_mm_mul_ps(half, e), _mm_sub_ps(three, _mm_mul_ps(_mm_mul_ps(a, e), e)));
}
// Lane-wise transpose of four registers.
inline void Transpose4x4(const SimdFloat4 in[4], SimdFloat4 out[4]) {
  const SimdFloat4 t0 = _mm_unpacklo_ps(in[0], in[1]);
  const SimdFloat4 t1 = _mm_unpacklo_ps(in[2], in[3]);
  const SimdFloat4 t2 = _mm_unpackhi_ps(in[0], in[1]);
  const SimdFloat4 t3 = _mm_unpackhi_ps(in[2], in[3]);
  out[0] = _mm_movelh_ps(t0, t1);
  out[1] = _mm_movehl_ps(t1, t0);
  out[2] = _mm_movelh_ps(t2, t3);
  out[3] = _mm_movehl_ps(t3, t2);
}
}  // namespace simd

// One quaternion in a register: lanes x, y, z, w.
struct SimdQuaternion {
  SimdFloat4 xyzw;
};

// ---------------------------------------------------------------------------------------------
// Structure-of-arrays types: lane i of every member belongs to joint i of the group.

struct SoaFloat3 {
  SimdFloat4 x, y, z;

  static SoaFloat3 Zero() { return {simd::Zero(), simd::Zero(), simd::Zero()}; }
  static SoaFloat3 One() { return {simd::One(), simd::One(), simd::One()}; }
  static SoaFloat3 Load(SimdFloat4 x, SimdFloat4 y, SimdFloat4 z) { return {x, y, z}; }
};

struct SoaQuaternion {
  SimdFloat4 x, y, z, w;

  static SoaQuaternion Identity() { return {simd::Zero(), simd::Zero(), simd::Zero(), simd::One()}; }
};

struct alignas(16) SoaTransform {
  SoaFloat3 translation;
  SoaQuaternion rotation;
  SoaFloat3 scale;

  static SoaTransform Identity() { return {SoaFloat3::Zero(), SoaQuaternion::Identity(), SoaFloat3::One()}; }
};
static_assert(sizeof(SoaTransform) == 160 && alignof(SoaTransform) == 16);

namespace soa {
inline SoaFloat3 Add(const SoaFloat3& a, const SoaFloat3& b) {
  return {simd::Add(a.x, b.x), simd::Add(a.y, b.y), simd::Add(a.z, b.z)};
}
inline SoaFloat3 Sub(const SoaFloat3& a, const SoaFloat3& b) {
  return {simd::Sub(a.x, b.x), simd::Sub(a.y, b.y), simd::Sub(a.z, b.z)};
}
inline SoaFloat3 Mul(const SoaFloat3& a, const SoaFloat3& b) {
  return {simd::Mul(a.x, b.x), simd::Mul(a.y, b.y), simd::Mul(a.z, b.z)};
}
inline SoaFloat3 Scale(const SoaFloat3& a, SimdFloat4 s) {
  return {simd::Mul(a.x, s), simd::Mul(a.y, s), simd::Mul(a.z, s)};
}
// a * s + c
inline SoaFloat3 MAdd(const SoaFloat3& a, SimdFloat4 s, const SoaFloat3& c) {
  return {simd::MAdd(a.x, s, c.x), simd::MAdd(a.y, s, c.y), simd::MAdd(a.z, s, c.z)};
}
inline SoaFloat3 Lerp(const SoaFloat3& a, const SoaFloat3& b, SimdFloat4 t) {
  return {simd::MAdd(simd::Sub(b.x, a.x), t, a.x), simd::MAdd(simd::Sub(b.y, a.y), t, a.y),
          simd::MAdd(simd::Sub(b.z, a.z), t, a.z)};
}
inline SimdFloat4 Dot(const SoaFloat3& a, const SoaFloat3& b) {
  return simd::MAdd(a.x, b.x, simd::MAdd(a.y, b.y, simd::Mul(a.z, b.z)));
}
inline SoaFloat3 Cross(const SoaFloat3& a, const SoaFloat3& b) {
  return {simd::Sub(simd::Mul(a.y, b.z), simd::Mul(a.z, b.y)), simd::Sub(simd::Mul(a.z, b.x), simd::Mul(a.x, b.z)),
          simd::Sub(simd::Mul(a.x, b.y), simd::Mul(a.y, b.x))};
}

inline SimdFloat4 Dot(const SoaQuaternion& a, const SoaQuaternion& b) {
  return simd::MAdd(a.x, b.x, simd::MAdd(a.y, b.y, simd::MAdd(a.z, b.z, simd::Mul(a.w, b.w))));
}
inline SoaQuaternion Conjugate(const SoaQuaternion& q) {
  return {simd::Neg(q.x), simd::Neg(q.y), simd::Neg(q.z), q.w};
}
inline SoaQuaternion Scale(const SoaQuaternion& q, SimdFloat4 s) {
  return {simd::Mul(q.x, s), simd::Mul(q.y, s), simd::Mul(q.z, s), simd::Mul(q.w, s)};
}
// q * s + c
inline SoaQuaternion MAdd(const SoaQuaternion& q, SimdFloat4 s, const SoaQuaternion& c) {
  return {simd::MAdd(q.x, s, c.x), simd::MAdd(q.y, s, c.y), simd::MAdd(q.z, s, c.z), simd::MAdd(q.w, s, c.w)};
}
inline SoaQuaternion Mul(const SoaQuaternion& a, const SoaQuaternion& b) {
  namespace s = simd;
  return {s::Add(s::Sub(s::MAdd(a.w, b.x, s::Mul(a.x, b.w)), s::Mul(a.z, b.y)), s::Mul(a.y, b.z)),
          s::Add(s::Sub(s::MAdd(a.w, b.y, s::Mul(a.y, b.w)), s::Mul(a.x, b.z)), s::Mul(a.z, b.x)),
          s::Add(s::Sub(s::MAdd(a.w, b.z, s::Mul(a.z, b.w)), s::Mul(a.y, b.x)), s::Mul(a.x, b.y)),
          s::Sub(s::Sub(s::Sub(s::Mul(a.w, b.w), s::Mul(a.x, b.x)), s::Mul(a.y, b.y)), s::Mul(a.z, b.z))};
}
// Lanes of length zero become NaN; callers guarantee non-zero input.
inline SoaQuaternion Normalize(const SoaQuaternion& q) {
  const SimdFloat4 inv = simd::Div(simd::One(), simd::Sqrt(Dot(q, q)));
  return Scale(q, inv);
}
// Fast normalisation (about 23 bits): lanes of length zero become NaN.
inline SoaQuaternion NormalizeEst(const SoaQuaternion& q) { return Scale(q, simd::RSqrtNR(Dot(q, q))); }
// Lerp without the hemisphere test, normalised: the callers keep consecutive keys in one hemisphere.
inline SoaQuaternion NLerp(const SoaQuaternion& a, const SoaQuaternion& b, SimdFloat4 t) {
  namespace s = simd;
  const SoaQuaternion l{s::MAdd(s::Sub(b.x, a.x), t, a.x), s::MAdd(s::Sub(b.y, a.y), t, a.y),
                        s::MAdd(s::Sub(b.z, a.z), t, a.z), s::MAdd(s::Sub(b.w, a.w), t, a.w)};
  return Normalize(l);
}
// Rotates `v` by unit quaternions `q`.
inline SoaFloat3 TransformVector(const SoaQuaternion& q, const SoaFloat3& v) {
  const SoaFloat3 u{q.x, q.y, q.z};
  const SoaFloat3 t = Scale(Cross(u, v), simd::Splat(2.f));
  return Add(Add(v, Scale(t, q.w)), Cross(u, t));
}
}  // namespace soa

// ---------------------------------------------------------------------------------------------
// 4x4 matrix: four SIMD columns, column vectors, translation in column 3. `A * B` applies B first.

struct alignas(16) Float4x4 {
  SimdFloat4 cols[4];

  static Float4x4 Identity() {
    return {{simd::Load(1, 0, 0, 0), simd::Load(0, 1, 0, 0), simd::Load(0, 0, 1, 0), simd::Load(0, 0, 0, 1)}};
  }
  static Float4x4 Translation(Float3 t) {
    Float4x4 m = Identity();
    m.cols[3] = simd::Load(t.x, t.y, t.z, 1.f);
    return m;
  }
  static Float4x4 Scaling(Float3 s) {
    return {{simd::Load(s.x, 0, 0, 0), simd::Load(0, s.y, 0, 0), simd::Load(0, 0, s.z, 0), simd::Load(0, 0, 0, 1)}};
  }
  // Rotation of unit quaternion `q`.
  static Float4x4 FromQuaternion(Quaternion q) { return FromAffine({0, 0, 0}, q, {1, 1, 1}); }
  // T * R * S: the axis columns of the rotation scaled by the scale components, column 3 = (t, 1).
  static Float4x4 FromAffine(Float3 t, Quaternion q, Float3 s);
};
static_assert(sizeof(Float4x4) == 64);

Float4x4 operator*(const Float4x4& a, const Float4x4& b);
Float4x4 Transpose(const Float4x4& m);
// General inverse; `invertible` (optional) reports a zero determinant, in which case the result is
// the identity.
Float4x4 Invert(const Float4x4& m, bool* invertible = nullptr);
// m * (p, 1), homogeneous w dropped.
Float3 TransformPoint(const Float4x4& m, Float3 p);
// m * (v, 0).
Float3 TransformVector(const Float4x4& m, Float3 v);
inline Float3 Column3(const Float4x4& m, int c) {
  return {simd::Lane(m.cols[c], 0), simd::Lane(m.cols[c], 1), simd::Lane(m.cols[c], 2)};
}

// Decomposes an affine matrix into translation, rotation and scale. An axis whose squared length
// is ≤ 1e-16 counts as zero; fails (outputs untouched) when two or more axes are zero. The
// rotation basis favours Z; an axis pointing against the rebuilt basis shows as a negative scale
// (a mirror gives a negative Y scale).
bool ToAffine(const Float4x4& m, Float3* translation, Quaternion* rotation, Float3* scale);

// Rotation of the upper 3x3 block (assumed orthonormal) by the trace method.
Quaternion QuaternionFromMatrix3(const Float4x4& m);

// Composes four joints of a SoA transform into four matrices (T * R * S each), lane i → out[i].
void ComposeMatrices(const SoaTransform& t, Float4x4 out[4]);

// Lane `lane` of a SoA record as scalars.
inline Float3 GetLane(const SoaFloat3& v, int lane) {
  return {simd::Lane(v.x, lane), simd::Lane(v.y, lane), simd::Lane(v.z, lane)};
}
inline Quaternion GetLane(const SoaQuaternion& q, int lane) {
  return {simd::Lane(q.x, lane), simd::Lane(q.y, lane), simd::Lane(q.z, lane), simd::Lane(q.w, lane)};
}
inline void SetLane(SoaFloat3& v, int lane, Float3 value) {
  v.x = simd::SetLane(v.x, lane, value.x);
  v.y = simd::SetLane(v.y, lane, value.y);
  v.z = simd::SetLane(v.z, lane, value.z);
}
inline void SetLane(SoaQuaternion& q, int lane, Quaternion value) {
  q.x = simd::SetLane(q.x, lane, value.x);
  q.y = simd::SetLane(q.y, lane, value.y);
  q.z = simd::SetLane(q.z, lane, value.z);
  q.w = simd::SetLane(q.w, lane, value.w);
}

}  // namespace Rig
