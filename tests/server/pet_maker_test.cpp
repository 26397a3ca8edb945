// Pets made from a photo, looked at as the app shows them: every clip keyed with the app's own
// keyer. The photo is a striped ginger cat (body, head, ears, a curling tail) in front of a
// cluttered room of cool colours, as customers' photos are.
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QPainterPathStroker>

#include "domain/pet.h"
#include "matte/build_matte.h"
#include "matte/matte_file.h"
#include "server/pet_maker.h"
#include "temp_folder.h"
#include "video_probe.h"

namespace moxie::server {
namespace {

namespace fs = std::filesystem;

struct Photo {
  QImage image;
  QImage subject;  // 255 where the cat is, 0 elsewhere
};

Photo catInAClutteredRoom() {
  constexpr int w = 640, h = 480;
  std::mt19937 random(7);
  const auto pick = [&](int low, int high) {
    return std::uniform_int_distribution<int>(low, high)(random);
  };
  QImage image(w, h, QImage::Format_RGB32);
  image.fill(QColor(120, 130, 140));
  QPainter room(&image);
  room.setRenderHint(QPainter::Antialiasing);
  for (int i = 0; i < 90; ++i) {
    const QColor colour = QColor::fromHsv(pick(150, 300), pick(30, 200), pick(60, 230));
    room.setPen(QPen(colour.darker(130), pick(0, 4)));
    room.setBrush(colour);
    const QRectF box(pick(-40, w), pick(-40, h), pick(20, 160), pick(20, 160));
    i % 3 == 0 ? room.drawEllipse(box) : room.drawRect(box);
  }
  QPainterPath body, head, leftEar, rightEar, tail;
  body.addEllipse(QPointF(320, 330), 115, 125);
  head.addEllipse(QPointF(315, 190), 92, 82);
  leftEar.addPolygon(QPolygonF({{240, 170}, {238, 72}, {300, 118}}));
  rightEar.addPolygon(QPolygonF({{390, 170}, {400, 72}, {335, 118}}));
  tail.moveTo(410, 400);
  tail.cubicTo(500, 420, 520, 330, 490, 260);
  QPainterPathStroker stroker;
  stroker.setWidth(30);
  stroker.setCapStyle(Qt::RoundCap);
  const QPainterPath cat =
      body.united(head).united(leftEar).united(rightEar).united(stroker.createStroke(tail));
  QImage fur(w, h, QImage::Format_RGB32);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const double stripe = std::sin(x * 0.11 + std::sin(y * 0.05) * 2.0);
      const double grain = std::uniform_real_distribution<double>(-1, 1)(random);
      fur.setPixel(x, y,
                   qRgb(int(210 + 18 * stripe + 10 * grain), int(135 + 16 * stripe + 8 * grain),
                        int(75 + 10 * stripe + 6 * grain)));
    }
  room.setClipPath(cat);
  room.drawImage(0, 0, fur);
  room.setPen(Qt::NoPen);
  room.setBrush(QColor(40, 30, 25));
  room.drawEllipse(QPointF(285, 185), 13, 16);
  room.drawEllipse(QPointF(355, 185), 13, 16);
  room.setBrush(QColor(250, 250, 245));
  room.drawEllipse(QPointF(289, 179), 4, 4);
  room.drawEllipse(QPointF(359, 179), 4, 4);
  room.setBrush(QColor(230, 130, 130));
  room.drawEllipse(QPointF(320, 220), 10, 7);
  room.end();
  QImage subject(w, h, QImage::Format_Grayscale8);
  subject.fill(0);
  QPainter mask(&subject);
  mask.fillPath(cat, Qt::white);
  return {image, subject};
}

// Every frame of a clip as the app shows it: keyed, straight (not premultiplied) ARGB.
std::vector<QImage> keyedClip(const fs::path& clip, const fs::path& work) {
  const fs::path matte = work / "clip.moxmat";
  const auto outcome = clipveil::BuildMatte(clip, matte, 720);
  EXPECT_EQ(outcome.code, 0) << clip << ": " << outcome.message;
  clipveil::MatteReader reader;
  EXPECT_TRUE(reader.open(matte)) << clip;
  std::vector<QImage> frames;
  std::vector<uint8_t> canvas(size_t(720) * 720 * 4), scratch;
  for (uint32_t k = 0; k < reader.header().frameCount; ++k) {
    EXPECT_TRUE(clipveil::renderFrame(reader, k, scratch, canvas.data()));
    frames.push_back(QImage(canvas.data(), 720, 720, 720 * 4, QImage::Format_RGBA8888_Premultiplied)
                         .convertToFormat(QImage::Format_ARGB32));
  }
  return frames;
}

int luma(QRgb c) {
  return (qRed(c) * 299 + qGreen(c) * 587 + qBlue(c) * 114) / 1000;
}

// Made once for all tests: making a pet takes seconds.
struct Made {
  Photo photo = catInAClutteredRoom();
  moxie::testing::TempFolder folder;
  std::map<std::string, std::map<std::string, std::vector<QImage>>> clips;  // species, action

