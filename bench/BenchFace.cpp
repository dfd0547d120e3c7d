#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "Animation/Face.h"
#include "support/Workload.h"

namespace {

using Animation::Face::FaceAnimationRegistry;
using Animation::Face::GraphStub;

// The face update handler's share of one face's frame (stub lookup, 104 weights into both
// arrays), in a registry holding 64 animated faces. Argument: the stub's state (0 steady,
// 1 fading in, 2 fading out); fades are long enough never to end during the run.
void BM_FaceUpdate(benchmark::State& state) {
  constexpr int kFaces = 64;
  const auto stubState = static_cast<std::int32_t>(state.range(0));
  std::vector<std::unique_ptr<RE::BSFaceGenAnimationData>> faces;
  FaceAnimationRegistry registry;
  test::SplitMix64 rng(99);
  for (int f = 0; f < kFaces; ++f) {
    faces.push_back(std::make_unique<RE::BSFaceGenAnimationData>());
    for (auto& weights : faces.back()->weights)
      for (float& w : weights) w = rng.Uniform(0.f, 1.f);
    auto stub = std::make_shared<Animation::Face::GuardedGraphStub>();
    {
      auto s = stub->Lock();
      for (float& w : s->morphWeights) w = rng.Uniform(0.f, 1.f);
      if (stubState == GraphStub::kFadingIn) s->StartFadeIn(1e9f, *faces.back());
      if (stubState == GraphStub::kFadingOut) s->StartFadeOut(1e9f);
    }
    registry.RegisterStub(faces.back().get(), stub);
    registry.AddAnimatedFace(faces.back().get());
  }
  int i = 0;
  for (auto _ : state) {
    RE::BSFaceGenAnimationData& face = *faces[i++ & (kFaces - 1)];
    benchmark::DoNotOptimize(registry.OnBlinkUpdate(face));
    registry.OnFaceUpdate(face, 1.f / 60);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["ns_per_morph"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * Animation::kFaceMorphCount,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_FaceUpdate)->Arg(0)->Arg(1)->Arg(2);

}  // namespace
