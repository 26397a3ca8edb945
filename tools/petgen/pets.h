#pragma once

// The pets the generator makes: the built-in pets and the reference server's catalog characters,
// each with its clips, pictures and voice lines.
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <QColor>
#include <QPainter>

#include "clip_spec.h"

namespace petgen {

struct VoiceLine {
  std::string action;
  std::string text;
};

struct PetDefinition {
  std::string id;
  std::string name;
  std::string species;
  std::string blurb;
  std::vector<std::string> tags;
  std::string walkFacing;
  bool card = false;
  std::vector<ClipSpec> clips;
  std::function<void(QPainter&)> portrait;
  QColor accent;
  std::string voiceId;
  std::string voiceName;
  std::vector<std::string> espeak;  // voice arguments
  std::vector<VoiceLine> lines;
  std::vector<std::pair<std::string, double>> previews;  // action, phase
  // A catalog character's code: its folder is named by it and it is a paid pet; empty for the
  // built-in pets.
  std::string code;
};

// The built-in pets, in the order the library shows them.
std::vector<PetDefinition> definitions();
// The reference server's catalog: characters to download, none of them built in.
std::vector<PetDefinition> catalogDefinitions();

}  // namespace petgen
