#pragma once
// A generator that reports what the graph does with it, for the manager and hook tests.

#include <atomic>
#include <functional>
#include <memory>
#include <string_view>

#include "Animation/Generator.h"

namespace test {

struct ProbeCounts {
  std::atomic<int> advances{0};
  std::atomic<int> generates{0};
  std::atomic<int> destroyed{0};
};

class ProbeGenerator final : public Animation::Generator {
 public:
  explicit ProbeGenerator(std::shared_ptr<ProbeCounts> counts, bool needsGamePose = false)
      : counts_(std::move(counts)), needsGamePose_(needsGamePose) {}
  ~ProbeGenerator() override {
    if (onDestroy) onDestroy();
    ++counts_->destroyed;
  }

  std::span<Rig::SoaTransform> Generate(Animation::PoseBufferPool& pool, Animation::IAnimEventHandler*) override {
    ++counts_->generates;
    if (onGenerate) onGenerate();
    if (!buffer_.HasBuffer()) buffer_ = pool.Acquire();
    return buffer_.Span();
  }
  void OnGraphSetup(const Animation::GraphSetupInfo&) override {}
  void Advance(float dt) override {
    ++counts_->advances;
    Generator::Advance(dt);
  }
  bool RequiresGamePose() const override { return needsGamePose_; }
  std::string_view GetSourceFile() const override {
    if (onSourceFile) onSourceFile();
    return {};
  }

  std::function<void()> onDestroy;     // runs inside the graph's step that drops the generator
  std::function<void()> onGenerate;    // runs inside Generate (it may throw)
  std::function<void()> onSourceFile;  // runs inside GetSourceFile (it may throw)

 private:
  std::shared_ptr<ProbeCounts> counts_;
  bool needsGamePose_;
  Animation::PoseBufferHandle buffer_;
};

inline std::unique_ptr<ProbeGenerator> Probe(const std::shared_ptr<ProbeCounts>& counts, bool needsGamePose = false) {
  return std::make_unique<ProbeGenerator>(counts, needsGamePose);
}

}  // namespace test