  Made() {
    photo.image.save(QString::fromStdString((folder / "photo.jpg").string()), "JPEG", 92);
    for (const std::string species : {"cat", "girl"}) {
      const fs::path pet = folder / species;
      makePetFromPhoto(folder / "photo.jpg", pet, "custom-7-" + species, "团子", species);
      for (const auto& action : madeActions(species))
        clips[species][action] = keyedClip(pet / (action + ".mp4"), folder.path());
    }
  }
};

class MadePet : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { s_made = std::make_unique<Made>(); }
  static void TearDownTestSuite() { s_made.reset(); }
  static Made& made() { return *s_made; }

 private:
  static inline std::unique_ptr<Made> s_made;
};

// The clips are what the built-in pets ship and the app plays: H.264, 720 square, 24 frames a
// second, as many frames as the built-in clip of that action; the pet is complete.
TEST_F(MadePet, IsCompleteWithClipsShapedAsTheBuiltInPets) {
  for (const std::string species : {"cat", "girl"}) {
    const fs::path folder = made().folder / species;
    const auto pet = domain::parsePet(testing::readText(folder / "pet.json"), folder);
    EXPECT_EQ(pet.origin, domain::PetOrigin::custom);
    EXPECT_EQ(pet.actions, madeActions(species));
    EXPECT_FALSE(QImage(QString::fromStdString(pet.coverFile().string())).isNull()) << species;
    for (const auto& action : pet.actions) {
      const auto info = videokit::probeVideo(pet.actionFile(action));
      ASSERT_TRUE(info) << action;
      EXPECT_EQ(info->codec, "h264") << action;
      EXPECT_EQ(info->width, 720) << action;
      EXPECT_EQ(info->height, 720) << action;
      EXPECT_EQ(info->framesPerSecond, 24) << action;
      for (const auto& builtin : fs::directory_iterator(MOXIE_BUILTIN_PETS)) {
        const auto shipped = videokit::probeVideo(builtin.path() / (action + ".mp4"));
        if (shipped)
          EXPECT_EQ(info->frameCount, shipped->frameCount)
              << species << " " << action << " against " << builtin.path().filename();
      }
    }
  }
}

// Every action was the same cut-out nudged a few pixels. Each now moves its own way: its keyed
// silhouettes, frame by frame, differ from standing by more than a wobble would (the mean
// difference in alpha over the frame, as a fraction of the whole).
TEST_F(MadePet, EveryActionMovesOtherwiseThanStanding) {
  constexpr double kApart = 0.035;
  for (const auto& [species, clips] : made().clips) {
    const auto& stand = clips.at("stand");
    for (const auto& [action, frames] : clips) {
      if (action == "stand") continue;
      double sum = 0;
      for (size_t k = 0; k < frames.size(); ++k) {
        const QImage& a = frames[k];
        const QImage& b = stand[k % stand.size()];
        long difference = 0;
        for (int y = 0; y < 720; ++y) {
          const auto* p = reinterpret_cast<const QRgb*>(a.constScanLine(y));
          const auto* q = reinterpret_cast<const QRgb*>(b.constScanLine(y));
          for (int x = 0; x < 720; ++x) difference += std::abs(qAlpha(p[x]) - qAlpha(q[x]));
        }
        sum += double(difference) / (720.0 * 720 * 255);
      }
      EXPECT_GT(sum / double(frames.size()), kApart) << species << " " << action;
    }
  }
}

