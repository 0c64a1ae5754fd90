/*
 * Draws the window icon in code, as rows of RGBA pixels: a rounded tile carrying a ring and a
 * central dot. Each shape is a signed distance that coverage turns into an opacity; ring and dot
 * are blended over the tile colour, while the tile's own coverage becomes the pixel's alpha.
 */
#include "app/window_icon.h"

#include <cmath>

namespace velmo::host {
namespace {

// Coverage of a pixel by a shape given as a signed distance (negative inside), with one pixel of
// soft edge so the small picture is not jagged.
double coverage(double distance) { return std::fmin(1.0, std::fmax(0.0, 0.5 - distance)); }

// With half 15 and radius 6, the point (15, 0) gives dx 6 and dy -9, so 6 + 0 - 6 = 0: on the
// edge. The centre gives 0 - 9 - 6 = -15, well inside.
double roundedSquare(double x, double y, double half, double radius) {
  const double dx = std::fabs(x) - (half - radius);
  const double dy = std::fabs(y) - (half - radius);
  const double outside = std::hypot(std::fmax(dx, 0.0), std::fmax(dy, 0.0));
  return outside + std::fmin(std::fmax(dx, dy), 0.0) - radius;
}

struct Colour {
  double r, g, b;
};

std::array<unsigned char, kWindowIconSize * kWindowIconSize * 4> draw() {
  std::array<unsigned char, kWindowIconSize * kWindowIconSize * 4> pixels{};
  const Colour tile{0.11, 0.23, 0.54};  // deep blue
  const Colour ring{1.0, 1.0, 1.0};
  const Colour dot{0.90, 0.16, 0.20};  // recording red
  for (int row = 0; row < kWindowIconSize; ++row) {
    for (int column = 0; column < kWindowIconSize; ++column) {
      // Samples the pixel's centre, measured from the middle of the picture.
      const double x = column + 0.5 - kWindowIconSize / 2.0;
      const double y = row + 0.5 - kWindowIconSize / 2.0;
      const double tileAlpha = coverage(roundedSquare(x, y, 15.0, 6.0));
      const double radius = std::hypot(x, y);
      // A band 1.6 to each side of radius 9, so from 7.4 to 10.6, clear of the dot's edge at 5.
      const double ringAlpha = coverage(std::fabs(radius - 9.0) - 1.6);
      const double dotAlpha = coverage(radius - 5.0);
      Colour c = tile;
      for (const auto& [layer, alpha] : {std::pair{ring, ringAlpha}, std::pair{dot, dotAlpha}}) {
        c = {c.r + (layer.r - c.r) * alpha, c.g + (layer.g - c.g) * alpha,
             c.b + (layer.b - c.b) * alpha};
      }
      unsigned char* p = &pixels[static_cast<std::size_t>((row * kWindowIconSize + column) * 4)];
      p[0] = static_cast<unsigned char>(std::lround(c.r * 255));
      p[1] = static_cast<unsigned char>(std::lround(c.g * 255));
      p[2] = static_cast<unsigned char>(std::lround(c.b * 255));
      // Colour is not multiplied by alpha: pixels outside the tile keep its blue with alpha 0.
      p[3] = static_cast<unsigned char>(std::lround(tileAlpha * 255));
    }
  }
  return pixels;
}

}  // namespace

const std::array<unsigned char, kWindowIconSize * kWindowIconSize * 4>& windowIcon() {
  // Drawn on the first call only; the returned reference stays valid until the program ends.
  static const auto pixels = draw();
  return pixels;
}

}  // namespace velmo::host
