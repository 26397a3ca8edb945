/*
 * Draws the four-legged pets and their animated clips with QPainter. A QuadLook says what a pet
 * looks like and a Pose how it holds itself at one moment. Each clip turns its phase t into a
 * fresh Pose and hands it to drawBody(), which sets up the position and mirroring and paints legs,
 * tail, body and head from back to front; drawHead() does the same for ears, patches, eyes and
 * mouth. No state passes from one frame to the next, so frames can be drawn in any order. Pets
 * face right unless flipX is negative.
 */
#include "quadruped.h"

#include <cmath>

#include <QPainterPath>
#include <QRadialGradient>

#include "paint_kit.h"

namespace petgen {
namespace {

// The y on which a standing pet's legs end and from which body, bowl and ball are placed. The paws
// reach about 15 px below it, to 625; after the shift of 87 at the end of quadrupedClips() that is
// 712 of 720.
constexpr double kGround = 610;

enum class Eyes { open, closed, happy };

// The defaults give a calm standing pet, so a clip sets only what it moves.
struct Pose {
  double dx = 0;
  // Pixels upwards: drawBody() subtracts it from y.
  double lift = 0;
  double breath = 0;  // -1 .. 1
  // Share of body length added. At 0.1 the half-length grows from 150 to 165, and the hips and
  // head move outwards with it.
  double stretch = 0;
  double legs[4] = {0, 0, 0, 0};  // far back, far front, near back, near front (degrees)
  double headTilt = 0;
  double headDx = 0;
  double headDy = 0;
  // Takes this share off the head's height and adds half of it to the width: 0.06 gives 0.94 high
  // and 1.03 wide.
  double headSquash = 0;
  Eyes eyes = Eyes::open;
  double blink = 0;  // 0 open .. 1 shut
  double mouthOpen = 0;
  double tongue = 0;
  double tailWag = 0;
  bool lying = false;
  // Horizontal scale about the middle of the frame; -1 is the mirror image.
  double flipX = 1;
  double blush = 0.35;
  // Raises the tip of the first-drawn ear, by 8 px at 1; the other ear stays still.
  double earTwitch = 0;
  double earsBack = 0;
};

// Draws a leg hanging from the hip, which becomes the origin. Qt turns clockwise for positive
// angles, hence the minus sign: a positive angle swings the paw to the right, the way the pet
// faces. A leg of 112 px at 24 degrees puts the paw about 46 px ahead of the hip.
void drawLeg(QPainter& p, QPointF hip, double angle, double length, double width, QColor fur,
             QColor paw) {
  p.save();
  p.translate(hip);
  p.rotate(-angle);
  p.setPen(QPen(fur.darker(118), 2.5));
  p.setBrush(fur);
  p.drawRoundedRect(QRectF(-width / 2, -8, width, length + 8), width / 2, width / 2);
  p.setBrush(paw);
  p.drawEllipse(QPointF(2, length - 2), width * 0.62, width * 0.42);
  p.restore();
}

// Draws the tail from its root, turned clockwise by wag degrees. A puff tail takes precedence over
// a curly one, and a look with neither gets the long tail in the points colour.
void drawTail(QPainter& p, const QuadLook& look, QPointF base, double wag) {
  p.save();
  p.translate(base);
  p.rotate(wag);
  QPainterPath tail;
  if (look.puffTail) {
    p.setPen(QPen(look.coat.darker(112), 3));
    p.setBrush(look.coat);
    p.drawEllipse(QPointF(-14, -18), 30, 28);
    // This early return needs its own restore() to balance the save() above.
    p.restore();
    return;
  }
  if (look.curlyTail) {
    tail.moveTo(0, 0);
    tail.cubicTo(-40, -30, -55, -95, -5, -105);
    tail.cubicTo(35, -110, 40, -60, 5, -55);
    // The same path is stroked twice, 40 px wide in a dark shade and then 33 px in the coat
    // colour, which leaves an outline of 3.5 px on each side. Only the pen is set, so the path
    // would be filled as well if the caller had left a brush on; drawBody() calls this before
    // setting its own.
    p.setPen(QPen(look.coat.darker(112), 40, Qt::SolidLine, Qt::RoundCap));
    p.drawPath(tail);
    p.setPen(QPen(look.coat, 33, Qt::SolidLine, Qt::RoundCap));
    p.drawPath(tail);
    p.setPen(QPen(look.belly, 14, Qt::SolidLine, Qt::RoundCap));
    QPainterPath inner;
    inner.moveTo(-20, -60);
    inner.cubicTo(-30, -90, -5, -100, 10, -85);
    p.drawPath(inner);
  } else {
    tail.moveTo(0, 0);
    tail.cubicTo(-60, -10, -95, -70, -70, -150);
    p.setPen(QPen(look.points.darker(110), 42, Qt::SolidLine, Qt::RoundCap));
    p.drawPath(tail);
    p.setPen(QPen(look.points, 36, Qt::SolidLine, Qt::RoundCap));
    p.drawPath(tail);
    if (look.longFur) {
      // The tufts sit at 25% to 91% of the path's length, and their angle goes from 180 to 252
      // degrees as the tail bends upwards.
      for (int i = 0; i < 7; ++i) {
        const QPointF at = tail.pointAtPercent(0.25 + i * 0.11);
        tuft(p, at, 180 + i * 12, 30, look.points.lighter(115), 4, 14);
      }
    }
  }
  p.restore();
}

// The left and right points fix the ear's base and the tip its direction and length, so moving the
// tip alone bends the ear while its base stays on the head.
void drawEar(QPainter& p, const QuadLook& look, QPointF tip, QPointF left, QPointF right) {
  if (look.roundEars) {
    const QPointF base = (left + right) / 2;
    // A round ear takes its size from the base, not from the tip: with the panda's head radius of
    // 92, the first ear's base is about 91 px long and the radius about 33.
    const double radius = std::hypot(right.x() - left.x(), right.y() - left.y()) * 0.36;
    p.setPen(QPen(look.points.darker(120), 3));
    p.setBrush(look.points);
    p.drawEllipse(base + (tip - base) * 0.45, radius, radius);
    return;
  }
  QPainterPath ear;
  ear.moveTo(left);
  ear.quadTo(tip + QPointF(-6, 10), tip);
  ear.quadTo(tip + QPointF(8, 12), right);
  ear.closeSubpath();
  p.setPen(QPen(look.points.darker(120), 3));
  p.setBrush(look.faceMask ? look.points : look.coat);
  p.drawPath(ear);
  QPainterPath inner;
  // The inner ear is the same shape drawn in towards the middle of the base, to 55% of its width
  // and 78% of its height, which leaves a rim of the outer colour.
  const QPointF c = (left + right) / 2;
  inner.moveTo(c + (left - c) * 0.55);
  inner.quadTo(c + (tip - c) * 0.75 + QPointF(0, 6), c + (tip - c) * 0.78);
  inner.quadTo(c + (tip - c) * 0.75 + QPointF(4, 8), c + (right - c) * 0.55);
  inner.closeSubpath();
  p.setPen(Qt::NoPen);
  p.setBrush(look.innerEar);
  p.drawPath(inner);
}

// Draws one eye in one of three ways. The shut lid is tested first, so a blink also closes happy
// eyes for a moment.
void drawEye(QPainter& p, const QuadLook& look, QPointF at, double r, const Pose& pose) {
  p.save();
  // On a dark patch the lids and the rim are drawn light, or the eye would vanish into it.
  const QColor line = look.eyePatches ? QColor(236, 232, 228) : QColor(50, 35, 30);
  if (pose.eyes == Eyes::closed || pose.blink > 0.8) {
    p.setPen(QPen(line, 4, Qt::SolidLine, Qt::RoundCap));
    p.setBrush(Qt::NoBrush);
    // Qt counts arc angles in sixteenths of a degree, anticlockwise from three o'clock. From 200
    // over 140 degrees is the lower side, a lid that sags; the happy eye starts at 20 and arches
    // upwards.
    p.drawArc(QRectF(at.x() - r, at.y() - r * 0.6, 2 * r, 1.3 * r), 200 * 16, 140 * 16);
  } else if (pose.eyes == Eyes::happy) {
    p.setPen(QPen(line, 4.5, Qt::SolidLine, Qt::RoundCap));
    p.setBrush(Qt::NoBrush);
    p.drawArc(QRectF(at.x() - r, at.y() - r * 0.4, 2 * r, 1.6 * r), 20 * 16, 140 * 16);
  } else {
    // A blink shrinks the heights and leaves the widths alone. The small constants added to the
    // heights keep each layer from becoming a zero-height ellipse. The layers go from rim to iris
    // to pupil to highlights, each covering part of the one before.
    const double open = 1 - pose.blink;
    p.setPen(Qt::NoPen);
    p.setBrush(line);
    p.drawEllipse(at, r * 1.05, r * 1.25 * open + 1);
    if (look.eyePatches) {
      // A dark eye inside a light rim, so that it stands out of the patch.
      p.setBrush(QColor(20, 15, 15));
      p.drawEllipse(at, r * 0.92, r * 1.12 * open + 0.5);
    }
    p.setBrush(look.iris);
    p.drawEllipse(at + QPointF(0, r * 0.1), r * 0.85, r * 1.05 * open + 0.5);
    p.setBrush(QColor(20, 15, 15));
    p.drawEllipse(at + QPointF(r * 0.1, r * 0.15), r * 0.45, r * 0.6 * open + 0.5);
    p.setBrush(QColor(255, 255, 255, 235));
    p.drawEllipse(at + QPointF(-r * 0.3, -r * 0.45 * open), r * 0.32, r * 0.32 * open + 0.5);
    p.drawEllipse(at + QPointF(r * 0.35, r * 0.45 * open), r * 0.14, r * 0.14 * open + 0.3);
  }
  p.restore();
}

// A panda's patch: an egg leaning away from the nose bridge, broad end down and outwards, the eye
// in its narrow upper part. `lean` is in degrees, positive leaning the bottom to the right.
void drawEyePatch(QPainter& p, const QuadLook& look, QPointF eye, double r, double lean) {
  p.save();
  p.translate(eye);
  p.rotate(lean);
  QPainterPath patch;
  const double w = r * 1.75;
  // The second half of the outline mirrors the first about the vertical axis, so the patch is
  // symmetrical before it is turned.
  patch.moveTo(0, -r * 1.6);
  patch.cubicTo(w * 0.8, -r * 1.65, w * 1.05, r * 0.2, w * 0.78, r * 1.7);
  patch.cubicTo(w * 0.5, r * 2.8, -w * 0.5, r * 2.8, -w * 0.78, r * 1.7);
  patch.cubicTo(-w * 1.05, r * 0.2, -w * 0.8, -r * 1.65, 0, -r * 1.6);
  p.setPen(QPen(look.points.darker(130), 1.5));
  p.setBrush(look.points);
  p.drawPath(patch);
  p.restore();
}

// Draws the head about the neck, not about its own centre h. A positive tilt therefore swings the
// face forwards and down, and a squash lowers the head towards the neck as well as flattening it.
// The shift is applied before the turn, so headDx and headDy stay horizontal and vertical whatever
// the tilt.
void drawHead(QPainter& p, const QuadLook& look, QPointF neck, const Pose& pose) {
  const double r = look.headRadius;
  p.save();
  p.translate(neck + QPointF(pose.headDx, pose.headDy));
  p.rotate(pose.headTilt);
  p.scale(1 + pose.headSquash * 0.5, 1 - pose.headSquash);
  const QPointF h(38, -48);

  // Ears behind the head.
  const double twitch = pose.earTwitch * 8;
  const double back = pose.earsBack * 25;
  if (look.dogMuzzle) {
    drawEar(p, look, h + QPointF(-50 - back, -r * 1.5 - twitch), h + QPointF(-82, -r * 0.5),
            h + QPointF(-8, -r * 0.9));
    drawEar(p, look, h + QPointF(34 - back, -r * 1.52), h + QPointF(-2, -r * 0.92),
            h + QPointF(68, -r * 0.52));
  } else {
    // Longer ears reach further up from the same base.
    const auto reach = [&](double height) {
      // Only the part above 0.9 r is stretched. For the bunny (r = 82, earLength 2.3) a height of
      // 1.45 gives -73.8 - 103.7 = -177.5, against -118.9 at length 1, where both formulas agree.
      return look.earLength == 1 ? -r * height : -r * 0.9 - (height - 0.9) * r * look.earLength;
    };
    drawEar(p, look, h + QPointF(-60 - back, reach(1.45) - twitch), h + QPointF(-90, -r * 0.42),
            h + QPointF(-10, -r * 0.9));
    drawEar(p, look, h + QPointF(38 - back, reach(1.48)), h + QPointF(-4, -r * 0.92),
            h + QPointF(72, -r * 0.45));
  }

  // Head with cheek fluff.
  p.setPen(QPen(look.coat.darker(120), 3));
  p.setBrush(look.coat);
  p.drawEllipse(h, r * 1.08, r);
  if (look.longFur) {
    tuft(p, h + QPointF(-r * 0.9, r * 0.35), 150, 26, look.coat.lighter(106), 5, 12);
    tuft(p, h + QPointF(r * 0.75, r * 0.55), 40, 22, look.coat.lighter(106), 4, 12);
  }
  if (look.faceMask) {
    // The mask keeps one strength to 55% of its radius and then fades to the same colour at alpha
    // 0, so it melts into the coat without an edge.
    QRadialGradient mask(h + QPointF(22, 4), r * 0.8);
    QColor inner = look.points;
    inner.setAlpha(215);
    QColor outer = look.points;
    outer.setAlpha(0);
    mask.setColorAt(0, inner);
    mask.setColorAt(0.55, inner);
    mask.setColorAt(1, outer);
    p.setPen(Qt::NoPen);
    p.setBrush(mask);
    p.drawEllipse(h + QPointF(22, 4), r * 0.8, r * 0.72);
  }
  const QPointF farEye = h + QPointF(-6, -6);
  const QPointF nearEye = h + QPointF(44, -8);
  // Under the muzzle, which keeps the nose on white.
  if (look.eyePatches) {
    // rotate() goes clockwise for positive angles: 28 swings this patch's lower end to the left
    // and -18 swings the other's to the right, both away from the nose.
    drawEyePatch(p, look, farEye, r * 0.16, 28);
    drawEyePatch(p, look, nearEye, r * 0.14, -18);
  }
  if (look.dogMuzzle) {
    p.setPen(Qt::NoPen);
    p.setBrush(look.belly);
    p.drawEllipse(h + QPointF(-30, 30), r * 0.42, r * 0.32);
    p.drawEllipse(h + QPointF(62, 30), r * 0.5, r * 0.38);
    p.setPen(QPen(look.coat.darker(120), 2.5));
    // This third ellipse, in the belly colour with an outline, pushes the snout forwards; the
    // dog's nose at (110, 14) sits on it.
    p.drawEllipse(h + QPointF(84, 22), r * 0.42, r * 0.3);
  } else {
    p.setPen(Qt::NoPen);
    p.setBrush(look.belly);
    p.drawEllipse(h + QPointF(56, 34), r * 0.34, r * 0.24);
  }

  // Eyes, nose, mouth, blush.
  drawEye(p, look, farEye, r * 0.16, pose);
  drawEye(p, look, nearEye, r * 0.14, pose);
  const QPointF nose = look.dogMuzzle ? h + QPointF(110, 14) : h + QPointF(62, 24);
  p.setPen(Qt::NoPen);
  p.setBrush(look.nose);
  QPainterPath n;
  n.moveTo(nose + QPointF(-9, -5));
  n.quadTo(nose + QPointF(0, -9), nose + QPointF(9, -5));
  n.quadTo(nose + QPointF(3, 6), nose);
  n.quadTo(nose + QPointF(-3, 6), nose + QPointF(-9, -5));
  p.drawPath(n);
  const QColor line(70, 45, 40);
  p.setPen(QPen(line, 3, Qt::SolidLine, Qt::RoundCap));
  p.setBrush(Qt::NoBrush);
  const QPointF mouth = nose + QPointF(-2, 10);
  // Below 0.05 the mouth is two small arcs side by side. Above it an ellipse opens downwards, with
  // a half-height of 8 px at 0.6.
  if (pose.mouthOpen > 0.05) {
    p.setBrush(QColor(190, 70, 80));
    p.drawEllipse(mouth + QPointF(-2, 9 * pose.mouthOpen), 9, 10 * pose.mouthOpen + 2);
  } else {
    p.drawArc(QRectF(mouth.x() - 14, mouth.y() - 6, 14, 12), 200 * 16, 140 * 16);
    p.drawArc(QRectF(mouth.x(), mouth.y() - 6, 14, 12), 200 * 16, 140 * 16);
  }
  // Painted after the mouth so that it hangs over it; 0.6 gives a length of 12 px.
  if (pose.tongue > 0.05) {
    p.setPen(QPen(QColor(200, 80, 95), 2));
    p.setBrush(QColor(245, 120, 140));
    p.drawRoundedRect(QRectF(mouth.x() - 6, mouth.y() + 4, 12, 20 * pose.tongue), 6, 6);
  }
  // Blush is an opacity and has to stay within 0 to 1: 0.35 becomes an alpha of 89 out of 255.
  QColor blush(255, 120, 140, int(255 * pose.blush));
  p.setPen(Qt::NoPen);
  p.setBrush(blush);
  // Below the patches rather than over them.
  const bool below = look.eyePatches;
  p.drawEllipse(h + (below ? QPointF(-40, 36) : QPointF(-34, 26)), 14, 8);
  p.drawEllipse(h + (below ? QPointF(78, 30) : QPointF(72, 14)), 10, 6);
  p.restore();
}

// Paints the whole pet, and the order of the calls decides what covers what. Reading the
// transforms from the last upwards, a point is shifted by dx and lift, scaled about x = 360 and
// put back, so with flipX at -1 the body centre at 330 lands on 390.
void drawBody(QPainter& p, const QuadLook& look, const Pose& pose) {
  p.save();
  p.translate(360, 0);
  p.scale(pose.flipX, 1);
  p.translate(-360 + pose.dx, -pose.lift);

  const double cx = 330;
  // Lying down is a separate drawing with its own return. It has no legs or collar and ignores
  // stretch and tailWag.
  if (pose.lying) {
    const double cy = kGround - 78;
    // A breath changes the half-height between 64.6 and 71.4 while the centre stays put.
    const double ry = 68 * (1 + 0.05 * pose.breath);
    // Tail curled along the ground in front of the body; a tuft stays a tuft.
    if (look.puffTail) {
      drawTail(p, look, {cx - 140, cy + 10}, 0);
    } else {
      p.setPen(QPen(look.curlyTail ? look.coat : look.points, 34, Qt::SolidLine, Qt::RoundCap));
      QPainterPath tail;
      tail.moveTo(cx - 150, cy + 20);
      tail.cubicTo(cx - 190, kGround - 10, cx - 40, kGround + 2, cx + 60, kGround - 18);
      p.drawPath(tail);
    }
    p.setPen(QPen(look.coat.darker(120), 3));
    p.setBrush(look.coat);
    p.drawEllipse(QPointF(cx, cy), 170, ry);
    p.setPen(Qt::NoPen);
    p.setBrush(look.belly);
    p.drawEllipse(QPointF(cx + 60, cy + ry * 0.45), 95, ry * 0.45);
    // Front paws tucked in front.
    const QColor frontPaw = look.darkLegs ? look.points : look.faceMask ? look.belly : look.coat;
    p.setPen(QPen(frontPaw.darker(118), 2.5));
    p.setBrush(frontPaw);
    p.drawEllipse(QPointF(cx + 150, kGround - 16), 34, 17);
    p.drawEllipse(QPointF(cx + 195, kGround - 14), 32, 16);
    // The pose is const, so a copy is changed to shut the eyes; a lying pet sleeps whatever eyes
    // the clip asked for.
    Pose head = pose;
    head.eyes = Eyes::closed;
    drawHead(p, look, QPointF(cx + 135, cy + 8), head);
    p.restore();
    return;
  }

  const double cy = kGround - 158;
  const double rx = 150 * (1 + pose.stretch);
  const double ry = 86 * (1 + 0.03 * pose.breath);
  // The far legs get another shade so that they stand apart from the near ones. Dark legs are made
  // lighter, since darkening near-black would hardly show; the others are made darker. darkLegs is
  // tested before faceMask.
  const QColor farFur = look.darkLegs   ? look.points.lighter(130)
                        : look.faceMask ? look.belly.darker(112)
                                        : look.coat.darker(115);
  const QColor paw = look.darkLegs   ? look.points
                     : look.faceMask ? look.belly
                                     : look.belly.darker(102);
  drawLeg(p, {cx - 95 * (1 + pose.stretch), cy + 40}, pose.legs[0], 118, 40, farFur,
          paw.darker(110));
  drawLeg(p, {cx + 85 * (1 + pose.stretch), cy + 40}, pose.legs[1], 118, 40, farFur,
          paw.darker(110));
  // The root lies 12 px inside the body's rear edge, and the body is painted next, which hides the
  // join.
  drawTail(p, look, {cx - rx + 12, cy - 12}, pose.tailWag);

  p.setPen(QPen(look.coat.darker(120), 3));
  p.setBrush(look.coat);
  p.drawEllipse(QPointF(cx, cy), rx, ry);
  p.setPen(Qt::NoPen);
  p.setBrush(look.belly);
  p.drawEllipse(QPointF(cx + 40, cy + ry * 0.42), rx * 0.62, ry * 0.5);
  if (look.longFur) {
    tuft(p, {cx + rx * 0.82, cy + 20}, 20, 34, look.belly.lighter(104), 7, 11);
    tuft(p, {cx - 20, cy + ry - 6}, 95, 18, look.belly, 6, 10);
    tuft(p, {cx - rx * 0.75, cy - ry * 0.5}, 220, 20, look.coat.lighter(104), 5, 12);
  }
  // A collar colour with alpha 0 means no collar. It is painted before the head, so the head
  // overlaps its top.
  if (look.collar.alpha() > 0) {
    p.setPen(QPen(look.collar.darker(130), 2));
    p.setBrush(look.collar);
    p.drawRoundedRect(QRectF(cx + 95, cy - 70, 26, 86), 12, 12);
    p.setBrush(QColor(250, 205, 80));
    p.drawEllipse(QPointF(cx + 112, cy + 22), 11, 11);
  }

  const QColor nearFur = look.darkLegs ? look.points : look.faceMask ? look.belly : look.coat;
  // The near hips are 5 px lower than the far ones and the legs 6 px shorter, so both pairs end at
  // about the same ground line (497 + 112 = 609 and 492 + 118 = 610).
  drawLeg(p, {cx - 65 * (1 + pose.stretch), cy + 45}, pose.legs[2], 112, 42, nearFur, paw);
  drawLeg(p, {cx + 115 * (1 + pose.stretch), cy + 45}, pose.legs[3], 112, 42, nearFur, paw);
  // The head follows only 60% of the stretch.
  drawHead(p, look, QPointF(cx + 118 * (1 + pose.stretch * 0.6), cy - 52), pose);
  p.restore();
}

// A breath and an occasional blink for any pose.
void alive(Pose& pose, double t, double breaths = 2) {
  // A whole number of breaths ends the loop where it began. breath and blink are overwritten here,
  // so a clip that wants its own values has to set them after this call.
  pose.breath = wave(t, breaths);
  const double blinkAt = 0.62;
  // In a 72-frame clip the blink covers frames 45 to 49, and the lid is drawn fully shut on 47 and
  // 48, where the pulse passes 0.8.
  pose.blink = pulse(t, blinkAt, blinkAt + 0.07);
}

// Moves the legs in diagonal pairs, as in a trot: far back with near front, and far front with
// near back. The phase is in radians and the amplitude in degrees. All four angles are
// overwritten, so single legs have to be adjusted afterwards.
void walkLegs(Pose& pose, double phase, double amplitude) {
  const double s = std::sin(phase);
  pose.legs[0] = amplitude * s;
  pose.legs[1] = -amplitude * s;
  pose.legs[2] = -amplitude * s;
  pose.legs[3] = amplitude * s;
}

}  // namespace

// Fields not set here keep the defaults of QuadLook. faceMask does more than darken the face: it
// also gives the ears the points colour and the legs the belly colour.
QuadLook ragdollLook() {
  QuadLook look;
  look.coat = QColor(246, 236, 222);
  look.points = QColor(120, 88, 70);
  look.belly = QColor(255, 251, 244);
  look.iris = QColor(70, 140, 225);
  look.nose = QColor(235, 150, 160);
  look.innerEar = QColor(245, 180, 185);
  look.faceMask = true;
  look.longFur = true;
  look.collar = QColor(0, 0, 0, 0);
  return look;
}

// dogMuzzle changes the ears, muzzle and nose position together. The collar here has full alpha,
// so it is drawn.
QuadLook shibaLook() {
  QuadLook look;
  look.coat = QColor(222, 140, 70);
  look.points = QColor(205, 120, 55);
  look.belly = QColor(252, 240, 222);
  look.iris = QColor(90, 60, 40);
  look.nose = QColor(45, 35, 35);
  look.innerEar = QColor(250, 215, 190);
  look.headRadius = 84;
  look.dogMuzzle = true;
  look.curlyTail = true;
  look.longFur = false;
  look.collar = QColor(70, 130, 200);
  return look;
}

QuadLook bunnyLook() {
  QuadLook look;
  look.coat = QColor(250, 248, 246);
  look.points = QColor(226, 214, 210);
  look.belly = QColor(255, 255, 255);
  look.iris = QColor(200, 70, 90);
  look.nose = QColor(240, 150, 170);
  look.innerEar = QColor(248, 190, 200);
  look.headRadius = 82;
  look.longFur = true;
  // Stretches the ears upwards from an unchanged base; see reach in drawHead().
  look.earLength = 2.3;
  look.puffTail = true;
  look.collar = QColor(0, 0, 0, 0);
  return look;
}

QuadLook pandaLook() {
  QuadLook look;
  look.coat = QColor(248, 248, 244);
  look.points = QColor(40, 38, 40);
  look.belly = QColor(252, 252, 250);
  look.iris = QColor(60, 45, 40);
  look.nose = QColor(35, 32, 34);
  look.innerEar = QColor(70, 66, 70);
  look.headRadius = 92;
  // Also switches the eyes to light lids and rims and moves the blush lower, clear of the patches.
  look.eyePatches = true;
  look.longFur = false;
  look.roundEars = true;
  look.darkLegs = true;
  look.puffTail = true;
  look.collar = QColor(0, 0, 0, 0);
  return look;
}

// Builds the clips as name, frame count and draw function; at 24 fps, 48 frames are 2 seconds.
// Each function holds its own copy of the look, since it runs after the caller's variable may be
// gone. A new clip has to be added before the lowerInFrame() call at the end, or it would stand 87
// px higher than the others.
std::vector<ClipSpec> quadrupedClips(const QuadLook& look) {
  std::vector<ClipSpec> clips;
  clips.push_back({"stand", 72, [look](QPainter& p, double t) {
                     Pose pose;
                     alive(pose, t);
                     pose.tailWag = 8 * wave(t);
                     pose.earTwitch = pulse(t, 0.2, 0.28);
                     // The shift of 0.25 puts the tilt a quarter cycle ahead of the tail, so the
                     // two do not reach their limits together.
                     pose.headTilt = 3 * wave(t, 1, 0.25);
                     drawBody(p, look, pose);
                   }});
  clips.push_back({"walk", 48, [look](QPainter& p, double t) {
                     Pose pose;
                     // Two strides per loop, or 24 frames each. The lift uses the absolute sine,
                     // so the body rises twice per stride, highest when the legs are farthest
                     // apart.
                     const double phase = 2 * kPi * t * 2;
                     walkLegs(pose, phase, 24);
                     pose.lift = 5 * std::abs(std::sin(phase));
                     pose.tailWag = 10 * std::sin(phase);
                     pose.headTilt = 2 * std::sin(phase * 2);
                     pose.breath = std::sin(phase);
                     drawBody(p, look, pose);
                   }});
  clips.push_back({"sleep", 96, [look](QPainter& p, double t) {
                     Pose pose;
                     pose.lying = true;
                     pose.breath = wave(t, 2);
                     pose.headTilt = 8 + 2 * wave(t, 2);
                     drawBody(p, look, pose);
                     risingZs(p, QPointF(560, 420), t);
                   }});
  clips.push_back({"feed", 72, [look](QPainter& p, double t) {
                     // The bowl is painted first so that the lowered head covers it.
                     foodBowl(p, QPointF(575, kGround));
                     Pose pose;
                     alive(pose, t);
                     // Rises over the first fifth of the loop, holds at 1, and falls over the last
                     // fifth. At t = 0.1 it is ease(0.5) = 0.5, so the head is 52.5 px down.
                     // Everything scaled by it is back at rest where the loop meets.
                     const double dip =
                         ease(std::min(1.0, t * 5)) * ease(std::min(1.0, (1 - t) * 5));
                     pose.headDx = 40 * dip;
                     pose.headDy = 105 * dip;
                     pose.headTilt = 18 * dip;
                     pose.mouthOpen = dip * (0.5 + 0.5 * std::abs(wave(t, 6)));
                     pose.legs[3] = 8 * dip;
                     pose.tailWag = 14 * wave(t, 3);
                     pose.eyes = dip > 0.5 ? Eyes::happy : Eyes::open;
                     drawBody(p, look, pose);
                   }});
  clips.push_back({"play", 72, [look](QPainter& p, double t) {
                     const double hop = std::abs(std::sin(2 * kPi * t * 2));
                     Pose pose;
                     pose.lift = 30 * hop;
                     pose.legs[3] = -55 * hop;
                     pose.legs[1] = -35 * hop;
                     pose.legs[2] = 15 * hop;
                     pose.tailWag = 25 * wave(t, 4);
                     pose.eyes = Eyes::happy;
                     pose.mouthOpen = 0.6 * hop;
                     pose.blush = 0.6;
                     drawBody(p, look, pose);
                     // The cosine runs opposite to the hop's sine: at t = 0 the pet is on the
                     // ground and the ball at its top, y = 406; at t = 0.125 the pet is 30 px up
                     // and the ball down at 576. The 720 degrees of spin are two full turns, so
                     // the bands match up when the loop restarts.
                     const double bounce = std::abs(std::cos(2 * kPi * t * 2));
                     ball(p, QPointF(615, kGround - 34 - 170 * bounce), 720 * t);
                   }});
  clips.push_back({"spin", 48, [look](QPainter& p, double t) {
                     Pose pose;
                     const double turn = ease(t);
                     // The turn is faked by scaling: the cosine runs from 1 through -1 (mirrored,
                     // at t = 0.5) back to 1, while ease() makes it start and stop gently.
                     pose.flipX = std::cos(2 * kPi * turn);
                     // Never squeezed thinner than a few pixels: a sliver of the pet would be drawn
                     // part transparent over the backdrop, and keyed grey.
                     if (std::abs(pose.flipX) < 0.3) pose.flipX = pose.flipX < 0 ? -0.3 : 0.3;
                     pose.lift = 28 * std::sin(kPi * t);
                     walkLegs(pose, 2 * kPi * t * 2, 18);
                     pose.eyes = Eyes::happy;
                     pose.tailWag = 20 * wave(t, 2);
                     drawBody(p, look, pose);
                     // Both pulses lie within the loop, so neither sparkle is visible at the
                     // moment it restarts.
                     sparkle(p, QPointF(250, 230), 16, QColor(255, 210, 90), pulse(t, 0.3, 0.9));
                     sparkle(p, QPointF(500, 190), 12, QColor(255, 210, 90), pulse(t, 0.45, 1.0));
                   }});
  clips.push_back({"lick_paw", 72, [look](QPainter& p, double t) {
                     Pose pose;
                     alive(pose, t);
                     const double up =
                         ease(std::min(1.0, t * 6)) * ease(std::min(1.0, (1 - t) * 6));
                     // At 105 degrees the leg points forwards and slightly up: its end is about
                     // 108 px ahead of the hip and 29 px above it, near the face.
                     pose.legs[3] = 105 * up;
                     pose.headTilt = 16 * up;
                     pose.headDy = 12 * up;
                     // Only the positive half of the wave counts, which gives four licks with a
                     // pause after each. The factor up keeps the tongue in while the paw is down.
                     pose.tongue = up * std::max(0.0, wave(t, 4));
                     pose.mouthOpen = pose.tongue * 0.5;
                     pose.eyes = up > 0.5 ? Eyes::closed : Eyes::open;
                     pose.tailWag = 6 * wave(t);
                     drawBody(p, look, pose);
                   }});
  clips.push_back({"act_cute", 60, [look](QPainter& p, double t) {
                     Pose pose;
                     alive(pose, t);
                     pose.headTilt = 14 * wave(t, 1.5);
                     pose.lift = 8 * std::abs(wave(t, 2));
                     pose.eyes = Eyes::happy;
                     pose.blush = 0.75;
                     pose.tailWag = 22 * wave(t, 3);
                     pose.legs[3] = 30 * std::max(0.0, wave(t, 2));
                     drawBody(p, look, pose);
                     for (int i = 0; i < 3; ++i) {
                       // The three hearts run a third of a cycle apart. Their size is zero at u =
                       // 0 and u = 1, so the jump back to the starting point is not seen.
                       const double u = std::fmod(t * 1.5 + i / 3.0, 1.0);
                       heart(p, QPointF(470 + 60 * i - 40 * u, 250 - 150 * u),
                             (26 + 6 * i) * pulse(u, 0, 1), QColor(255, 105, 140));
                     }
                   }});
  clips.push_back({"pet_head", 72, [look](QPainter& p, double t) {
                     Pose pose;
                     alive(pose, t);
                     // Three pats with rests between them. The same value flattens the head and
                     // lowers the hand, which keeps the two moving together; the hand is painted
                     // after the body so that it lies on top.
                     const double pat = std::max(0.0, wave(t, 3));
                     pose.headSquash = 0.06 * pat;
                     pose.eyes = Eyes::happy;
                     pose.blush = 0.7;
                     pose.tailWag = 15 * wave(t, 2);
                     pose.headTilt = -6;
                     drawBody(p, look, pose);
                     pattingHand(p, QPointF(500, 185 + 30 * pat), 120, -15);
                     heart(p, QPointF(600, 250 - 60 * t), 24 * pulse(t, 0.2, 1),
                           QColor(255, 105, 140));
                   }});
  clips.push_back({"run", 48, [look](QPainter& p, double t) {
                     Pose pose;
                     // Three strides per loop, 16 frames each. The stretch swings between 0.02 and
                     // 0.10 with them, so the body lengthens and gathers.
                     const double phase = 2 * kPi * t * 3;
                     walkLegs(pose, phase, 42);
                     pose.stretch = 0.06 + 0.04 * std::sin(phase);
                     pose.lift = 14 * std::abs(std::sin(phase));
                     pose.earsBack = 1;
                     pose.tailWag = -20 + 10 * std::sin(phase);
                     pose.mouthOpen = 0.5;
                     pose.tongue = 0.6;
                     drawBody(p, look, pose);
                     p.save();
                     p.setPen(Qt::NoPen);
                     for (int i = 0; i < 3; ++i) {
                       // Each puff drifts 90 px backwards and 20 px up as u runs from 0 to 1.
                       // Half-way it is at its full 28 by 15 px radii, and it has no size when u
                       // wraps.
                       const double u = std::fmod(t * 3 + i / 3.0, 1.0);
                       // A puff of dust grows, then shrinks away.
                       const double puff = std::sin(kPi * u);
                       p.setBrush(QColor(214, 198, 182));
                       p.drawEllipse(QPointF(170 - 90 * u, kGround - 12 - 20 * u),
                                     (18 + 20 * u) * puff, (10 + 10 * u) * puff);
                     }
                     p.restore();
                   }});
  // Drawn standing on y = 610; lowered as a whole, effects included, so that the feet rest a few
  // pixels above the clip's bottom edge and the pet stands on the work area's edge, not above it.
  lowerInFrame(clips, 87);
  return clips;
}

// A single still pose in the clips' original position, without the later lowering. The height does
// not matter to the cover and the card, which crop to the visible pixels.
void drawQuadrupedPortrait(QPainter& p, const QuadLook& look) {
  Pose pose;
  pose.eyes = Eyes::open;
  pose.blush = 0.5;
  drawBody(p, look, pose);
}

}  // namespace petgen
