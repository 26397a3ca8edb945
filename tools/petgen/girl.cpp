/*
 * Builds the girl's action clips and her still portrait from one figure with adjustable parts.
 * Each clip's draw function turns t into a Pose, drawGirl paints that pose from back to front, and
 * some clips then add hearts, notes or a hand on top. No state is kept between frames: the picture
 * depends on t alone, so frames can be drawn in any order. The clips are moved down together at
 * the end of girlClips; the portrait is not moved.
 */
#include "girl.h"

#include <QLinearGradient>
#include <QPainterPath>

#include "paint_kit.h"

namespace petgen {
namespace {

// y of the ground in canvas pixels. Feet, seated shoes and the pivot of sway are all tied to it;
// after lowerInFrame it lies at 705 of 720.
constexpr double kGround = 645;
const QColor kSkin(255, 224, 204);
const QColor kSkinLine(220, 165, 140);
const QColor kHair(92, 58, 46);
const QColor kHairLight(130, 86, 66);
const QColor kDress(247, 170, 190);
const QColor kDressDark(215, 120, 150);
const QColor kCollar(255, 250, 245);
const QColor kRibbon(220, 60, 90);
const QColor kShoe(150, 90, 70);

// A high blink still shuts the eyes when this is open or happy.
enum class Eyes { open, closed, happy };

// The defaults make a girl standing still with open eyes; a clip sets just the fields it moves.
struct Pose {
  double bob = 0;
  double sway = 0;  // degrees, around the feet
  double headTilt = 0;
  double facing = 0;   // -1 left .. 1 right
  double armLeft = 8;  // degrees out from hanging; negative crosses in front
  double armRight = 8;
  double liftLeft = 0;  // foot lifts, pixels
  double liftRight = 0;
  Eyes eyes = Eyes::open;
  // 0 open to 1 shut; above 0.8 the closed lid is drawn instead of the eye.
  double blink = 0;
  double mouth = 0;  // 0 smile .. 1 open
  // Opacity of the cheeks, so it must stay within 0 and 1: 0.35 gives alpha 89.
  double blush = 0.35;
  double hairSway = 0;
  double skirt = 0;  // hem swing
  // Share of the head's height taken away; 0.4 of it is added to the width, so 0.05 gives 0.95
  // high and 1.02 wide.
  double squash = 0;
  bool sitting = false;
  double breath = 0;
};

void drawArm(QPainter& p, QPointF shoulder, double angle, bool left) {
  p.save();
  p.translate(shoulder);
  // The arm is drawn hanging down from the shoulder. Positive turns are clockwise on screen, which
  // swings the left arm outward; the right one needs the opposite sign. At 150 an arm points
  // almost straight up.
  p.rotate(left ? angle : -angle);
  p.setPen(QPen(kSkinLine, 2.5));
  p.setBrush(kSkin);
  p.drawRoundedRect(QRectF(-13, 0, 26, 112), 13, 13);
  p.drawEllipse(QPointF(0, 112), 17, 17);
  p.setPen(QPen(kDressDark, 2.5));
  p.setBrush(kDress);
  p.drawEllipse(QPointF(0, 14), 26, 24);  // puffed sleeve
  p.restore();
}

void drawLeg(QPainter& p, QPointF hip, double lift) {
  // The hip stays put and the foot rises, so a lifted leg is drawn shorter: a lift of 22 puts the
  // foot at 623 and cuts the skin part from 135 to 113 pixels.
  const double foot = kGround - lift;
  p.setPen(QPen(kSkinLine, 2.5));
  p.setBrush(kSkin);
  p.drawRoundedRect(QRectF(hip.x() - 15, hip.y(), 30, foot - hip.y() - 10), 14, 14);
  p.setPen(QPen(QColor(220, 220, 230), 2));
  p.setBrush(QColor(255, 255, 255));
  p.drawRoundedRect(QRectF(hip.x() - 16, foot - 70, 32, 60), 12, 12);
  p.setPen(QPen(kShoe.darker(130), 2.5));
  p.setBrush(kShoe);
  p.drawEllipse(QPointF(hip.x(), foot - 10), 24, 14);
}

void drawFace(QPainter& p, QPointF h, const Pose& pose) {
  const double shift = pose.facing * 16;
  const QColor line(60, 35, 35);
  for (int side : {-1, 1}) {
    const QPointF eye = h + QPointF(side * 42 + shift, 18);
    p.save();
    if (pose.eyes == Eyes::closed || pose.blink > 0.8) {
      p.setPen(QPen(line, 4.5, Qt::SolidLine, Qt::RoundCap));
      p.setBrush(Qt::NoBrush);
      // Qt arc angles are in sixteenths of a degree, counterclockwise from three o'clock: 200 to
      // 340 degrees is the lower curve, so the shut lid hangs down. The happy eye uses 20 to 160,
      // the upper curve.
      p.drawArc(QRectF(eye.x() - 18, eye.y() - 10, 36, 22), 200 * 16, 140 * 16);
    } else if (pose.eyes == Eyes::happy) {
      p.setPen(QPen(line, 5, Qt::SolidLine, Qt::RoundCap));
      p.setBrush(Qt::NoBrush);
      p.drawArc(QRectF(eye.x() - 18, eye.y() - 6, 36, 26), 20 * 16, 140 * 16);
    } else {
      // Heights and vertical offsets shrink with the blink while widths stay; the small constants
      // keep each ellipse from going flat. At blink 0.8 the outer half-height is 25 * 0.2 + 1 = 6.
      const double open = 1 - pose.blink;
      p.setPen(Qt::NoPen);
      p.setBrush(line);
      p.drawEllipse(eye, 19, 25 * open + 1);
      p.setBrush(QColor(120, 70, 50));
      p.drawEllipse(eye + QPointF(0, 4 * open), 15, 19 * open + 0.5);
      p.setBrush(QColor(70, 35, 30));
      p.drawEllipse(eye + QPointF(0, 6 * open), 9, 11 * open + 0.5);
      p.setBrush(QColor(255, 255, 255, 240));
      p.drawEllipse(eye + QPointF(-6, -9 * open), 6.5, 6.5 * open + 0.5);
      p.drawEllipse(eye + QPointF(7, 10 * open), 3, 3 * open + 0.3);
      p.setPen(QPen(line, 4, Qt::SolidLine, Qt::RoundCap));
      p.drawLine(eye + QPointF(side * 17, -20 * open), eye + QPointF(side * 24, -26 * open));
    }
    p.setPen(QPen(kHair, 3.5, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(eye + QPointF(-14, -38), eye + QPointF(14, -40 + side * 2));
    p.restore();
  }
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(255, 130, 150, int(255 * pose.blush)));
  p.drawEllipse(h + QPointF(-66 + shift, 52), 20, 11);
  p.drawEllipse(h + QPointF(66 + shift, 52), 20, 11);
  const QPointF mouth = h + QPointF(shift, 62);
  if (pose.mouth > 0.08) {
    p.setPen(QPen(QColor(150, 60, 60), 2.5));
    p.setBrush(QColor(200, 80, 90));
    p.drawEllipse(mouth, 10, 4 + 9 * pose.mouth);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(250, 140, 150));
    p.drawEllipse(mouth + QPointF(0, 3 + 4 * pose.mouth), 6, 2 + 4 * pose.mouth);
  } else {
    p.setPen(QPen(QColor(150, 60, 60), 3.5, Qt::SolidLine, Qt::RoundCap));
    p.setBrush(Qt::NoBrush);
    p.drawArc(QRectF(mouth.x() - 12, mouth.y() - 10, 24, 16), 200 * 16, 140 * 16);
  }
}

void drawGirl(QPainter& p, const Pose& pose) {
  p.save();
  // Turns the figure around the point on the ground between the feet, so sway moves the head far
  // more than the shoes. The raise by bob comes after the turn and so runs along the leaning body.
  p.translate(360, kGround);
  p.rotate(pose.sway);
  p.translate(-360, -kGround - pose.bob);

  // Sitting lowers head and shoulders by 118 but the hem only by 100.3, to 635.3, so the ends of
  // the hem stay above the ground at 645.
  const double seat = pose.sitting ? 118 : 0;
  const QPointF h(360 + pose.facing * 6, 250 + seat + pose.breath * 2);
  const double hemY = 535 + seat * 0.85;

  // Long hair behind everything.
  p.save();
  p.translate(h);
  p.rotate(pose.headTilt * 0.6);
  QPainterPath back;
  back.moveTo(-118, -10);
  back.cubicTo(-150, 120, -130 + pose.hairSway, 220, -95 + pose.hairSway, 250);
  back.lineTo(95 + pose.hairSway, 250);
  back.cubicTo(130 + pose.hairSway, 220, 150, 120, 118, -10);
  back.closeSubpath();
  p.setPen(QPen(kHair.darker(120), 3));
  p.setBrush(kHair);
  p.drawPath(back);
  for (int i = 0; i < 9; ++i)
    tuft(p, QPointF(-90 + i * 23 + pose.hairSway, 245), 90 + (i - 4) * 4, 26, kHair, 3, 8);
  p.restore();

  // Legs, then the dress over them.
  if (pose.sitting) {
    // Seated, only the shoes are drawn, and the foot lifts have no effect.
    p.setPen(QPen(kShoe.darker(130), 2.5));
    p.setBrush(kShoe);
    p.drawEllipse(QPointF(325, kGround - 12), 26, 15);
    p.drawEllipse(QPointF(395, kGround - 12), 26, 15);
  } else {
    drawLeg(p, QPointF(332, 500), pose.liftLeft);
    drawLeg(p, QPointF(388, 500), pose.liftRight);
  }
  const QPointF shoulderL(302, 372 + seat);
  const QPointF shoulderR(418, 372 + seat);
  // One negative angle is enough to move both arms from behind the dress to in front of it.
  const bool armsInFront = pose.armLeft < 0 || pose.armRight < 0;
  if (!armsInFront) {
    drawArm(p, shoulderL, pose.armLeft, true);
    drawArm(p, shoulderR, pose.armRight, false);
  }
  QPainterPath dress;
  dress.moveTo(310, 358 + seat);
  dress.lineTo(410, 358 + seat);
  // skirt shifts the hem while the neckline stays; the control point in the middle gets half the
  // shift, so the hem bends as it swings.
  dress.quadTo(430, 430 + seat, 470 + pose.skirt, hemY);
  dress.quadTo(360 + pose.skirt * 0.5, hemY + 22, 250 + pose.skirt, hemY);
  dress.quadTo(290, 430 + seat, 310, 358 + seat);
  QLinearGradient fabric(0, 358 + seat, 0, hemY);
  fabric.setColorAt(0, kDress.lighter(104));
  fabric.setColorAt(1, kDress.darker(106));
  p.setPen(QPen(kDressDark, 3));
  p.setBrush(fabric);
  p.drawPath(dress);
  // Part transparent, so it must lie on the dress: its ends are 8 pixels inside those of the hem.
  p.setPen(QPen(QColor(255, 255, 255, 170), 5));
  p.drawLine(QPointF(258 + pose.skirt, hemY - 10), QPointF(462 + pose.skirt, hemY - 10));
  // Collar and ribbon.
  p.setPen(QPen(QColor(225, 215, 210), 2));
  p.setBrush(kCollar);
  p.drawEllipse(QPointF(340, 366 + seat), 26, 14);
  p.drawEllipse(QPointF(380, 366 + seat), 26, 14);
  p.setPen(QPen(kRibbon.darker(130), 2));
  p.setBrush(kRibbon);
  QPainterPath bow;
  bow.moveTo(360, 378 + seat);
  bow.lineTo(336, 366 + seat);
  bow.lineTo(336, 392 + seat);
  bow.closeSubpath();
  bow.moveTo(360, 378 + seat);
  bow.lineTo(384, 366 + seat);
  bow.lineTo(384, 392 + seat);
  bow.closeSubpath();
  p.drawPath(bow);
  p.drawEllipse(QPointF(360, 378 + seat), 7, 7);
  if (armsInFront) {
    drawArm(p, shoulderL, pose.armLeft, true);
    drawArm(p, shoulderR, pose.armRight, false);
  }

  // Head.
  p.save();
  // From here the origin is the head's centre, so neck, face, fringe and flower tilt and squash as
  // one.
  p.translate(h);
  p.rotate(pose.headTilt);
  p.scale(1 + pose.squash * 0.4, 1 - pose.squash);
  p.setPen(QPen(kSkinLine, 3));
  p.setBrush(kSkin);
  p.drawRoundedRect(QRectF(-20, 90, 40, 30), 10, 10);  // neck
  p.drawEllipse(QPointF(0, 0), 114, 108);
  drawFace(p, QPointF(0, 0), pose);
  // Bangs.
  QPainterPath bangs;
  bangs.moveTo(-122, 20);
  // The curve tops out at 0.25 * 20 - 0.75 * 170 = -122.5, above the head's top at -108, so hair
  // covers the crown.
  bangs.cubicTo(-135, -170, 135, -170, 122, 20);
  const double s = pose.facing * 14;
  bangs.quadTo(100, -20, 78 + s, -30);
  bangs.quadTo(60 + s, 0, 40 + s, -6);
  bangs.quadTo(20 + s, -40, 0 + s, -28);
  bangs.quadTo(-22 + s, 4, -42 + s, -8);
  bangs.quadTo(-62 + s, -34, -84 + s, -24);
  bangs.quadTo(-104, -10, -122, 20);
  QLinearGradient shine(0, -110, 0, 20);
  shine.setColorAt(0, kHairLight);
  shine.setColorAt(1, kHair);
  p.setPen(QPen(kHair.darker(125), 3));
  p.setBrush(shine);
  p.drawPath(bangs);
  p.setPen(QPen(QColor(255, 255, 255, 90), 6, Qt::SolidLine, Qt::RoundCap));
  p.drawArc(QRectF(-80, -88, 110, 60), 40 * 16, 90 * 16);
  // Flower clip.
  p.setPen(Qt::NoPen);
  for (int petal = 0; petal < 5; ++petal) {
    const double a = petal * 2 * kPi / 5;
    p.setBrush(QColor(255, 150, 185));
    p.drawEllipse(QPointF(82 + 13 * std::cos(a), -62 + 13 * std::sin(a)), 10, 10);
  }
  p.setBrush(QColor(255, 225, 120));
  p.drawEllipse(QPointF(82, -62), 7, 7);
  p.restore();
  // Drops sway and bob as well, so what a clip draws afterwards is placed on the canvas itself.
  p.restore();
}

// Idle motion shared by several clips. It overwrites breath, blink and hairSway, so a clip that
// wants its own values for them must set them after this call.
void alive(Pose& pose, double t) {
  pose.breath = wave(t, 2);
  pose.blink = pulse(t, 0.58, 0.65);
  pose.hairSway = 4 * wave(t, 1, 0.2);
}

}  // namespace

std::vector<ClipSpec> girlClips() {
  std::vector<ClipSpec> clips;
  clips.push_back({"stand", 72, [](QPainter& p, double t) {
                     Pose pose;
                     alive(pose, t);
                     pose.sway = 1.2 * wave(t);
                     pose.headTilt = 3 * wave(t, 1, 0.25);
                     pose.armLeft = 8 + 2 * wave(t, 2);
                     pose.armRight = 8 + 2 * wave(t, 2);
                     drawGirl(p, pose);
                   }});
  clips.push_back({"walk", 48, [](QPainter& p, double t) {
                     Pose pose;
                     // Two whole cycles per clip, 24 frames each, so the frame after the last
                     // would equal the first and the loop has no jump.
                     const double phase = 2 * kPi * t * 2;
                     pose.facing = -1;
                     // The half waves take turns: the left foot is lifted while the sine is
                     // positive, the right while it is negative, so both are never lifted at once.
                     pose.liftLeft = 22 * std::max(0.0, std::sin(phase));
                     pose.liftRight = 22 * std::max(0.0, -std::sin(phase));
                     pose.bob = 6 * std::abs(std::sin(phase));
                     pose.armLeft = 8 + 18 * std::sin(phase);
                     pose.armRight = 8 - 18 * std::sin(phase);
                     pose.hairSway = 8 * std::sin(phase);
                     pose.skirt = 6 * std::sin(phase);
                     pose.sway = 2 * std::sin(phase);
                     drawGirl(p, pose);
                   }});
  clips.push_back({"sleep", 96, [](QPainter& p, double t) {
                     Pose pose;
                     pose.sitting = true;
                     pose.eyes = Eyes::closed;
                     pose.breath = wave(t, 2);
                     pose.headTilt = 14 + 2 * wave(t, 2);
                     pose.armLeft = -28;
                     pose.armRight = -28;
                     pose.blush = 0.45;
                     drawGirl(p, pose);
                     risingZs(p, QPointF(500, 300), t);
                   }});
  clips.push_back({"act_coy", 72, [](QPainter& p, double t) {
                     Pose pose;
                     alive(pose, t);
                     pose.sway = 5 * wave(t, 1.5);
                     pose.headTilt = 10 + 4 * wave(t, 1.5);
                     pose.armLeft = -32;
                     pose.armRight = -32;
                     pose.eyes = Eyes::happy;
                     pose.blush = 0.9;
                     // Without the limit a negative wave would push the foot below the ground.
                     pose.liftRight = 10 * std::max(0.0, wave(t, 3));
                     drawGirl(p, pose);
                     // The heart comes and goes by size, not by opacity, since a see-through heart
                     // would be keyed as green. It climbs 80 pixels over the clip.
                     heart(p, QPointF(520, 200 - 80 * t), 26 * pulse(t, 0.1, 1),
                           QColor(255, 105, 140));
                   }});
  clips.push_back({"dance", 72, [](QPainter& p, double t) {
                     Pose pose;
                     const double beat = wave(t, 2);
                     pose.sway = 8 * beat;
                     pose.bob = 18 * std::abs(wave(t, 4));
                     pose.armLeft = 150 + 20 * beat;
                     pose.armRight = 150 - 20 * beat;
                     pose.headTilt = 8 * beat;
                     pose.eyes = Eyes::happy;
                     pose.mouth = 0.5;
                     pose.blush = 0.6;
                     pose.skirt = 18 * beat;
                     pose.hairSway = 14 * beat;
                     pose.liftLeft = 16 * std::max(0.0, beat);
                     pose.liftRight = 16 * std::max(0.0, -beat);
                     drawGirl(p, pose);
                     musicNote(p, QPointF(180 + 20 * wave(t, 1), 230 - 60 * t), 40,
                               QColor(120, 110, 220), pulse(t, 0.0, 1.0));
                     musicNote(p, QPointF(540, 180 - 50 * t), 34, QColor(240, 120, 170),
                               pulse(t, 0.3, 1.0));
                   }});
  clips.push_back({"talk", 72, [](QPainter& p, double t) {
                     Pose pose;
                     alive(pose, t);
                     pose.mouth = std::max(0.0, wave(t, 5)) * pulse(t, 0.05, 0.95);
                     pose.armRight = 40 + 20 * std::max(0.0, wave(t, 2));
                     pose.headTilt = 4 * wave(t, 1.5);
                     drawGirl(p, pose);
                     // The speech bubble pops up and away by size around its centre.
                     const double show = std::min(1.0, pulse(t, 0.05, 0.95) * 2);
                     // Nothing is drawn at zero size. The return leaves the whole draw function,
                     // so anything added after the bubble would be skipped too.
                     if (show <= 0) return;
                     p.save();
                     p.translate(550, 155);
                     p.scale(show, show);
                     p.translate(-550, -155);
                     p.setPen(QPen(QColor(200, 190, 230), 3));
                     p.setBrush(QColor(255, 255, 255));
                     p.drawRoundedRect(QRectF(470, 110, 160, 90), 40, 40);
                     p.setPen(Qt::NoPen);
                     // Each dot runs a third of a cycle ahead of the one before, so they are out
                     // of step. Their changing alpha is allowed because the opaque white bubble
                     // lies beneath.
                     for (int i = 0; i < 3; ++i) {
                       p.setBrush(
                           QColor(150, 130, 210,
                                  int(120 + 135 * pulse(std::fmod(t * 3 + i / 3.0, 1.0), 0, 1))));
                       p.drawEllipse(QPointF(515 + i * 35, 155), 10, 10);
                     }
                     p.restore();
                   }});
  clips.push_back({"pet_head", 72, [](QPainter& p, double t) {
                     Pose pose;
                     alive(pose, t);
                     // One value moves both hand and head: at 1 the hand is 26 pixels lower and
                     // the head 5 percent flatter, so the head gives way under the palm.
                     const double pat = std::max(0.0, wave(t, 3));
                     pose.squash = 0.05 * pat;
                     pose.eyes = Eyes::happy;
                     pose.blush = 0.85;
                     pose.headTilt = -5;
                     pose.armLeft = -30;
                     pose.armRight = -30;
                     drawGirl(p, pose);
                     pattingHand(p, QPointF(390, 120 + 26 * pat), 120, -10);
                     heart(p, QPointF(530, 240 - 70 * t), 24 * pulse(t, 0.2, 1),
                           QColor(255, 105, 140));
                   }});
  // Drawn standing on y = 645; lowered as a whole, effects included, so that the feet rest a few
  // pixels above the clip's bottom edge and the pet stands on the work area's edge, not above it.
  lowerInFrame(clips, 60);
  return clips;
}

// The default pose with a stronger blush. It is not lowered, since writeArtwork crops the picture
// to its content and the place on the canvas drops out.
void drawGirlPortrait(QPainter& p) {
  Pose pose;
  pose.blush = 0.5;
  drawGirl(p, pose);
}

}  // namespace petgen
