#include <gtest/gtest.h>

#include "Rig/Math.h"

TEST(Math, Placeholder) { EXPECT_EQ(Rig::Quaternion::Identity().w, 1.f); }
