#include "Rig/LocalToModelJob.h"

#include <algorithm>
#include <cstddef>

namespace Rig {

namespace {

// The local matrices (T·R·S) of a group kept in SoA form, rows 0-2 of columns 0-3 with one lane per
// joint: each product then broadcasts its entries straight from here, with no transposition.
struct alignas(16) LocalColumns {
  float m[12][4];
};

inline void ComposeSoa(const SoaTransform& t, LocalColumns& out) {
  using namespace simd;
  const SoaQuaternion& q = t.rotation;
  const SimdFloat4 two = Splat(2.f), one = One();
  const SimdFloat4 xx = Mul(q.x, q.x), yy = Mul(q.y, q.y), zz = Mul(q.z, q.z);
  const SimdFloat4 xy = Mul(q.x, q.y), xz = Mul(q.x, q.z), yz = Mul(q.y, q.z);
  const SimdFloat4 xw = Mul(q.x, q.w), yw = Mul(q.y, q.w), zw = Mul(q.z, q.w);
  const SimdFloat4 sx = t.scale.x, sy = t.scale.y, sz = t.scale.z;
  StorePtr(Mul(Sub(one, Mul(two, Add(yy, zz))), sx), out.m[0]);
  StorePtr(Mul(Mul(two, Add(xy, zw)), sx), out.m[1]);
  StorePtr(Mul(Mul(two, Sub(xz, yw)), sx), out.m[2]);
  StorePtr(Mul(Mul(two, Sub(xy, zw)), sy), out.m[3]);
  StorePtr(Mul(Sub(one, Mul(two, Add(xx, zz))), sy), out.m[4]);
  StorePtr(Mul(Mul(two, Add(yz, xw)), sy), out.m[5]);
  StorePtr(Mul(Mul(two, Add(xz, yw)), sz), out.m[6]);
  StorePtr(Mul(Mul(two, Sub(yz, xw)), sz), out.m[7]);
  StorePtr(Mul(Sub(one, Mul(two, Add(xx, yy))), sz), out.m[8]);
  StorePtr(t.translation.x, out.m[9]);
  StorePtr(t.translation.y, out.m[10]);
  StorePtr(t.translation.z, out.m[11]);
}

// parent × local of lane `lane`; the local bottom row is 0 0 0 1.
inline Float4x4 MulLocal(const Float4x4& p, const LocalColumns& l, int lane) {
  namespace s = simd;
  const auto e = [&](int k) { return _mm_set1_ps(l.m[k][lane]); };
  Float4x4 r;
  r.cols[0] = s::Add(s::Add(s::Mul(p.cols[0], e(0)), s::Mul(p.cols[1], e(1))), s::Mul(p.cols[2], e(2)));
  r.cols[1] = s::Add(s::Add(s::Mul(p.cols[0], e(3)), s::Mul(p.cols[1], e(4))), s::Mul(p.cols[2], e(5)));
  r.cols[2] = s::Add(s::Add(s::Mul(p.cols[0], e(6)), s::Mul(p.cols[1], e(7))), s::Mul(p.cols[2], e(8)));
  r.cols[3] = s::Add(s::Add(s::Mul(p.cols[0], e(9)), s::Mul(p.cols[1], e(10))),
                     s::Add(s::Mul(p.cols[2], e(11)), p.cols[3]));
  return r;
}

}  // namespace

bool LocalToModelJob::Validate() const {
  if (skeleton == nullptr) return false;
  return input.size() >= static_cast<size_t>(skeleton->NumSoaJoints()) &&
         output.size() >= static_cast<size_t>(skeleton->NumJoints());
}

bool LocalToModelJob::Run() const {
  if (!Validate()) return false;
  const Float4x4 rootMatrix = root != nullptr ? *root : Float4x4::Identity();
  const int16_t* parents = skeleton->JointParents().data();
  const int last = std::min(to, skeleton->NumJoints() - 1);
  // Any negative `from` means the whole forest; the subtree test then never stops the walk.
  const int subtreeRoot = from < 0 ? kFromRoot : from;
  int i = from < 0 ? 0 : (fromExcluded ? from + 1 : from);

  // Most joints follow their parent directly: its matrix is then taken from registers rather than
  // reloaded from the store just made, which would put a store-forwarding delay on every link.
  Float4x4 previous = rootMatrix;
  int previousIndex = -2;
  while (i <= last) {
    const int group = i / 4;
    LocalColumns local;
    ComposeSoa(input[static_cast<size_t>(group)], local);
    const int groupLast = std::min(last, group * 4 + 3);
    for (; i <= groupLast; ++i) {
      const int parent = parents[i];
      // Depth-first order: the first joint after the subtree root whose parent precedes the root
      // has left the subtree, and so has every joint after it.
      if (parent < subtreeRoot && i != subtreeRoot) return true;
      if (parent != previousIndex) {
        previous = parent == Skeleton::kNoParent ? rootMatrix : output[static_cast<size_t>(parent)];
      }
      previous = MulLocal(previous, local, i & 3);
      previousIndex = i;
      output[static_cast<size_t>(i)] = previous;
    }
  }
  return true;
}

}  // namespace Rig
