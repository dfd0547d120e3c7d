#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <vector>

#include "Animation/Face.h"
#include "Animation/Generator.h"
#include "Animation/LinearClipGenerator.h"
#include "Animation/OzzAnimation.h"
#include "Rig/AnimationBuilder.h"
#include "Rig/FloatTrack.h"
#include "support/AllocationCounter.h"

namespace {

using Animation::GeneratorType;
using Animation::LinearClipGenerator;
using Animation::OzzAnimation;
using Animation::PoseBufferHandle;
using Animation::PoseBufferPool;

// Five tracks (two SoA groups): track j moves from (j, 0, 0) to (j, 2, 0) and scales from 1 to 3
// over the clip; rotations stay the identity.
std::shared_ptr<OzzAnimation> MakeClip(float durationSeconds, bool withFace = false) {
  Rig::RawAnimation raw;
  raw.duration = durationSeconds;
  raw.tracks.resize(5);
  for (size_t j = 0; j < raw.tracks.size(); ++j) {
    const float x = static_cast<float>(j);
    raw.tracks[j].translations = {{0.f, {x, 0, 0}}, {durationSeconds, {x, 2, 0}}};
    raw.tracks[j].scales = {{0.f, {1, 1, 1}}, {durationSeconds, {3, 3, 3}}};
  }
  auto clip = std::make_shared<OzzAnimation>();
  clip->animation = Rig::AnimationBuilder::Build(raw);
  if (withFace) {
    // Channel k rises linearly from 0 to k / 100 over the clip.
    clip->faceData = std::make_unique<Animation::FaceAnimationData>();
    clip->faceData->duration = durationSeconds;
    for (size_t k = 0; k < Animation::kFaceMorphCount; ++k) {
      Rig::RawFloatTrack track;
      track.keyframes = {{Rig::TrackInterpolation::Linear, 0.f, 0.f},
                         {Rig::TrackInterpolation::Linear, 1.f, static_cast<float>(k) / 100.f}};
      clip->faceData->faceTracks[k] = std::move(*Rig::FloatTrackBuilder::Build(track));
    }
  }
  clip->id = Animation::AnimID("Anims/Walk.glb", "", "TestRace");
  return clip;
}

TEST(PoseBufferPool, RecyclesBuffersLastInFirstOutAndHandlesReleaseOnce) {
  PoseBufferPool pool;
  pool.Reset(3, 2);
  PoseBufferHandle a = pool.Acquire(), b = pool.Acquire(), c = pool.Acquire();
  EXPECT_EQ(a.index, 0);
  EXPECT_EQ(b.index, 3);
  EXPECT_EQ(c.index, 6);
  ASSERT_EQ(pool.storage.size(), 9u);
  // New buffers are value-initialised.
  for (const Rig::SoaTransform& t : c.Span()) EXPECT_EQ(Rig::simd::GetX(t.rotation.w), 0.f);

  c.Span()[1].translation.x = Rig::simd::Splat(7.f);
  b.Reset();
  a = pool.Acquire();  // takes the free 3, then the assignment gives 0 back
  EXPECT_EQ(a.index, 3);
  EXPECT_EQ(pool.freeIndices, std::vector<size_t>{0});
  PoseBufferHandle moved = std::move(c);
  EXPECT_FALSE(c.HasBuffer());
  EXPECT_TRUE(c.Span().empty());
  EXPECT_EQ(Rig::simd::GetX(moved.Span()[1].translation.x), 7.f);
  {
    test::AllocationScope allocations;
    PoseBufferHandle d = pool.Acquire();  // from the free list: no growth, no allocation
    EXPECT_EQ(d.index, 0);
    moved.Reset();
    moved.Reset();  // a second reset gives nothing back twice
    EXPECT_EQ(allocations.Count(), 0u);
  }
  EXPECT_EQ(pool.freeIndices, (std::vector<size_t>{6, 0}));
  EXPECT_EQ(pool.storage.size(), 9u);
}

struct AdvanceCase {
  const char* name;
  float start;      // localTime before
  bool loopedBefore;
  bool paused;
  float speed;
  float dtSeconds;
  float expectTime;
  bool expectLooped;
  float expectLastDelta;  // ratio
};

TEST(LinearClipGenerator, AdvanceWrapsInBothDirections) {
  // A 2-second clip: one second is half the clip.
  const AdvanceCase cases[] = {
      {"past the end", 0.9f, false, false, 1.f, 0.5f, 0.15f, true, 0.25f},
      {"inside", 0.15f, true, false, 1.f, 0.1f, 0.2f, false, 0.05f},
      {"backwards past 0", 0.1f, false, false, -1.f, 0.4f, 0.9f, true, -0.2f},
      {"double speed, several loops", 0.5f, false, false, 2.f, 2.5f, 0.0f, true, 2.5f},
      {"paused keeps looped set", 0.4f, true, true, 1.f, 0.5f, 0.4f, true, 0.f},
      {"paused keeps looped clear", 0.4f, false, true, 1.f, 0.5f, 0.4f, false, 0.f},
  };
  const auto clip = MakeClip(2.f);
  for (const AdvanceCase& c : cases) {
    SCOPED_TRACE(c.name);
    LinearClipGenerator g(clip);
    EXPECT_FLOAT_EQ(g.invDuration, 0.5f);
    g.localTime = c.start;
    g.looped = c.loopedBefore;
    g.paused = c.paused;
    g.speed = c.speed;
    g.lastDelta = 123.f;
    g.Advance(c.dtSeconds);
    EXPECT_NEAR(g.localTime, c.expectTime, 1e-6f);
    EXPECT_EQ(g.looped, c.expectLooped);
    EXPECT_FLOAT_EQ(g.lastDelta, c.expectLastDelta);
  }
  // The two steps of the first rows in a row, on one generator.
  LinearClipGenerator g(clip);
  g.localTime = 0.9f;
  g.Advance(0.5f);
  g.Advance(0.1f);
  EXPECT_NEAR(g.localTime, 0.2f, 1e-6f);
  EXPECT_FALSE(g.looped);
}

TEST(LinearClipGenerator, AClipWithoutLengthNeverMoves) {
  auto clip = std::make_shared<OzzAnimation>();  // no animation, no face: duration 0
  LinearClipGenerator g(clip);
  EXPECT_EQ(g.invDuration, 0.f);
  g.Advance(3.f);
  EXPECT_EQ(g.localTime, 0.f);
  EXPECT_FALSE(g.looped);
}

TEST(LinearClipGenerator, GeneratesTheClipAtItsTimeIntoOneBufferAndWritesTheFace) {
  PoseBufferPool pool;  // outlives the generator, which gives its buffer back on destruction
  pool.Reset(2, 4);
  const auto clip = MakeClip(2.f, true);
  LinearClipGenerator g(clip);
  EXPECT_TRUE(g.HasFaceAnimation());
  auto stub = std::make_shared<Animation::Face::GuardedGraphStub>();
  g.SetFaceTarget(stub);
  g.localTime = 0.25f;
  std::span<Rig::SoaTransform> pose = g.Generate(pool, nullptr);
  ASSERT_EQ(pose.size(), 2u);
  const int64_t index = g.output.index;
  for (int j = 0; j < 5; ++j) {
    const Rig::SoaTransform& group = pose[static_cast<size_t>(j / 4)];
    // (j, 2 r, 0) and scale 1 + 2 r at ratio r = 0.25.
    const Rig::Float3 t = Rig::GetLane(group.translation, j % 4);
    EXPECT_NEAR(t.x, j, 1e-4f);
    EXPECT_NEAR(t.y, 0.5f, 1e-4f);
    EXPECT_NEAR(Rig::GetLane(group.scale, j % 4).z, 1.5f, 1e-4f);
  }
  {
    auto face = stub->Lock();
    EXPECT_NEAR(face->morphWeights[50], 0.5f * 0.25f, 1e-6f);
    EXPECT_NEAR(face->morphWeights[103], 1.03f * 0.25f, 1e-6f);
  }

  // Later frames reuse the buffer and allocate nothing.
  test::AllocationScope allocations;
  g.Advance(0.5f);
  pose = g.Generate(pool, nullptr);
  EXPECT_EQ(allocations.Count(), 0u);
  EXPECT_EQ(g.output.index, index);
  EXPECT_EQ(pool.BufferCount(), 1u);
  EXPECT_NEAR(Rig::GetLane(pose[1].translation, 0).y, 1.f, 1e-4f);  // ratio 0.5

  // Without a target the face is left alone.
  g.SetFaceTarget(nullptr);
  g.localTime = 1.f;
  g.Generate(pool, nullptr);
  EXPECT_NEAR(stub->Lock()->morphWeights[50], 0.25f, 1e-6f);
}

TEST(LinearClipGenerator, SyncsToClipOwnersByRatioOnly) {
  LinearClipGenerator owner(MakeClip(4.f));
  LinearClipGenerator follower(MakeClip(2.f));
  owner.localTime = 0.25f;
  follower.localTime = 0.9f;
  // The owner will still advance 0.5 s this frame: 0.5 s of the follower's 2 s clip is 0.25.
  follower.SyncTo(owner, 0.5f, nullptr);
  EXPECT_FLOAT_EQ(follower.localTime, 0.5f);
  follower.SyncTo(owner, 0.f, nullptr);
  EXPECT_FLOAT_EQ(follower.localTime, 0.25f);

  struct OtherKind final : Animation::Generator {
    std::span<Rig::SoaTransform> Generate(PoseBufferPool&, Animation::IAnimEventHandler*) override { return {}; }
    void OnGraphSetup(const Animation::GraphSetupInfo&) override {}
  } user;
  user.localTime = 0.75f;
  follower.SyncTo(user, 0.f, nullptr);
  EXPECT_FLOAT_EQ(follower.localTime, 0.25f);
  // The base keeps its own time too, and advances without wrapping.
  EXPECT_EQ(user.GetType(), GeneratorType::User);
  user.SyncTo(owner, 0.f, nullptr);
  EXPECT_FLOAT_EQ(user.localTime, 0.75f);
  user.speed = 2.f;
  user.Advance(0.5f);
  EXPECT_FLOAT_EQ(user.localTime, 1.75f);
}

TEST(Generator, RefusesASpeedThatIsNotFinite) {
  LinearClipGenerator g(MakeClip(2.f));
  EXPECT_TRUE(g.SetSpeed(-1.5f));
  for (float bad : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                    -std::numeric_limits<float>::infinity()}) {
    EXPECT_FALSE(g.SetSpeed(bad));
    EXPECT_EQ(g.speed, -1.5f);
  }
  // A finite speed whose advance overflows holds the clip where it is.
  g.Advance(0.5f);
  const float before = g.localTime;
  ASSERT_TRUE(g.SetSpeed(3e38f));
  g.Advance(10.f);
  EXPECT_EQ(g.localTime, before);
  EXPECT_EQ(g.lastDelta, 0.f);
}

TEST(OzzAnimation, CreatesAClipGeneratorThatSharesTheClip) {
  const auto clip = MakeClip(2.f);
  const long owners = clip.use_count();
  std::unique_ptr<Animation::Generator> g = clip->CreateGenerator();
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(g->GetType(), GeneratorType::LinearClip);
  EXPECT_EQ(clip.use_count(), owners + 1);
  EXPECT_EQ(g->GetSourceFile(), "anims/walk.glb");
  EXPECT_FALSE(g->RequiresGamePose());
  EXPECT_FALSE(g->RequiresRootMotion());
  EXPECT_FALSE(g->HasFaceAnimation());
  EXPECT_GT(g->GetMemoryUsage(), sizeof(LinearClipGenerator));  // the sampling context counts
  g.reset();
  EXPECT_EQ(clip.use_count(), owners);

  OzzAnimation unshared;
  EXPECT_THROW(unshared.CreateGenerator(), std::bad_weak_ptr);
}

}  // namespace
