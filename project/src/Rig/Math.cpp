/*
 * Converts between unit quaternions, translation/rotation/scale and column-major 4x4 matrices, and
 * multiplies, inverts and applies those matrices. Matrix products and point or vector transforms
 * share one column kernel, which sums a matrix's columns weighted by a vector. Composition exists
 * twice, for one joint and for four joints in SIMD lanes; both use the same formulas, so a change
 * to one belongs in the other. Decomposition first rebuilds an orthonormal right-handed basis,
 * then extracts its quaternion. Nothing is kept between calls.
 */
#include "Rig/Math.h"

#include <algorithm>

namespace Rig {

// For unit inputs the cross product has length sin(angle) and 1 + d is 1 + cos(angle), which
// together are the half-angle quaternion times 2 * cos(angle / 2); normalising removes that factor
// without any trigonometry. X onto Y: d = 0, c = (0, 0, 1), giving (0, 0, 0.707, 0.707), a quarter
// turn about Z.
Quaternion QuaternionFromUnitVectors(Float3 from, Float3 to) {
  const float d = Dot(from, to);
  // Near a half turn both c and 1 + d vanish, and normalising a zero quaternion would return the
  // identity, so no turn at all.
  if (d < -1.f + 1e-6f) {
    // Opposite vectors: any axis perpendicular to `from` makes the half turn.
    Float3 axis = Cross({1.f, 0.f, 0.f}, from);
    // X is no help when `from` lies along it, since the cross product is then zero; Y is
    // perpendicular in that case.
    if (LengthSqr(axis) < 1e-12f) axis = Cross({0.f, 1.f, 0.f}, from);
    axis = Normalize(axis);
    return {axis.x, axis.y, axis.z, 0.f};
  }
  const Float3 c = Cross(from, to);
  return Normalize(Quaternion{c.x, c.y, c.z, 1.f + d});
}

Quaternion SLerp(Quaternion a, Quaternion b, float t) {
  float d = Dot(a, b);
  // q and -q are the same rotation, so flipping b selects the shorter arc. d must flip too,
  // because theta is taken from it.
  if (d < 0.f) {
    b = -b;
    d = -d;
  }
  // Below about 0.03 rad sin(theta) nears zero and the weights approach 0 / 0; a normalised lerp
  // is practically the same curve there.
  if (d > 0.9995f) return NLerp(a, b, t);
  const float theta = std::acos(std::min(d, 1.f));
  const float s = std::sin(theta);
  // The weights are (1, 0) at t = 0 and (0, 1) at t = 1. The result is not renormalised, so it is
  // unit length only for unit inputs.
  const float wa = std::sin((1.f - t) * theta) / s, wb = std::sin(t * theta) / s;
  return {a.x * wa + b.x * wb, a.y * wa + b.y * wb, a.z * wa + b.z * wb, a.w * wa + b.w * wb};
}

float AngleBetween(Quaternion a, Quaternion b) {
  // The dot product is the cosine of half the angle. Its absolute value treats q and -q alike,
  // which caps the result at pi.
  const float d = std::fabs(Dot(Normalize(a), Normalize(b)));
  // Rounding can lift d slightly above 1, where acos returns NaN.
  return 2.f * std::acos(std::min(d, 1.f));
}

Float4x4 Float4x4::FromAffine(Float3 t, Quaternion q, Float3 s) {
  const float xx = q.x * q.x, yy = q.y * q.y, zz = q.z * q.z;
  const float xy = q.x * q.y, xz = q.x * q.z, yz = q.y * q.z;
  const float xw = q.x * q.w, yw = q.y * q.w, zw = q.z * q.w;
  Float4x4 m;
  // Each rotation column is multiplied by its own scale component, so scale acts along the local
  // axes before the rotation. The formulas assume a unit q. With q = (0, 0, 0.707, 0.707) and s.x
  // = 2, zz = zw = 0.5 and the column is (0, 2, 0).
  m.cols[0] = simd::Load((1.f - 2.f * (yy + zz)) * s.x, 2.f * (xy + zw) * s.x, 2.f * (xz - yw) * s.x, 0.f);
  m.cols[1] = simd::Load(2.f * (xy - zw) * s.y, (1.f - 2.f * (xx + zz)) * s.y, 2.f * (yz + xw) * s.y, 0.f);
  m.cols[2] = simd::Load(2.f * (xz + yw) * s.z, 2.f * (yz - xw) * s.z, (1.f - 2.f * (xx + yy)) * s.z, 0.f);
  m.cols[3] = simd::Load(t.x, t.y, t.z, 1.f);
  return m;
}

namespace {
// Computes a * c as a.cols[0] * c.x + ... + a.cols[3] * c.w, with each component of c first spread
// over a whole register.
inline SimdFloat4 MulColumn(const Float4x4& a, SimdFloat4 c) {
  const SimdFloat4 x = _mm_shuffle_ps(c, c, _MM_SHUFFLE(0, 0, 0, 0));
  const SimdFloat4 y = _mm_shuffle_ps(c, c, _MM_SHUFFLE(1, 1, 1, 1));
  const SimdFloat4 z = _mm_shuffle_ps(c, c, _MM_SHUFFLE(2, 2, 2, 2));
  const SimdFloat4 w = _mm_shuffle_ps(c, c, _MM_SHUFFLE(3, 3, 3, 3));
  return simd::Add(simd::MAdd(a.cols[0], x, simd::Mul(a.cols[1], y)), simd::MAdd(a.cols[2], z, simd::Mul(a.cols[3], w)));
}
}  // namespace

Float4x4 operator*(const Float4x4& a, const Float4x4& b) {
  return {{MulColumn(a, b.cols[0]), MulColumn(a, b.cols[1]), MulColumn(a, b.cols[2]), MulColumn(a, b.cols[3])}};
}

Float4x4 Transpose(const Float4x4& m) {
  Float4x4 r;
  simd::Transpose4x4(m.cols, r.cols);
  return r;
}

// Divides the adjugate by the determinant. Both a and inv are column-major: element (row r, column
// c) sits at 4 * c + r.
Float4x4 Invert(const Float4x4& m, bool* invertible) {
  // StorePtr is an aligned store and needs 16-byte alignment; inv is only accessed as scalars.
  alignas(16) float a[16];
  for (int c = 0; c < 4; ++c) simd::StorePtr(m.cols[c], a + 4 * c);
  float inv[16];
  inv[0] = a[5] * a[10] * a[15] - a[5] * a[11] * a[14] - a[9] * a[6] * a[15] + a[9] * a[7] * a[14] +
           a[13] * a[6] * a[11] - a[13] * a[7] * a[10];
  inv[4] = -a[4] * a[10] * a[15] + a[4] * a[11] * a[14] + a[8] * a[6] * a[15] - a[8] * a[7] * a[14] -
           a[12] * a[6] * a[11] + a[12] * a[7] * a[10];
  inv[8] = a[4] * a[9] * a[15] - a[4] * a[11] * a[13] - a[8] * a[5] * a[15] + a[8] * a[7] * a[13] +
           a[12] * a[5] * a[11] - a[12] * a[7] * a[9];
  inv[12] = -a[4] * a[9] * a[14] + a[4] * a[10] * a[13] + a[8] * a[5] * a[14] - a[8] * a[6] * a[13] -
            a[12] * a[5] * a[10] + a[12] * a[6] * a[9];
  inv[1] = -a[1] * a[10] * a[15] + a[1] * a[11] * a[14] + a[9] * a[2] * a[15] - a[9] * a[3] * a[14] -
           a[13] * a[2] * a[11] + a[13] * a[3] * a[10];
  inv[5] = a[0] * a[10] * a[15] - a[0] * a[11] * a[14] - a[8] * a[2] * a[15] + a[8] * a[3] * a[14] +
           a[12] * a[2] * a[11] - a[12] * a[3] * a[10];
  inv[9] = -a[0] * a[9] * a[15] + a[0] * a[11] * a[13] + a[8] * a[1] * a[15] - a[8] * a[3] * a[13] -
           a[12] * a[1] * a[11] + a[12] * a[3] * a[9];
  inv[13] = a[0] * a[9] * a[14] - a[0] * a[10] * a[13] - a[8] * a[1] * a[14] + a[8] * a[2] * a[13] +
            a[12] * a[1] * a[10] - a[12] * a[2] * a[9];
  inv[2] = a[1] * a[6] * a[15] - a[1] * a[7] * a[14] - a[5] * a[2] * a[15] + a[5] * a[3] * a[14] +
           a[13] * a[2] * a[7] - a[13] * a[3] * a[6];
  inv[6] = -a[0] * a[6] * a[15] + a[0] * a[7] * a[14] + a[4] * a[2] * a[15] - a[4] * a[3] * a[14] -
           a[12] * a[2] * a[7] + a[12] * a[3] * a[6];
  inv[10] = a[0] * a[5] * a[15] - a[0] * a[7] * a[13] - a[4] * a[1] * a[15] + a[4] * a[3] * a[13] +
            a[12] * a[1] * a[7] - a[12] * a[3] * a[5];
  inv[14] = -a[0] * a[5] * a[14] + a[0] * a[6] * a[13] + a[4] * a[1] * a[14] - a[4] * a[2] * a[13] -
            a[12] * a[1] * a[6] + a[12] * a[2] * a[5];
  inv[3] = -a[1] * a[6] * a[11] + a[1] * a[7] * a[10] + a[5] * a[2] * a[11] - a[5] * a[3] * a[10] -
           a[9] * a[2] * a[7] + a[9] * a[3] * a[6];
  inv[7] = a[0] * a[6] * a[11] - a[0] * a[7] * a[10] - a[4] * a[2] * a[11] + a[4] * a[3] * a[10] +
           a[8] * a[2] * a[7] - a[8] * a[3] * a[6];
  inv[11] = -a[0] * a[5] * a[11] + a[0] * a[7] * a[9] + a[4] * a[1] * a[11] - a[4] * a[3] * a[9] -
            a[8] * a[1] * a[7] + a[8] * a[3] * a[5];
  inv[15] = a[0] * a[5] * a[10] - a[0] * a[6] * a[9] - a[4] * a[1] * a[10] + a[4] * a[2] * a[9] +
            a[8] * a[1] * a[6] - a[8] * a[2] * a[5];
  // Row 0 of the adjugate times column 0 of m gives the determinant, reusing cofactors already
  // computed.
  const float det = a[0] * inv[0] + a[1] * inv[4] + a[2] * inv[8] + a[3] * inv[12];
  // The zero test is exact, with no tolerance: a uniform scale of 0.001 has a determinant near
  // 1e-9 and still inverts. NaN and infinite determinants are refused as well.
  const bool ok = det != 0.f && std::isfinite(det);
  if (invertible) *invertible = ok;
  if (!ok) return Float4x4::Identity();
  const float invDet = 1.f / det;
  Float4x4 r;
  for (int c = 0; c < 4; ++c)
    r.cols[c] = simd::Load(inv[4 * c] * invDet, inv[4 * c + 1] * invDet, inv[4 * c + 2] * invDet,
                           inv[4 * c + 3] * invDet);
  return r;
}

Float3 TransformPoint(const Float4x4& m, Float3 p) {
  // w = 1 brings in the translation column. There is no division by the resulting w, so m should
  // be affine.
  const SimdFloat4 r = MulColumn(m, simd::Load(p.x, p.y, p.z, 1.f));
  return {simd::Lane(r, 0), simd::Lane(r, 1), simd::Lane(r, 2)};
}

Float3 TransformVector(const Float4x4& m, Float3 v) {
  // w = 0 cancels the translation column; rotation and scale still apply.
  const SimdFloat4 r = MulColumn(m, simd::Load(v.x, v.y, v.z, 0.f));
  return {simd::Lane(r, 0), simd::Lane(r, 1), simd::Lane(r, 2)};
}

namespace {
// m(r, c) of a column-major 3x3 block given as three columns.
Quaternion QuaternionFromColumns(const Float3 c[3]) {
  const float m00 = c[0].x, m11 = c[1].y, m22 = c[2].z;
  const float trace = m00 + m11 + m22;
  Quaternion q;
  // For a rotation the trace is 4w² - 1, so a positive one means |w| > 0.5 and s = 2|w| is a
  // well-conditioned divisor.
  if (trace > 0.f) {
    const float s = std::sqrt(trace + 1.f);
    const float f = 0.5f / s;
    q.w = s * 0.5f;
    q.x = (c[1].z - c[2].y) * f;
    q.y = (c[2].x - c[0].z) * f;
    q.z = (c[0].y - c[1].x) * f;
    return q;
  }
  // m(r, c) with r the component of column c.
  const auto at = [&](int r, int col) -> float {
    const Float3& v = c[col];
    return r == 0 ? v.x : (r == 1 ? v.y : v.z);
  };
  // Here |w| is at most 0.5, so the largest of x, y and z is at least 0.5 in magnitude; the
  // largest diagonal entry finds it. A half turn about X has diagonal (1, -1, -1): i = 0, s = 2,
  // v[0] = 1.
  int i = m11 > m00 ? 1 : 0;
  if (m22 > at(i, i)) i = 2;
  // j and k follow i cyclically; swapping them would flip the sign of w below.
  const int j = (i + 1) % 3, k = (j + 1) % 3;
  const float s = std::sqrt(at(i, i) - at(j, j) - at(k, k) + 1.f);
  const float f = 0.5f / s;
  float v[3];
  v[i] = s * 0.5f;
  q.w = (at(k, j) - at(j, k)) * f;
  v[j] = (at(j, i) + at(i, j)) * f;
  v[k] = (at(k, i) + at(i, k)) * f;
  q.x = v[0];
  q.y = v[1];
  q.z = v[2];
  return q;
}
}  // namespace

Quaternion QuaternionFromMatrix3(const Float4x4& m) {
  const Float3 c[3] = {Column3(m, 0), Column3(m, 1), Column3(m, 2)};
  return QuaternionFromColumns(c);
}

bool ToAffine(const Float4x4& m, Float3* translation, Quaternion* rotation, Float3* scale) {
  constexpr float kMinAxisSquared = 1e-16f;
  const Float3 c[3] = {Column3(m, 0), Column3(m, 1), Column3(m, 2)};
  const float len2[3] = {LengthSqr(c[0]), LengthSqr(c[1]), LengthSqr(c[2])};
  const bool zero[3] = {len2[0] <= kMinAxisSquared, len2[1] <= kMinAxisSquared, len2[2] <= kMinAxisSquared};
  // One lost axis can be recovered as the cross product of the other two; with two lost the
  // orientation is undetermined. This returns before any output is written.
  if (int(zero[0]) + int(zero[1]) + int(zero[2]) > 1) return false;
  const float absScale[3] = {std::sqrt(len2[0]), std::sqrt(len2[1]), std::sqrt(len2[2])};

  // Rebuild an orthonormal basis from the two axes that are certainly usable.
  Float3 o[3];
  if (zero[0]) {
    o[1] = c[1] / absScale[1];
    o[0] = Normalize(Cross(o[1], c[2]));
    o[2] = Normalize(Cross(o[0], o[1]));
  } else if (zero[2]) {
    o[0] = c[0] / absScale[0];
    o[2] = Normalize(Cross(o[0], c[1]));
    o[1] = Normalize(Cross(o[2], o[0]));
  } else {
    // Z keeps its direction exactly, while X only fixes the plane, so shear is dropped. c[1] is
    // not read, which lets this branch also serve a zero Y axis.
    o[2] = c[2] / absScale[2];
    o[1] = Normalize(Cross(o[2], c[0]));
    o[0] = Normalize(Cross(o[1], o[2]));
  }
  Float3 s;
  float* sv[3] = {&s.x, &s.y, &s.z};
  // The rebuilt basis is right-handed, so a mirror must appear in the signs. Mirroring X gives
  // o[1] = -Y and o[0] = -X, hence scale (1, -1, 1) with a half turn about Z.
  for (int i = 0; i < 3; ++i) *sv[i] = Dot(o[i], c[i]) > 0.f ? absScale[i] : -absScale[i];
  *translation = Column3(m, 3);
  *scale = s;
  *rotation = QuaternionFromColumns(o);
  return true;
}

void ComposeMatrices(const SoaTransform& t, Float4x4 out[4]) {
  using namespace simd;
  const SoaQuaternion& q = t.rotation;
  const SimdFloat4 two = Splat(2.f), one = One(), zero = Zero();
  const SimdFloat4 xx = Mul(q.x, q.x), yy = Mul(q.y, q.y), zz = Mul(q.z, q.z);
  const SimdFloat4 xy = Mul(q.x, q.y), xz = Mul(q.x, q.z), yz = Mul(q.y, q.z);
  const SimdFloat4 xw = Mul(q.x, q.w), yw = Mul(q.y, q.w), zw = Mul(q.z, q.w);
  const SimdFloat4 sx = t.scale.x, sy = t.scale.y, sz = t.scale.z;
  // c0[r] holds component r of the first matrix column for all four joints, using the terms of
  // FromAffine; rotations must be unit length.
  const SimdFloat4 c0[4] = {Mul(Sub(one, Mul(two, Add(yy, zz))), sx), Mul(Mul(two, Add(xy, zw)), sx),
                            Mul(Mul(two, Sub(xz, yw)), sx), zero};
  const SimdFloat4 c1[4] = {Mul(Mul(two, Sub(xy, zw)), sy), Mul(Sub(one, Mul(two, Add(xx, zz))), sy),
                            Mul(Mul(two, Add(yz, xw)), sy), zero};
  const SimdFloat4 c2[4] = {Mul(Mul(two, Add(xz, yw)), sz), Mul(Mul(two, Sub(yz, xw)), sz),
                            Mul(Sub(one, Mul(two, Add(xx, yy))), sz), zero};
  const SimdFloat4 c3[4] = {t.translation.x, t.translation.y, t.translation.z, one};
  SimdFloat4 r[4];
  // The transpose turns one component of four joints per register into one joint's whole column
  // per register, so r[i] belongs to out[i].
  Transpose4x4(c0, r);
  for (int i = 0; i < 4; ++i) out[i].cols[0] = r[i];
  Transpose4x4(c1, r);
  for (int i = 0; i < 4; ++i) out[i].cols[1] = r[i];
  Transpose4x4(c2, r);
  for (int i = 0; i < 4; ++i) out[i].cols[2] = r[i];
  Transpose4x4(c3, r);
  for (int i = 0; i < 4; ++i) out[i].cols[3] = r[i];
}

}  // namespace Rig
