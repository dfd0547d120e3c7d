#include "Animation/FileID.h"

#include "Util/Ascii.h"

namespace Animation {

FileID::FileID(std::string_view fileText, std::string_view idText)
    : file(Util::ToLowerAscii(fileText)), id(Util::ToLowerAscii(idText)) {}

AnimID::AnimID(const FileID& fileId, std::string_view skeletonName) : FileID(fileId), skeleton(skeletonName) {}

AnimID::AnimID(std::string_view fileText, std::string_view idText, std::string_view skeletonName)
    : FileID(fileText, idText), skeleton(skeletonName) {}

}  // namespace Animation

namespace {
// Boost-style mixing; the strings' own hashes are good, only their combination needs care
// ("ab"+"c" and "a"+"bc" must differ).
size_t Combine(size_t seed, size_t value) { return seed ^ (value + 0x9E3779B97F4A7C15ull + (seed << 6) + (seed >> 2)); }
}  // namespace

size_t std::hash<Animation::FileID>::operator()(const Animation::FileID& fileId) const noexcept {
  const std::hash<std::string_view> h;
  return Combine(h(fileId.file), h(fileId.id));
}

size_t std::hash<Animation::AnimID>::operator()(const Animation::AnimID& animId) const noexcept {
  return Combine(std::hash<Animation::FileID>()(animId), std::hash<std::string_view>()(animId.skeleton));
}
