/*
 * Drawing helpers for the figure code: props and effects, colour mixing, cropping, and a shift for
 * whole clips. The painting functions put the painter's pen, brush and transform back when done,
 * so callers can combine them in any order. Effects with a presence argument shrink by size rather
 * than fade, which keeps them opaque for keying. The functions made by lowerInFrame differ: they
 * leave the painter moved.
 */
#include "paint_kit.h"

#include <QImage>
#include <QPainterPath>

namespace petgen {

// amount 0 gives a and 1 gives b, alpha included; it must stay within that range, as fromRgbF
// takes parts from 0 to 1.
QColor mix(const QColor& a, const QColor& b, double amount) {
  return QColor::fromRgbF(float(a.redF() + (b.redF() - a.redF()) * amount),
                          float(a.greenF() + (b.greenF() - a.greenF()) * amount),
                          float(a.blueF() + (b.blueF() - a.blueF()) * amount),
                          float(a.alphaF() + (b.alphaF() - a.alphaF()) * amount));
}

// Wraps each clip's draw function in one that shifts the painter first. A second call on the same
// clips adds to the first.
void lowerInFrame(std::vector<ClipSpec>& clips, double pixels) {
  for (auto& clip : clips)
    clip.draw = [draw = std::move(clip.draw), pixels](QPainter& p, double t) {
      p.translate(0, pixels);
      draw(p, t);
    };
}

QImage cropToContent(const QImage& image, double margin) {
  const QImage argb = image.convertToFormat(QImage::Format_ARGB32);
  // The box starts inside out, so the first pixel found sets all four sides, and right stays -1
  // for an empty picture, which is returned unchanged.
  int left = argb.width(), top = argb.height(), right = -1, bottom = -1;
  for (int y = 0; y < argb.height(); ++y) {
    const auto* row = reinterpret_cast<const QRgb*>(argb.constScanLine(y));
    for (int x = 0; x < argb.width(); ++x) {
      // Nearly invisible pixels do not widen the box.
      if (qAlpha(row[x]) < 16) continue;
      left = std::min(left, x);
      right = std::max(right, x);
      top = std::min(top, y);
      bottom = y;
    }
  }
  if (right < 0) return image;
  // The longer side plus a margin at both ends: a box 200 by 300 with margin 0.05 gives 330. The
  // square is centred on the box and may reach past the picture; there the output stays
  // transparent.
  const int side = int(std::max(right - left, bottom - top) * (1 + 2 * margin));
  const QRect square((left + right - side) / 2, (top + bottom - side) / 2, side, side);
  QImage out(side, side, QImage::Format_ARGB32_Premultiplied);
  out.fill(Qt::transparent);
  QPainter p(&out);
  p.drawImage(QPoint(0, 0), image, square);
  return out;
}

void heart(QPainter& p, QPointF c, double s, QColor colour) {
  QPainterPath path;
  path.moveTo(c.x(), c.y() + s * 0.35);
  path.cubicTo(c.x() - s * 0.9, c.y() - s * 0.25, c.x() - s * 0.45, c.y() - s * 0.95, c.x(),
               c.y() - s * 0.45);
  path.cubicTo(c.x() + s * 0.45, c.y() - s * 0.95, c.x() + s * 0.9, c.y() - s * 0.25, c.x(),
               c.y() + s * 0.35);
  p.save();
  p.setPen(QPen(colour.darker(130), s * 0.08));
  p.setBrush(colour);
  p.drawPath(path);
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(255, 255, 255, 150));
  p.drawEllipse(QPointF(c.x() - s * 0.3, c.y() - s * 0.42), s * 0.12, s * 0.08);
  p.restore();
}

