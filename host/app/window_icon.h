#pragma once
// The window's 32 × 32 RGBA picture: a rounded tile with a recording dot, drawn in code.
#include <array>

namespace velmo::host {

inline constexpr int kWindowIconSize = 32;
const std::array<unsigned char, kWindowIconSize * kWindowIconSize * 4>& windowIcon();

}  // namespace velmo::host
