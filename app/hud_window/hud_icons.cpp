/*
 * Draws the card's action icons and general glyphs as vector shapes in a single colour, so they
 * scale to any box without image files. The two entry points at the end pick a shape, one by the
 * action's key and the other by a Glyph value. Each first builds a Canvas, which maps the grid
 * onto the box, and then passes it to a shape function or strokes and fills paths directly. The
 * Canvas holds the painter's saved state for as long as it lives, so the painter comes back to the
 * caller as it was.
 */
#include "hud_window/hud_icons.h"

#include <cmath>
#include <numbers>

#include <QPainterPath>

namespace moxie::hud_window {

namespace {

// Every icon is drawn on a 24 × 24 grid mapped onto the box.
class Canvas {
 public:
  // Fits the grid to the largest centred square, so icons are not stretched: a box of 48 × 36 at
  // the origin gives a side of 36, an offset of (6, 0) and a scale of 1.5. The translation must
  // come before the scale, as the offset is in the caller's units. The pen scales too, so its 1.9
  // becomes 2.85 there.
  Canvas(QPainter& painter, const QRectF& box, const QColor& colour) : m_painter(painter) {
    m_painter.save();
    const double side = std::min(box.width(), box.height());
    m_painter.translate(box.center() - QPointF(side, side) / 2);
    m_painter.scale(side / 24, side / 24);
    m_painter.setRenderHint(QPainter::Antialiasing);
    m_stroke = QPen(colour, 1.9, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    m_fill = colour;
  }
  // Pairs with the save in the constructor and undoes transform, pen, brush and render hint
  // together. The painter is held by reference and must outlive the canvas.
  ~Canvas() { m_painter.restore(); }

  // stroke and fill each set both pen and brush, so shapes can mix them in any order without one
  // call's settings leaking into the next.
  void stroke(const QPainterPath& path) {
    m_painter.setPen(m_stroke);
    m_painter.setBrush(Qt::NoBrush);
    m_painter.drawPath(path);
  }
  void fill(const QPainterPath& path) {
    m_painter.setPen(Qt::NoPen);
    m_painter.setBrush(m_fill);
    m_painter.drawPath(path);
  }

 private:
  QPainter& m_painter;
  QPen m_stroke;
  QColor m_fill;
};

// `rx` and `ry` are radii, so the shape is twice as wide and high as the numbers given.
QPainterPath ellipse(double cx, double cy, double rx, double ry) {
  QPainterPath path;
  path.addEllipse(QPointF(cx, cy), rx, ry);
  return path;
}

// Joins the points in order and leaves the path open. A closed outline repeats its first point at
// the end, as the party and crown glyphs do; an empty list gives an empty path.
QPainterPath polyline(std::initializer_list<QPointF> points) {
  QPainterPath path;
  bool first = true;
  for (const QPointF& point : points) {
    if (first)
      path.moveTo(point);
    else
      path.lineTo(point);
    first = false;
  }
  return path;
}

void paw(Canvas& c) {
  QPainterPath pad;
  pad.moveTo(12, 11.5);
  pad.cubicTo(15.5, 11.5, 18.5, 15.5, 18, 18.2);
  pad.cubicTo(17.6, 20.4, 15, 20.6, 12, 19.6);
  pad.cubicTo(9, 20.6, 6.4, 20.4, 6, 18.2);
  pad.cubicTo(5.5, 15.5, 8.5, 11.5, 12, 11.5);
  c.fill(pad);
  c.fill(ellipse(5.2, 10.2, 1.9, 2.4));
  c.fill(ellipse(9.2, 6.2, 2.0, 2.6));
  c.fill(ellipse(14.8, 6.2, 2.0, 2.6));
  c.fill(ellipse(18.8, 10.2, 1.9, 2.4));
}

// Both poses share the head; the trunk and limbs differ. The trunk's lower end is where both legs
// start, (10.5, 14) when running and (12, 14) when walking, so those points must move together.
void figure(Canvas& c, bool running) {
  c.fill(ellipse(13.5, 4.2, 2.1, 2.1));
  if (running) {
    c.stroke(polyline({{12.8, 8}, {10.5, 14}}));
    c.stroke(polyline({{10.5, 14}, {14.5, 16.5}, {13.5, 21}}));
    c.stroke(polyline({{10.5, 14}, {8, 17.5}, {4.5, 18}}));
    c.stroke(polyline({{12.5, 8.5}, {16, 11}, {19, 10}}));
    c.stroke(polyline({{12.5, 8.5}, {9, 9.5}, {7, 12.5}}));
  } else {
    c.stroke(polyline({{13, 8}, {12, 14}}));
    c.stroke(polyline({{12, 14}, {14.5, 17}, {14.5, 21}}));
    c.stroke(polyline({{12, 14}, {10, 17.5}, {8.5, 21}}));
    c.stroke(polyline({{12.8, 9}, {15.5, 12}, {17, 12.5}}));
    c.stroke(polyline({{12.8, 9}, {10, 11}, {9, 13.5}}));
  }
}

void bowl(Canvas& c) {
  QPainterPath rice;
  rice.moveTo(5, 11);
  rice.cubicTo(5, 6.5, 19, 6.5, 19, 11);
  rice.closeSubpath();
  c.fill(rice);
  QPainterPath body;
  body.moveTo(3, 11.5);
  body.lineTo(21, 11.5);
  body.cubicTo(21, 16.5, 17, 19, 12, 19);
  body.cubicTo(7, 19, 3, 16.5, 3, 11.5);
  body.closeSubpath();
  c.stroke(body);
  c.stroke(polyline({{9, 19}, {8.5, 21}, {15.5, 21}, {15, 19}}));
  // The sticks end at y = 9.5, inside the filled rice, so their lower ends vanish into the same
  // colour.
  c.stroke(polyline({{15, 3}, {10.5, 9.5}}));
  c.stroke(polyline({{18.5, 4}, {12.5, 9.5}}));
}

void ball(Canvas& c) {
  c.stroke(ellipse(12, 12, 8.5, 8.5));
  QPainterPath seam;
  seam.moveTo(4.5, 8.5);
  seam.cubicTo(9, 11, 15, 11, 19.5, 8.5);
  // A second moveTo starts a separate curve in the same path, so both seams are drawn by one
  // stroke with no line between them. The curves bow towards the centre, to about y = 10.4 and
  // 13.6.
  seam.moveTo(4.5, 15.5);
  seam.cubicTo(9, 13, 15, 13, 19.5, 15.5);
  c.stroke(seam);
}

// Runs from the bottom tip up the left side to the notch at (12, 6.3) and back down the right,
// each point mirrored about x = 12.
void heart(Canvas& c) {
  QPainterPath path;
  path.moveTo(12, 20.5);
  path.cubicTo(6, 16.5, 2.5, 13, 2.5, 8.8);
  path.cubicTo(2.5, 5.6, 5, 3.5, 7.6, 3.5);
  path.cubicTo(9.6, 3.5, 11.1, 4.7, 12, 6.3);
  path.cubicTo(12.9, 4.7, 14.4, 3.5, 16.4, 3.5);
  path.cubicTo(19, 3.5, 21.5, 5.6, 21.5, 8.8);
  path.cubicTo(21.5, 13, 18, 16.5, 12, 20.5);
  c.fill(path);
}

void note(Canvas& c) {
  c.fill(ellipse(7.5, 17.5, 3, 2.4));
  c.fill(ellipse(17, 15.5, 3, 2.4));
  // One line makes stem, beam and stem. The stems stand at 10.3 and 19.8, just inside the right
  // edges of the note heads (10.5 and 20), so they join without a gap.
  c.stroke(polyline({{10.3, 17.5}, {10.3, 5.5}, {19.8, 3.5}, {19.8, 15.5}}));
  c.stroke(polyline({{10.3, 9}, {19.8, 7}}));
}

void bubble(Canvas& c) {
  QPainterPath path;
  path.addRoundedRect(QRectF(3, 4, 18, 12.5), 4, 4);
  c.stroke(path);
  // The tail begins and ends on y = 16.5, the bubble's lower edge (4 + 12.5).
  c.stroke(polyline({{8, 16.5}, {7, 20.5}, {12, 16.5}}));
  c.fill(ellipse(8, 10.3, 1.2, 1.2));
  c.fill(ellipse(12, 10.3, 1.2, 1.2));
  c.fill(ellipse(16, 10.3, 1.2, 1.2));
}

void moon(Canvas& c) {
  QPainterPath full;
  full.addEllipse(QPointF(11, 13), 8, 8);
  QPainterPath bite;
  bite.addEllipse(QPointF(15.5, 9), 6.5, 6.5);
  // The crescent is cut out as geometry rather than painted over with a background colour, so
  // whatever lies behind the icon shows through the bite.
  c.fill(full.subtracted(bite));
  QPainterPath z;
  z.moveTo(15.5, 3);
  z.lineTo(19.5, 3);
  z.lineTo(15.5, 7.5);
  z.lineTo(19.5, 7.5);
  c.stroke(z);
}

// Qt measures arc angles anticlockwise from three o'clock, so the negative sweeps run clockwise:
// the upper arc from 160 to 10 degrees, the lower from -20 to -170. That leaves a gap of 30
// degrees at each side for the arrowheads.
void arrows(Canvas& c) {
  QPainterPath upper;
  upper.arcMoveTo(QRectF(4, 4, 16, 16), 160);
  upper.arcTo(QRectF(4, 4, 16, 16), 160, -150);
  QPainterPath lower;
  lower.arcMoveTo(QRectF(4, 4, 16, 16), -20);
  lower.arcTo(QRectF(4, 4, 16, 16), -20, -150);
  c.stroke(upper);
  c.stroke(lower);
  // Puts an arrowhead on the circle of radius 8 at `degrees`. The sine is subtracted because y
  // grows downwards on the painter. A `turn` of 1 points the head along the clockwise tangent: at
  // 10 degrees the arc ends near (19.9, 10.6) and the head points almost straight down.
  const auto head = [&](double degrees, double turn) {
    const double a = degrees * std::numbers::pi / 180;
    const QPointF tip(12 + 8 * std::cos(a), 12 - 8 * std::sin(a));
    const double t = a - turn * std::numbers::pi / 2;
    const QPointF along(std::cos(t), -std::sin(t));
    const QPointF side(-along.y(), along.x());
    QPainterPath arrow;
    // The point lies 2.6 ahead of the arc's end and the base 1.2 behind it, so the base overlaps
    // the stroke and hides its round cap.
    arrow.moveTo(tip + along * 2.6);
    arrow.lineTo(tip - along * 1.2 + side * 2.6);
    arrow.lineTo(tip - along * 1.2 - side * 2.6);
    arrow.closeSubpath();
    c.fill(arrow);
  };
  head(10, 1);
  head(-170, 1);
}

// The right hand is the left one mirrored about x = 12 (6 becomes 18, 8 becomes 16), so a change
// to one belongs in the other as well.
void hands(Canvas& c) {
  QPainterPath left;
  left.moveTo(11, 20);
  left.lineTo(6, 15);
  left.cubicTo(4.5, 13.5, 4.5, 11, 6, 10);
  left.lineTo(6, 6);
  left.cubicTo(6, 4.8, 8, 4.8, 8, 6);
  left.lineTo(8, 10);
  left.lineTo(11, 13);
  c.stroke(left);
  QPainterPath right;
  right.moveTo(13, 20);
  right.lineTo(18, 15);
  right.cubicTo(19.5, 13.5, 19.5, 11, 18, 10);
  right.lineTo(18, 6);
  right.cubicTo(18, 4.8, 16, 4.8, 16, 6);
  right.lineTo(16, 10);
  right.lineTo(13, 13);
  c.stroke(right);
  c.stroke(ellipse(12, 4, 1.3, 1.3));
  c.stroke(ellipse(4, 3.5, 0.9, 0.9));
  c.stroke(ellipse(20, 3.5, 0.9, 0.9));
}

void smile(Canvas& c) {
  c.stroke(ellipse(12, 12, 9, 9));
  c.fill(ellipse(8.8, 10, 1.3, 1.6));
  c.fill(ellipse(15.2, 10, 1.3, 1.6));
  QPainterPath mouth;
  mouth.moveTo(8, 14);
  mouth.cubicTo(9.5, 17.2, 14.5, 17.2, 16, 14);
  c.stroke(mouth);
}

// A single stroke traces the whole outline. The four fingers are each 2.2 wide and share their
// sides: the line going down one finger is retraced going up the next, from x = 7 to 15.8.
void hand(Canvas& c) {
  QPainterPath path;
  path.moveTo(7, 13);
  path.lineTo(7, 6);
  path.cubicTo(7, 4.6, 9.2, 4.6, 9.2, 6);
  path.lineTo(9.2, 11);
  path.lineTo(9.2, 4.5);
  path.cubicTo(9.2, 3.1, 11.4, 3.1, 11.4, 4.5);
  path.lineTo(11.4, 11);
  path.lineTo(11.4, 5);
  path.cubicTo(11.4, 3.6, 13.6, 3.6, 13.6, 5);
  path.lineTo(13.6, 11);
  path.lineTo(13.6, 7);
  path.cubicTo(13.6, 5.6, 15.8, 5.6, 15.8, 7);
  path.lineTo(15.8, 15);
  path.cubicTo(15.8, 19, 13.5, 21, 11, 21);
  path.cubicTo(8.5, 21, 7.5, 19.5, 5.5, 16.5);
  path.lineTo(4, 14);
  path.cubicTo(3.3, 12.8, 5, 11.8, 6, 12.8);
  path.lineTo(7, 13.8);
  c.stroke(path);
}

void sparkle(Canvas& c) {
  // A star with four points at distance `r` from the centre. Each curve between two points has the
  // centre as its control point, which pulls the sides inwards; straight lines would give a
  // diamond.
  const auto star = [&](double cx, double cy, double r) {
    QPainterPath path;
    path.moveTo(cx, cy - r);
    path.quadTo(cx, cy, cx + r, cy);
    path.quadTo(cx, cy, cx, cy + r);
    path.quadTo(cx, cy, cx - r, cy);
    path.quadTo(cx, cy, cx, cy - r);
    c.fill(path);
  };
  star(10, 13, 8);
  star(18.5, 5.5, 3.5);
}

void speaker(Canvas& c, bool muted) {
  QPainterPath cone;
  cone.moveTo(3.5, 9);
  cone.lineTo(7.5, 9);
  cone.lineTo(12.5, 4.5);
  cone.lineTo(12.5, 19.5);
  cone.lineTo(7.5, 15);
  cone.lineTo(3.5, 15);
  cone.closeSubpath();
  c.fill(cone);
  // The cross takes the place of the sound waves, so the muted form must return before they are
  // drawn.
  if (muted) {
    c.stroke(polyline({{15.5, 9}, {21, 15}}));
    c.stroke(polyline({{21, 9}, {15.5, 15}}));
    return;
  }
  QPainterPath waves;
  // Each wave is the right-hand quarter of a circle, from 45 degrees above the horizontal to 45
  // below; arcMoveTo lifts the pen between the two.
  waves.arcMoveTo(QRectF(9, 7, 10, 10), 45);
  waves.arcTo(QRectF(9, 7, 10, 10), 45, -90);
  waves.arcMoveTo(QRectF(7, 3.5, 17, 17), 45);
  waves.arcTo(QRectF(7, 3.5, 17, 17), 45, -90);
  c.stroke(waves);
}

}  // namespace

// Keys are matched exactly, including case. An unknown key falls through to the sparkle, so an
// action without its own icon still shows something. The canvas lives until the function returns,
// after the chosen shape is drawn.
void drawActionIcon(QPainter& painter, std::string_view key, const QRectF& box,
                    const QColor& colour) {
  Canvas c(painter, box, colour);
  if (key == "stand")
    paw(c);
  else if (key == "walk")
    figure(c, false);
  else if (key == "run")
    figure(c, true);
  else if (key == "feed")
    bowl(c);
  else if (key == "play")
    ball(c);
  else if (key == "act_coy")
    heart(c);
  else if (key == "dance")
    note(c);
  else if (key == "talk")
    bubble(c);
  else if (key == "sleep")
    moon(c);
  else if (key == "spin")
    arrows(c);
  else if (key == "lick_paw")
    hands(c);
  else if (key == "act_cute")
    smile(c);
  else if (key == "pet_head")
    hand(c);
  else
    sparkle(c);
}

void drawGlyph(QPainter& painter, Glyph glyph, const QRectF& box, const QColor& colour) {
  Canvas c(painter, box, colour);
  // There is no default case: a value without a case draws nothing, and compilers that check
  // switches over enums can point out a missing one.
  switch (glyph) {
    case Glyph::paw:
      paw(c);
      break;
    case Glyph::speaker:
      speaker(c, false);
      break;
    case Glyph::muted:
      speaker(c, true);
      break;
    case Glyph::close:
      c.stroke(polyline({{6.5, 6.5}, {17.5, 17.5}}));
      c.stroke(polyline({{17.5, 6.5}, {6.5, 17.5}}));
      break;
    case Glyph::home:
      c.stroke(polyline({{3.5, 11}, {12, 3.8}, {20.5, 11}}));
      c.stroke(polyline({{6, 9.5}, {6, 20}, {18, 20}, {18, 9.5}}));
      c.stroke(polyline({{10, 20}, {10, 14.5}, {14, 14.5}, {14, 20}}));
      break;
    case Glyph::heart:
      heart(c);
      break;
    // Cases that declare a path need their own braces, since C++ does not let a jump to a later
    // case pass over its initialisation.
    case Glyph::person: {
      c.stroke(ellipse(12, 8, 3.8, 3.8));
      QPainterPath body;
      body.moveTo(4.5, 20.5);
      body.cubicTo(5, 15.5, 8.5, 13.6, 12, 13.6);
      body.cubicTo(15.5, 13.6, 19, 15.5, 19.5, 20.5);
      c.stroke(body);
      break;
    }
    case Glyph::power: {
      QPainterPath arc;
      arc.arcMoveTo(QRectF(4.5, 5, 15, 15), 55);
      arc.arcTo(QRectF(4.5, 5, 15, 15), 55, 290);
      c.stroke(arc);
      c.stroke(polyline({{12, 3}, {12, 11}}));
      break;
    }
    case Glyph::arrowRight:
      c.stroke(polyline({{5, 12}, {19, 12}}));
      c.stroke(polyline({{13, 6}, {19, 12}, {13, 18}}));
      break;
    case Glyph::chevronDown:
      c.stroke(polyline({{7, 10}, {12, 15}, {17, 10}}));
      break;
    case Glyph::back:
      c.stroke(polyline({{15, 5}, {8, 12}, {15, 19}}));
      break;
    case Glyph::phone: {
      QPainterPath body;
      body.addRoundedRect(QRectF(7, 3, 10, 18), 2.2, 2.2);
      c.stroke(body);
      c.stroke(polyline({{10.5, 17.5}, {13.5, 17.5}}));
      break;
    }
    case Glyph::lock: {
      QPainterPath body;
      body.addRoundedRect(QRectF(5.5, 10.5, 13, 10), 2, 2);
      c.stroke(body);
      QPainterPath shackle;
      // The shackle starts and ends on y = 10.5, the top edge of the lock's body, so the two
      // strokes meet.
      shackle.moveTo(8.5, 10.5);
      shackle.lineTo(8.5, 7.5);
      shackle.cubicTo(8.5, 3, 15.5, 3, 15.5, 7.5);
      shackle.lineTo(15.5, 10.5);
      c.stroke(shackle);
      break;
    }
    case Glyph::party:
      c.stroke(polyline({{4, 20}, {8.5, 7.5}, {16.5, 15.5}, {4, 20}}));
      c.fill(ellipse(15, 4.5, 1.2, 1.2));
      c.fill(ellipse(19.5, 9, 1.2, 1.2));
      c.stroke(polyline({{12, 8}, {14, 5.5}}));
      c.stroke(polyline({{16, 12}, {18.5, 10}}));
      break;
    case Glyph::check:
      c.stroke(polyline({{5, 12.5}, {10, 17.5}, {19, 7}}));
      break;
    case Glyph::camera: {
      QPainterPath body;
      body.addRoundedRect(QRectF(3, 7.5, 18, 12.5), 2.5, 2.5);
      c.stroke(body);
      // The hump over the lens rests on y = 7.5, the top edge of the camera's body.
      c.stroke(polyline({{8, 7.5}, {9.5, 4.8}, {14.5, 4.8}, {16, 7.5}}));
      c.stroke(ellipse(12, 13.5, 3.5, 3.5));
      break;
    }
    case Glyph::crown:
      c.stroke(polyline(
          {{4, 18}, {3, 8}, {8.5, 12}, {12, 5.5}, {15.5, 12}, {21, 8}, {20, 18}, {4, 18}}));
      c.fill(ellipse(12, 5.2, 1.3, 1.3));
      break;
    case Glyph::info:
      c.stroke(ellipse(12, 12, 8.5, 8.5));
      c.stroke(polyline({{12, 11}, {12, 16.5}}));
      c.fill(ellipse(12, 7.8, 1.2, 1.2));
      break;
    case Glyph::chevronRight:
      c.stroke(polyline({{10, 7}, {15, 12}, {10, 17}}));
      break;
    case Glyph::eye:
    // Both forms share the lid and iris, so they line up when one replaces the other; only the
    // closing slash differs.
    case Glyph::eyeOff: {
      QPainterPath lid;
      lid.moveTo(2.5, 12);
      lid.cubicTo(5.5, 6.5, 9, 5.5, 12, 5.5);
      lid.cubicTo(15, 5.5, 18.5, 6.5, 21.5, 12);
      lid.cubicTo(18.5, 17.5, 15, 18.5, 12, 18.5);
      lid.cubicTo(9, 18.5, 5.5, 17.5, 2.5, 12);
      c.stroke(lid);
      c.stroke(ellipse(12, 12, 3, 3));
      if (glyph == Glyph::eyeOff) c.stroke(polyline({{4, 4}, {20, 20}}));
      break;
    }
    // Two arrows towards opposite corners, the second being the first turned half round about (12,
    // 12): (20, 4) becomes (4, 20).
    case Glyph::resize:
      c.stroke(polyline({{13.5, 4}, {20, 4}, {20, 10.5}}));
      c.stroke(polyline({{20, 4}, {13.5, 10.5}}));
      c.stroke(polyline({{10.5, 20}, {4, 20}, {4, 13.5}}));
      c.stroke(polyline({{4, 20}, {10.5, 13.5}}));
      break;
  }
}

}  // namespace moxie::hud_window
