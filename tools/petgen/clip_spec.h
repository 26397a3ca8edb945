#pragma once

#include <functional>
#include <string>
#include <vector>

#include <QPainter>

namespace petgen {

// One action clip: how many frames, and how to draw frame k (t = k / frames, in [0, 1)) onto a
// 720 × 720 canvas: pure green in the clips, transparent where a test compares with keyed frames.
// Nothing may be drawn part transparent over the canvas, since keying takes that for green.
struct ClipSpec {
  std::string action;
  int frames = 72;
  std::function<void(QPainter& painter, double t)> draw;
};

}  // namespace petgen
