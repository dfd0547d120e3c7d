/*
 * Holds the fixed table that names the 104 morph channels and hands it out as a read-only view. A
 * name's position is its channel number, the same index the weight arrays use, so the order
 * matters as much as the spelling. Compile-time checks cover distinct names, the two blink
 * positions and the last entry, and an edit that breaks one of them does not build.
 */
#include "Platform/FaceData.h"

namespace RE {
namespace {

// Inserting or removing a name shifts the channel of those after it. The group ranges are
// inclusive: the eye group starts at 10, so its sixteenth name, EyeBlinkLeft, is channel 25.
constexpr std::array<std::string_view, BSFaceGenAnimationData::kMorphCount> kMorphNames = {
    // Brows 0-9
    "BrowDownLeft", "BrowDownRight", "BrowInnerUp", "BrowInnerUpLeft", "BrowInnerUpRight",
    "BrowOuterUpLeft", "BrowOuterUpRight", "BrowSqueeze", "BrowRaiseLeft", "BrowRaiseRight",
    // Eyes and lids 10-28
    "EyeLookDownLeft", "EyeLookDownRight", "EyeLookInLeft", "EyeLookInRight", "EyeLookOutLeft",
    "EyeLookOutRight", "EyeLookUpLeft", "EyeLookUpRight", "EyeSquintLeft", "EyeSquintRight",
    "EyeWideLeft", "EyeWideRight", "EyeLidUpperDownLeft", "EyeLidUpperDownRight", "EyeRelax",
    "EyeBlinkLeft", "EyeBlinkRight", "EyeLidLowerUpLeft", "EyeLidLowerUpRight",
    // Cheeks 29-37
    "CheekPuff", "CheekPuffLeft", "CheekPuffRight", "CheekSquintLeft", "CheekSquintRight",
    "CheekSuckLeft", "CheekSuckRight", "CheekRaiseLeft", "CheekRaiseRight",
    // Nose 38-42
    "NoseSneerLeft", "NoseSneerRight", "NoseFlareLeft", "NoseFlareRight", "NoseWrinkle",
    // Jaw 43-49
    "JawOpen", "JawForward", "JawBack", "JawLeft", "JawRight", "JawClench", "JawDrop",
    // Mouth 50-72
    "MouthClose", "MouthFunnel", "MouthPucker", "MouthLeft", "MouthRight", "MouthSmileLeft",
    "MouthSmileRight", "MouthFrownLeft", "MouthFrownRight", "MouthDimpleLeft", "MouthDimpleRight",
    "MouthStretchLeft", "MouthStretchRight", "MouthRollLower", "MouthRollUpper", "MouthShrugLower",
    "MouthShrugUpper", "MouthPressLeft", "MouthPressRight", "MouthLowerDownLeft",
    "MouthLowerDownRight", "MouthUpperUpLeft", "MouthUpperUpRight",
    // Lips 73-87
    "LipCornerPullLeft", "LipCornerPullRight", "LipCornerDepressLeft", "LipCornerDepressRight",
    "LipUpperRaiseLeft", "LipUpperRaiseRight", "LipLowerDepressLeft", "LipLowerDepressRight",
    "LipTightenLeft", "LipTightenRight", "LipBite", "LipsPart", "LipsToward", "LipSuckUpper",
    "LipSuckLower",
    // Tongue 88-95
    "TongueOut", "TongueUp", "TongueDown", "TongueLeft", "TongueRight", "TongueRoll", "TongueWide",
    "TongueCurlUp",
    // Speech shapes 96-103
    "VisemeAA", "VisemeEE", "VisemeIH", "VisemeOH", "VisemeOU", "VisemeFV", "VisemeMBP", "VisemeTH",
};

// Compares each pair once, since j starts after i: 104 * 103 / 2 = 5356 comparisons, done by the
// compiler. Two empty names are equal too, so a table short by two or more also fails here.
constexpr bool AllDistinct() {
  for (std::size_t i = 0; i < kMorphNames.size(); ++i)
    for (std::size_t j = i + 1; j < kMorphNames.size(); ++j)
      if (kMorphNames[i] == kMorphNames[j]) return false;
  return true;
}
static_assert(AllDistinct());
// The blink indices are plain numbers in the header; one name added or dropped ahead of them would
// move EyeBlinkLeft to 26 or 24 and stop the build here.
static_assert(kMorphNames[BSFaceGenAnimationData::kBlinkLeft] == "EyeBlinkLeft");
static_assert(kMorphNames[BSFaceGenAnimationData::kBlinkRight] == "EyeBlinkRight");
static_assert(kMorphNames[103] == "VisemeTH");  // catches a short table (the rest would be empty)

}  // namespace

// The view refers to static storage, so callers may keep it and no names are copied.
std::span<const std::string_view, BSFaceGenAnimationData::kMorphCount> BSFaceGenAnimationData::GetMorphNames() noexcept {
  return kMorphNames;
}

}  // namespace RE
