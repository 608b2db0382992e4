/*
 * Draws the client's icon in code. Each pixel averages 4x4 subsamples. Each subsample takes a
 * vertical blue-to-purple gradient, unless the rotated-ellipse tests in moth() place it on a wing
 * or on the body. When not opaque, subsamples outside a rounded square are dropped, and alpha
 * records the fraction that was kept.
 */
#include "app/icon_art.h"

#include <algorithm>
#include <cmath>

namespace qm::app {

namespace {

struct Rgb {
  double r, g, b;
};

Rgb mix(Rgb a, Rgb b, double t) { return {a.r + (b.r - a.r) * t, a.g + (b.g - a.g) * t, a.b + (b.b - a.b) * t}; }

// Coverage of a point by the moth: two pairs of wings around a slim body.
double moth(double x, double y) {
  auto ellipse = [](double px, double py, double cx, double cy, double rx, double ry, double angle) {
    double c = std::cos(angle), s = std::sin(angle);
    double dx = px - cx, dy = py - cy;
    double u = (dx * c + dy * s) / rx, v = (-dx * s + dy * c) / ry;
    return u * u + v * v <= 1.0;
  };
  bool body = ellipse(x, y, 0.5, 0.52, 0.045, 0.22, 0);
  bool upper = ellipse(x, y, 0.32, 0.40, 0.19, 0.13, -0.5) || ellipse(x, y, 0.68, 0.40, 0.19, 0.13, 0.5);
  bool lower = ellipse(x, y, 0.36, 0.64, 0.13, 0.10, 0.6) || ellipse(x, y, 0.64, 0.64, 0.13, 0.10, -0.6);
  // The body wins where it overlaps a wing: 2 for body, 1 for wings, 0 otherwise.
  if (body) return 2.0;
  return (upper || lower) ? 1.0 : 0.0;
}

}  // namespace

std::vector<std::uint8_t> render_icon(int size, bool opaque) {
  std::vector<std::uint8_t> px(static_cast<size_t>(size) * size * 4);
  const Rgb top{0.36, 0.42, 0.94}, bottom{0.55, 0.30, 0.86}, wing{1.0, 0.96, 0.82}, body{0.20, 0.16, 0.35};
  const int ss = 4;  // supersampling per axis
  for (int y = 0; y < size; ++y) {
    for (int x = 0; x < size; ++x) {
      double r = 0, g = 0, b = 0, a = 0;
      for (int sy = 0; sy < ss; ++sy) {
        for (int sx = 0; sx < ss; ++sx) {
          double u = (x + (sx + 0.5) / ss) / size, v = (y + (sy + 0.5) / ss) / size;
          // Rounded square background.
          double dx = std::max(std::fabs(u - 0.5) - 0.32, 0.0), dy = std::max(std::fabs(v - 0.5) - 0.32, 0.0);
          // The square's straight edges end 0.32 from the centre on each axis, with corners
          // rounded by a 0.18 radius, so the shape reaches 0.5 at the edge midpoints.
          bool inside = opaque || std::hypot(dx, dy) <= 0.18;
          if (!inside) continue;
          Rgb c = mix(top, bottom, v);
          double m = moth(u, v);
          if (m >= 2.0) c = body;
          else if (m >= 1.0) c = wing;
          r += c.r, g += c.g, b += c.b, a += 1;
        }
      }
      double n = ss * ss;
      auto* p = &px[(static_cast<size_t>(y) * size + x) * 4];
      double cov = a / n;
      // The colour sums are divided by the kept subsamples, not all 16, so edge pixels keep full
      // colour and only alpha fades. A divisor of 1 avoids dividing by zero when no subsample was
      // kept.
      double div = a > 0 ? a : 1;
      p[0] = static_cast<std::uint8_t>(std::lround(r / div * 255));
      p[1] = static_cast<std::uint8_t>(std::lround(g / div * 255));
      p[2] = static_cast<std::uint8_t>(std::lround(b / div * 255));
      p[3] = opaque ? 255 : static_cast<std::uint8_t>(std::lround(cov * 255));
    }
  }
  return px;
}

}  // namespace qm::app
