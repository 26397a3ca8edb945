#include "server/pet_maker.h"

#include <cmath>
#include <fstream>
#include <numbers>
#include <stdexcept>

#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>
#include <nlohmann/json.hpp>

#include "domain/pet.h"
#include "video_encoder.h"

namespace moxie::server {
namespace {

constexpr int kSide = 256;
constexpr int kFps = 24;

bool isPerson(const std::string& species) {
  return species == "girl" || species == "boy" || species == "anime";
}

// The photo's middle square, scaled, inside a circle whose edge fades out.
QImage cutOut(const QImage& photo, int side) {
  const int square = std::min(photo.width(), photo.height());
  const QImage middle =
      photo.copy((photo.width() - square) / 2, (photo.height() - square) / 2, square, square)
          .scaled(side, side, Qt::IgnoreAspectRatio, Qt::SmoothTransformation)
          .convertToFormat(QImage::Format_ARGB32_Premultiplied);
  QImage result(side, side, QImage::Format_ARGB32_Premultiplied);
  result.fill(Qt::transparent);
  QPainter painter(&result);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.drawImage(0, 0, middle);
  painter.setCompositionMode(QPainter::CompositionMode_DestinationIn);
  QRadialGradient mask(side / 2.0, side / 2.0, side / 2.0);
  mask.setColorAt(0.0, QColor(0, 0, 0, 255));
  mask.setColorAt(0.85, QColor(0, 0, 0, 255));
  mask.setColorAt(1.0, QColor(0, 0, 0, 0));
  painter.fillRect(result.rect(), mask);
  return result;
}

// The cut-out's place in frame `i` of `count` of an action: offset, turn and scale.
struct Pose {
  double dx = 0, dy = 0, angle = 0, scale = 1;
};

Pose poseOf(const std::string& action, int i, int count) {
  const double t = static_cast<double>(i) / count;
  const double wave = std::sin(2 * std::numbers::pi * t);
  const double twice = std::sin(4 * std::numbers::pi * t);
  if (action == "walk") return {0, -6 * std::abs(twice), 4 * twice, 1};
  if (action == "sleep") return {0, 10, 0, 0.92 + 0.02 * wave};
  if (action == "feed") return {0, 8 * std::abs(twice), 0, 1};
  if (action == "play" || action == "dance")
    return {12 * wave, -10 * std::abs(twice), 10 * wave, 1};
  if (action == "act_cute" || action == "act_coy")
    return {0, 0, 8 * twice, 1 + 0.05 * std::abs(wave)};
  return {0, -3 * wave, 0, 1};  // stand: breathing
}

void encodeAction(const QImage& figure, const std::string& action,
                  const std::filesystem::path& file) {
  const int count = domain::isLooping(action) ? 48 : 36;
  videokit::VideoEncoder encoder(file, {.width = kSide, .height = kSide, .framesPerSecond = kFps});
  QImage frame(kSide, kSide, QImage::Format_ARGB32);
  for (int i = 0; i < count; ++i) {
    frame.fill(QColor(0, 255, 0));  // pure green, keyed away by the app
    QPainter painter(&frame);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    const Pose pose = poseOf(action, i, count);
    painter.translate(kSide / 2.0 + pose.dx, kSide / 2.0 + pose.dy + 20);
    painter.rotate(pose.angle);
    painter.scale(pose.scale, pose.scale);
    painter.drawImage(QPointF(-figure.width() / 2.0, -figure.height() / 2.0), figure);
    painter.end();
    encoder.addFrame(frame.constBits(), static_cast<int>(frame.bytesPerLine()));
  }
  encoder.finish();
}

}  // namespace

std::vector<std::string> madeActions(const std::string& species) {
  if (isPerson(species)) return {"stand", "walk", "sleep", "dance", "act_coy"};
  return {"stand", "walk", "sleep", "feed", "play", "act_cute"};
}

void makePetFromPhoto(const std::filesystem::path& photo, const std::filesystem::path& folder,
                      const std::string& petId, const std::string& name,
                      const std::string& species) {
  const QImage source(QString::fromStdString(photo.string()));
  if (source.isNull()) throw std::runtime_error("the photo cannot be read");
  std::filesystem::create_directories(folder);
  const QImage figure = cutOut(source, 200);
  if (!cutOut(source, kSide).save(QString::fromStdString((folder / "cover.png").string()), "PNG"))
    throw std::runtime_error("cannot write the cover");
  const auto actions = madeActions(species);
  for (const auto& action : actions) encodeAction(figure, action, folder / (action + ".mp4"));
  const nlohmann::json definition{
      {"schema", 1},          {"id", petId},        {"name", name},
      {"species", species},   {"origin", "custom"}, {"blurb", "照着你的照片做的小伙伴"},
      {"cover", "cover.png"}, {"actions", actions}, {"walkFacing", "right"}};
  std::ofstream out(folder / "pet.json", std::ios::trunc);
  out << definition.dump(2) << "\n";
  out.flush();
  if (!out) throw std::runtime_error("cannot write pet.json");
}

}  // namespace moxie::server
