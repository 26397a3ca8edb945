#pragma once

#include <vector>

#include <QColor>

#include "clip_spec.h"

namespace petgen {

// How a four-legged pet looks; the drawing is the same rig for cats and dogs.
struct QuadLook {
  QColor coat;
  QColor points;  // ears, face mask, tail, socks
  QColor belly;
  QColor iris;
  QColor nose;
  QColor innerEar;
  double headRadius = 88;
  bool faceMask = false;   // a darker mask around the eyes, as ragdolls have
  bool dogMuzzle = false;  // a longer muzzle with a dark nose
  bool curlyTail = false;
  bool longFur = true;
  QColor collar;            // transparent: none
  double earLength = 1;     // how far the ears reach above the head, as a multiple of a cat's
  bool roundEars = false;   // round ears, as a panda's
  bool puffTail = false;    // a round tuft for a tail, as a rabbit's
  bool darkLegs = false;    // legs and paws in the points colour, as a panda's
  bool eyePatches = false;  // solid patches in the points colour around the eyes, as a panda's
};

QuadLook ragdollLook();
QuadLook shibaLook();
QuadLook bunnyLook();
QuadLook pandaLook();

// Every action of a four-legged pet.
std::vector<ClipSpec> quadrupedClips(const QuadLook& look);

// A portrait for covers and docs.
void drawQuadrupedPortrait(QPainter& painter, const QuadLook& look);

}  // namespace petgen
