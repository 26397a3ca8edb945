#pragma once

#include <algorithm>
#include <cmath>

#include <QColor>
#include <QImage>
#include <QPainter>

#include <QPointF>
#include "clip_spec.h"

namespace petgen {

inline constexpr double kPi = 3.14159265358979323846;
inline constexpr int kEdge = 720;
inline constexpr int kFps = 24;

// A full turn of a looping phase t in [0, 1).
inline double wave(double t, double cycles = 1, double shift = 0) {
  return std::sin(2 * kPi * (t * cycles + shift));
}
inline double ease(double x) {
  x = std::clamp(x, 0.0, 1.0);
  return x * x * (3 - 2 * x);
}
// 0 → 1 → 0 over [from, to], smooth.
inline double pulse(double t, double from, double to) {
  if (t <= from || t >= to) return 0;
  return std::sin(kPi * (t - from) / (to - from));
}

QColor mix(const QColor& a, const QColor& b, double amount);

// Moves every frame of `clips` down by `pixels`.
void lowerInFrame(std::vector<ClipSpec>& clips, double pixels);

// The smallest square around the visible pixels of `image`, with a margin, as a new image.
QImage cropToContent(const QImage& image, double margin);

// Effects come and go by size at full opacity, `presence` from 0 (gone) to 1 (whole): a colour
// drawn part transparent over the green backdrop cannot be told from a greenish colour when keyed.
void heart(QPainter& p, QPointF centre, double size, QColor colour);
void sleepyZ(QPainter& p, QPointF at, double size, double presence);
// Three Zs rising from `origin` over one loop of t, each growing and shrinking away.
void risingZs(QPainter& p, QPointF origin, double t);
void musicNote(QPainter& p, QPointF at, double size, QColor colour, double presence);
void sparkle(QPainter& p, QPointF at, double size, QColor colour, double presence);
// A friendly human hand seen from above, fingers pointing down-left, palm centre at `at`.
void pattingHand(QPainter& p, QPointF at, double size, double angleDegrees);
// A red bowl standing on `at` (the middle of its foot), with up to seven kibbles in it.
void foodBowl(QPainter& p, QPointF at, int kibbles = 7);
// A red ball with white bands, centred on `at`, turned by `spin` degrees.
void ball(QPainter& p, QPointF at, double spin);
// Thin strands in varied shades along a short curve, for fur and hair tips.
void tuft(QPainter& p, QPointF root, double angleDegrees, double length, QColor colour, int strands,
          double spread);

}  // namespace petgen