void sleepyZ(QPainter& p, QPointF at, double s, double presence) {
  // Scaling by zero would leave a pen of width 0, which Qt still draws one pixel wide.
  if (presence <= 0) return;
  s *= presence;
  QPainterPath z;
  z.moveTo(at.x() - s / 2, at.y() - s / 2);
  z.lineTo(at.x() + s / 2, at.y() - s / 2);
  z.lineTo(at.x() - s / 2, at.y() + s / 2);
  z.lineTo(at.x() + s / 2, at.y() + s / 2);
  p.save();
  p.setBrush(Qt::NoBrush);
  p.setPen(QPen(QColor(70, 90, 170), s * 0.2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  p.drawPath(z);
  p.restore();
}

void risingZs(QPainter& p, QPointF origin, double t) {
  for (int i = 0; i < 3; ++i) {
    // The letters are a third of the path apart and wrap around: at t = 0.5 they stand at 0.5,
    // 0.83 and 0.17. At t = 1 they fill the same three places as at t = 0, so the clip loops.
    const double u = std::fmod(t + i / 3.0, 1.0);
    sleepyZ(p, origin + QPointF(40 * u, -160 * u), 20 + 20 * u, pulse(u, 0.0, 1.0));
  }
}

void musicNote(QPainter& p, QPointF at, double s, QColor colour, double presence) {
  if (presence <= 0) return;
  s *= presence;
  p.save();
  p.setPen(QPen(colour, s * 0.12, Qt::SolidLine, Qt::RoundCap));
  p.drawLine(QPointF(at.x() + s * 0.28, at.y()), QPointF(at.x() + s * 0.28, at.y() - s));
  p.drawLine(QPointF(at.x() + s * 0.28, at.y() - s), QPointF(at.x() + s * 0.7, at.y() - s * 0.8));
  p.setPen(Qt::NoPen);
  p.setBrush(colour);
  p.drawEllipse(at, s * 0.32, s * 0.24);
  p.restore();
}

void sparkle(QPainter& p, QPointF at, double s, QColor colour, double presence) {
  if (presence <= 0) return;
  s *= presence;
  QPainterPath star;
  star.moveTo(at.x(), at.y() - s);
  star.quadTo(at.x(), at.y(), at.x() + s, at.y());
  star.quadTo(at.x(), at.y(), at.x(), at.y() + s);
  star.quadTo(at.x(), at.y(), at.x() - s, at.y());
  star.quadTo(at.x(), at.y(), at.x(), at.y() - s);
  p.save();
  p.setPen(Qt::NoPen);
  p.setBrush(colour);
  p.drawPath(star);
  p.restore();
}

void pattingHand(QPainter& p, QPointF at, double s, double angle) {
  const QColor skin(255, 214, 186);
  const QColor line(214, 150, 120);
  p.save();
  p.translate(at);
  p.rotate(angle);
  p.setPen(QPen(line, s * 0.04));
  p.setBrush(skin);
  // Sleeve from above.
  p.save();
  p.setBrush(QColor(120, 150, 220));
  p.setPen(QPen(QColor(90, 110, 180), s * 0.04));
  // Painted before the palm, which covers its lower end: at s = 120 the sleeve ends at -72 and the
  // palm starts at -84.
  p.drawRoundedRect(QRectF(-s * 0.32, -s * 1.5, s * 0.64, s * 0.9), s * 0.2, s * 0.2);
  p.restore();
  p.drawRoundedRect(QRectF(-s * 0.45, -s * 0.7, s * 0.9, s * 0.8), s * 0.35, s * 0.35);
  for (int f = 0; f < 4; ++f) {
    const double x = -s * 0.36 + f * s * 0.24;
    p.drawRoundedRect(
        QRectF(x - s * 0.1, -s * 0.05, s * 0.2, s * (0.42 - std::abs(f - 1.5) * 0.06)), s * 0.1,
        s * 0.1);
  }
  p.drawEllipse(QPointF(s * 0.5, -s * 0.35), s * 0.14, s * 0.24);  // thumb
  p.restore();
}

void foodBowl(QPainter& p, QPointF at, int kibbles) {
  p.save();
  p.setPen(QPen(QColor(150, 60, 50), 3));
  p.setBrush(QColor(225, 95, 80));
  QPainterPath bowl;
  bowl.moveTo(at + QPointF(-70, -40));
  bowl.lineTo(at + QPointF(70, -40));
  bowl.quadTo(at + QPointF(60, 0), at + QPointF(40, 0));
  bowl.lineTo(at + QPointF(-40, 0));
  bowl.quadTo(at + QPointF(-60, 0), at + QPointF(-70, -40));
  p.drawPath(bowl);
  p.setBrush(QColor(160, 100, 60));
  p.setPen(Qt::NoPen);
  // Pieces sit 16 apart from x = -48: seven reach 48, and a ninth would be at 80, past the rim at
  // 70.
  for (int i = 0; i < kibbles; ++i)
    p.drawEllipse(at + QPointF(-48 + i * 16, -44 - (i % 2) * 6), 9, 7);
  p.setBrush(QColor(255, 255, 255, 160));
  p.drawEllipse(at + QPointF(-40, -26), 10, 5);
  p.restore();
}

void ball(QPainter& p, QPointF at, double spin) {
  p.save();
  p.translate(at);
  p.rotate(spin);
  p.setPen(QPen(QColor(150, 40, 60), 3));
  p.setBrush(QColor(235, 70, 95));
  p.drawEllipse(QPointF(0, 0), 34, 34);
  p.setPen(QPen(QColor(255, 245, 230), 9));
  p.setBrush(Qt::NoBrush);
  // Two half arcs make one closed band; it turns with spin, which makes the rolling visible.
  p.drawArc(QRectF(-34, -12, 68, 24), 0, 180 * 16);
  p.drawArc(QRectF(-34, -12, 68, 24), 180 * 16, 180 * 16);
  p.restore();
}

void tuft(QPainter& p, QPointF root, double angle, double length, QColor colour, int strands,
          double spread) {
  // Squeezed by a turn, strands would be slivers drawn part transparent over the backdrop: left out
  // while the pet is edge-on.
  const QTransform& m = p.worldTransform();
  // Length of the painter's x unit after its transform: a turn in the plane keeps it at 1, while a
  // sideways squeeze to half gives 0.5 and draws nothing.
  if (std::hypot(m.m11(), m.m12()) < 0.6) return;
  p.save();
  p.setBrush(Qt::NoBrush);
  for (int i = 0; i < strands; ++i) {
    // Strands fan evenly around angle: three with spread 8 lie at -8, 0 and 8 degrees from it.
    const double a = (angle + (i - (strands - 1) / 2.0) * spread) * kPi / 180;
    // Lengths follow a fixed pattern, so strands do not flicker between frames: 0.7, 0.91 and 0.82
    // of length for the first three.
    const double l = length * (0.7 + 0.3 * ((i * 37) % 10) / 10.0);
    // Whole strands in slightly varied shades: a strand part transparent over the backdrop would
    // key to a greyish green.
    const QColor c = mix(colour, colour.darker(112), ((i * 53) % 7) / 7.0);
    p.setPen(QPen(c, 2.2, Qt::SolidLine, Qt::RoundCap));
    QPainterPath strand;
    strand.moveTo(root);
    strand.quadTo(root + QPointF(std::cos(a) * l * 0.6 + 4, std::sin(a) * l * 0.6),
                  root + QPointF(std::cos(a) * l, std::sin(a) * l));
    p.drawPath(strand);
  }
  p.restore();
}

}  // namespace petgen