// The cut-out was a disc of the photo's middle, room and all. Standing at rest (the first frame),
// the keyed subject now has the cat's own shape: mapped box to box onto the photo, it covers the
// cat and little else (intersection over union).
TEST_F(MadePet, TheCutOutHasTheSubjectsShape) {
  const QImage& frame = made().clips.at("cat").at("stand").front();
  const QImage& cat = made().photo.subject;
  const auto box = [](int width, int height, auto inside) {
    QRect r;
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x)
        if (inside(x, y)) r |= QRect(x, y, 1, 1);
    return r;
  };
  const auto opaque = [&](int x, int y) { return qAlpha(frame.pixel(x, y)) >= 128; };
  const auto isCat = [&](int x, int y) { return qGray(cat.pixel(x, y)) >= 128; };
  const QRect shown = box(720, 720, opaque);
  const QRect photographed = box(cat.width(), cat.height(), isCat);
  ASSERT_FALSE(shown.isEmpty());
  long both = 0, either = 0;
  for (int y = shown.top(); y <= shown.bottom(); ++y)
    for (int x = shown.left(); x <= shown.right(); ++x) {
      const int px = photographed.left() + (x - shown.left()) * (photographed.width() - 1) /
                                               std::max(1, shown.width() - 1);
      const int py = photographed.top() + (y - shown.top()) * (photographed.height() - 1) /
                                              std::max(1, shown.height() - 1);
      both += opaque(x, y) && isCat(px, py);
      either += opaque(x, y) || isCat(px, py);
    }
  EXPECT_GT(double(both) / double(either), 0.93);
}

// Keyed, the outline was a yellow-green line: the keyer clamps green only down to the larger of
// red and blue in what it leaves part transparent, and the outline mixed the photo's room with
// the backdrop. The outline's pixels (alpha 16 to 240), while standing and walking, now have the
// brightness of the cat's own colours along its outline in the photo (within a margin), and no
// more green than the average of red and blue beyond a trace.
TEST_F(MadePet, TheOutlineShowsTheSubjectsColoursAndNoGreen) {
  const Photo& photo = made().photo;
  int darkest = 255, brightest = 0;
  for (int y = 6; y < photo.image.height() - 6; ++y)
    for (int x = 6; x < photo.image.width() - 6; ++x) {
      if (qGray(photo.subject.pixel(x, y)) != 255) continue;
      bool nearEdge = false;
      for (int dy = -6; dy <= 6 && !nearEdge; dy += 3)
        for (int dx = -6; dx <= 6 && !nearEdge; dx += 3)
          nearEdge = qGray(photo.subject.pixel(x + dx, y + dy)) == 0;
      if (!nearEdge) continue;
      darkest = std::min(darkest, luma(photo.image.pixel(x, y)));
      brightest = std::max(brightest, luma(photo.image.pixel(x, y)));
    }
  for (const std::string action : {"stand", "walk"}) {
    std::vector<int> off, green;
    for (const QImage& frame : made().clips.at("cat").at(action))
      for (int y = 0; y < 720; ++y) {
        const auto* row = reinterpret_cast<const QRgb*>(frame.constScanLine(y));
        for (int x = 0; x < 720; ++x) {
          if (qAlpha(row[x]) < 16 || qAlpha(row[x]) > 240) continue;
          off.push_back(std::max({0, darkest - luma(row[x]), luma(row[x]) - brightest}));
          green.push_back(qGreen(row[x]) - (qRed(row[x]) + qBlue(row[x])) / 2);
        }
      }
    ASSERT_GT(off.size(), 1000u) << action;
    const auto share = [](const std::vector<int>& values, int limit) {
      return double(
                 std::count_if(values.begin(), values.end(), [&](int v) { return v <= limit; })) /
             double(values.size());
    };
    EXPECT_GT(share(off, 16), 0.95) << action << ": brightness off the cat's";
    EXPECT_GT(share(green, 12), 0.95) << action << ": greener than the cat";
  }
}

}  // namespace
}  // namespace moxie::server
