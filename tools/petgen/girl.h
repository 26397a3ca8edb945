#pragma once

#include <vector>

#include "clip_spec.h"

namespace petgen {

// Every action of 小雅, a chibi girl drawn from the front.
std::vector<ClipSpec> girlClips();
// A portrait for covers, cards and docs.
void drawGirlPortrait(QPainter& painter);

}  // namespace petgen
