// Generates the built-in pets and the application pictures from source code: clips, covers, cards,
// voices and pet.json for each pet, plus keyed preview frames for the docs. Deterministic for a
// given set of library versions.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include <QGuiApplication>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QProcess>
#include <QRadialGradient>

#include <nlohmann/json.hpp>

#include "artwork.h"
#include "matte/build_matte.h"
#include "matte/matte_file.h"
#include "paint_kit.h"
#include "pets.h"
#include "video_encoder.h"

namespace petgen {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// Runs one external program to its end and turns any failure into an exception carrying its error
// output. A program that cannot start, or is still running after 60 seconds, makes
// waitForFinished() return false and so fails here too. Arguments go over as a list with no shell
// between, so spaces and Chinese punctuation in a voice line need no quoting.
void run(const QString& program, const QStringList& arguments) {
  QProcess process;
  process.start(program, arguments);
  if (!process.waitForFinished(60000) || process.exitStatus() != QProcess::NormalExit ||
      process.exitCode() != 0) {
    throw std::runtime_error(program.toStdString() +
                             " failed: " + process.readAllStandardError().toStdString());
  }
}

// Draws the frames at phases k / frames, from 0 up to but not including 1. A 72-frame clip lasts 3
// seconds at 24 fps and ends on phase 71/72, so a looping player does not show the first pose
// twice in a row.
void renderClip(const ClipSpec& clip, const fs::path& file) {
  videokit::VideoEncoder encoder(file, {.width = kEdge,
                                        .height = kEdge,
                                        .framesPerSecond = kFps,
                                        .codec = videokit::VideoCodec::h264,
                                        .crf = 24});
  QImage frame(kEdge, kEdge, QImage::Format_ARGB32);
  for (int k = 0; k < clip.frames; ++k) {
    // The one image is reused for each frame, so the last frame has to be painted over first. Pure
    // green is the backdrop that is keyed out later.
    frame.fill(QColor(0, 255, 0));
    QPainter painter(&frame);
    painter.setRenderHint(QPainter::Antialiasing);
    clip.draw(painter, double(k) / clip.frames);
    // The painter has to let go of the image before the encoder reads its pixels.
    painter.end();
    encoder.addFrame(frame.constBits(), int(frame.bytesPerLine()));
  }
  encoder.finish();
}

// Draws the portrait on a canvas of clip size, because portraits use the same coordinates as the
// clips. A new QImage holds undefined pixels, so the transparent fill is needed before
// cropToContent() can find the visible ones.
QImage portraitImage(const PetDefinition& pet) {
  QImage image(kEdge, kEdge, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing);
  pet.portrait(p);
  return image;
}

void writeCover(const PetDefinition& pet, const fs::path& file) {
  QImage cover(256, 256, QImage::Format_ARGB32_Premultiplied);
  cover.fill(Qt::transparent);
  QPainter p(&cover);
  p.setRenderHint(QPainter::Antialiasing);
  p.setRenderHint(QPainter::SmoothPixmapTransform);
  // The disc's farthest point lies about 159 px from the glow's centre (33 to the disc's centre
  // plus its radius of 126), within the gradient's 170, so the shading runs right to the rim.
  QRadialGradient glow(QPointF(110, 100), 170);
  glow.setColorAt(0, QColor(255, 247, 236));
  glow.setColorAt(1, mix(QColor(255, 226, 196), pet.accent, 0.25));
  p.setPen(Qt::NoPen);
  p.setBrush(glow);
  p.drawEllipse(QPointF(128, 128), 126, 126);
  // The crop is square, so scaling it into a square keeps the pet's proportions; 18 + 220 + 18
  // fills the 256 px width.
  p.drawImage(QRectF(18, 18, 220, 220), cropToContent(portraitImage(pet), 0.06));
  p.end();
  // QImage::save() reports failure by its return value, not by throwing.
  if (!cover.save(QString::fromStdString(file.string()), "PNG"))
    throw std::runtime_error("cannot write " + file.string());
}

// The card has no alpha channel, as JPEG cannot store one. The gradient covers the whole image, so
// no separate fill is needed.
void writeCard(const PetDefinition& pet, const fs::path& file) {
  QImage card(480, 640, QImage::Format_RGB32);
  QPainter p(&card);
  p.setRenderHint(QPainter::Antialiasing);
  p.setRenderHint(QPainter::SmoothPixmapTransform);
  QLinearGradient warm(0, 0, 0, 640);
  warm.setColorAt(0, QColor(255, 240, 236));
  warm.setColorAt(1, mix(QColor(255, 214, 200), pet.accent, 0.3));
  p.fillRect(card.rect(), warm);
  p.setPen(Qt::NoPen);
  // The index alone scatters the circles, so each run gives the same card. For i = 3 the radius is
  // 20 + 87 % 46 = 61 and the centre is (393, 299). Circles that cross the border are clipped.
  for (int i = 0; i < 9; ++i) {
    p.setBrush(QColor(255, 255, 255, 90));
    const double r = 20 + (i * 29) % 46;
    p.drawEllipse(QPointF((i * 131) % 480, 50 + (i * 83) % 560), r, r);
  }
  p.drawImage(QRectF(20, 140, 440, 440), cropToContent(portraitImage(pet), 0.04));
  p.end();
  if (!card.save(QString::fromStdString(file.string()), "JPG", 88))
    throw std::runtime_error("cannot write " + file.string());
}

// Writes one WAV per voice line to voices/<voiceId>/<action>-<n>.wav, with n counted from 1
// separately for each action: two "stand" lines become stand-1.wav and stand-2.wav. The order of
// pet.lines therefore decides the file names.
void writeVoices(const PetDefinition& pet, const fs::path& folder, const fs::path& scratch) {
  const fs::path voices = folder / "voices" / pet.voiceId;
  fs::create_directories(voices);
  std::map<std::string, int> counts;
  for (const auto& line : pet.lines) {
    const int n = ++counts[line.action];
    // Each line overwrites the same raw file. That works because run() waits for a program to
    // exit, so sox has finished with one line before espeak-ng writes the next.
    const fs::path raw = scratch / "line.wav";
    QStringList espeak;
    for (const auto& argument : pet.espeak) espeak << QString::fromStdString(argument);
    espeak << "-w" << QString::fromStdString(raw.string()) << QString::fromStdString(line.text);
    run("espeak-ng", espeak);
    // This use of sox's silence effect trims only the start of a sound, so the chain trims,
    // reverses, trims what was the end, and reverses back.
    const fs::path out = voices / (line.action + "-" + std::to_string(n) + ".wav");
    // 16 kHz mono PCM, silence trimmed at both ends; no dither, so the output repeats exactly.
    run("sox", {"-R",
                "-D",
                QString::fromStdString(raw.string()),
                "-r",
                "16000",
                "-c",
                "1",
                "-b",
                "16",
                QString::fromStdString(out.string()),
                "silence",
                "1",
                "0.02",
                "0.5%",
                "reverse",
                "silence",
                "1",
                "0.02",
                "0.5%",
                "reverse"});
  }
}

// A keyed frame as the pet window shows it, over a checkerboard that shows its transparency.
void writePreview(const fs::path& clip, double phase, const fs::path& scratch,
                  const fs::path& out) {
  // The matte has a fixed name in the scratch folder, so each preview replaces the one before.
  const fs::path matte = scratch / "preview.moxmat";
  const auto outcome = clipveil::BuildMatte(clip, matte, 360);
  if (outcome.code != 0) throw std::runtime_error("matte build failed: " + outcome.message);
  clipveil::MatteReader reader;
  if (!reader.open(matte)) throw std::runtime_error("cannot read the preview matte");
  const auto& header = reader.header();
  std::vector<uint8_t> canvas(size_t(header.width) * header.height * 4), scratchBuffer;
  // Turns the phase into a frame index, rounding down: 0.3 of 72 frames is 21.6, so frame 21. The
  // remainder wraps phase 1.0 round to frame 0.
  const auto k = uint32_t(phase * header.frameCount) % header.frameCount;
  if (!clipveil::renderFrame(reader, k, scratchBuffer, canvas.data()))
    throw std::runtime_error("cannot render the preview frame");
  // This QImage wraps the canvas memory without copying it, so the vector has to outlive it and
  // keep its size.
  const QImage keyed(canvas.data(), int(header.width), int(header.height), int(header.width) * 4,
                     QImage::Format_RGBA8888_Premultiplied);
  QImage board(int(header.width), int(header.height), QImage::Format_RGB32);
  QPainter p(&board);
  // (x + y) / 20 is column plus row, so neighbouring squares differ in parity: (0, 0) is white and
  // (20, 0) grey. Squares past the right or bottom edge are clipped.
  for (int y = 0; y < board.height(); y += 20)
    for (int x = 0; x < board.width(); x += 20)
      p.fillRect(x, y, 20, 20, ((x + y) / 20) % 2 ? QColor(204, 204, 204) : QColor(255, 255, 255));
  p.drawImage(0, 0, keyed);
  p.end();
  fs::create_directories(out.parent_path());
  if (!board.save(QString::fromStdString(out.string()), "PNG"))
    throw std::runtime_error("cannot write " + out.string());
}

// Makes a pet's whole folder afresh. The clips come before the previews, which are read back from
// the finished MP4 files.
void writePet(const PetDefinition& pet, const fs::path& petsRoot, const fs::path& docs,
              const fs::path& scratch) {
  const fs::path folder = petsRoot / (pet.code.empty() ? pet.id : pet.code);
  // Starting from an empty folder keeps files of dropped actions or voices from staying behind;
  // anything put there by hand is lost as well.
  fs::remove_all(folder);
  fs::create_directories(folder);
  std::vector<std::string> actions;
  for (const auto& clip : pet.clips) {
    std::cout << "  " << pet.id << " " << clip.action << std::endl;
    renderClip(clip, folder / (clip.action + ".mp4"));
    actions.push_back(clip.action);
  }
  writeCover(pet, folder / "cover.png");
  if (pet.card) writeCard(pet, folder / "card.jpg");
  writeVoices(pet, folder, scratch);

  // ordered_json keeps the keys in the order they are added, so pet.json has the same layout on
  // each run.
  Json definition = {{"schema", 1},
                     {"id", pet.id},
                     {"name", pet.name},
                     {"species", pet.species},
                     {"origin", pet.code.empty() ? "builtin" : "paid"},
                     {"blurb", pet.blurb},
                     {"cover", "cover.png"}};
  // The key is present only if writeCard() ran, so pet.json does not name a picture that was not
  // made.
  if (pet.card) definition["card"] = "card.jpg";
  definition["tags"] = pet.tags;
  definition["actions"] = actions;
  definition["walkFacing"] = pet.walkFacing;
  // A braced list of key and value pairs becomes an object; Json::array() wraps that object in a
  // list of one.
  definition["voices"] = Json::array({{{"id", pet.voiceId}, {"name", pet.voiceName}}});
  // The temporary stream closes at the end of this statement, which completes the file. Chinese
  // text is written as plain UTF-8.
  std::ofstream(folder / "pet.json") << definition.dump(2) << '\n';

  if (!docs.empty()) {
    // A preview's action has to match one of the pet's clips, since it names the MP4 to open.
    for (const auto& [action, phase] : pet.previews)
      writePreview(folder / (action + ".mp4"), phase, scratch,
                   docs / (pet.id + "-" + action + ".png"));
  }
}

}  // namespace
}  // namespace petgen

// Returns 0 on success, 1 if generating throws, and 2 if neither --out nor --catalog has a value.
// Both may be given in one run.
int main(int argc, char** argv) {
  // Has to be set before the QGuiApplication is built, which is when Qt picks its platform plugin;
  // offscreen needs no display.
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QGuiApplication application(argc, argv);
  const QStringList arguments = application.arguments();
  const int out = int(arguments.indexOf("--out"));
  const int docs = int(arguments.indexOf("--docs"));
  const int catalog = int(arguments.indexOf("--catalog"));
  // indexOf() gives -1 for a missing option. An option that comes last has no value and counts as
  // missing.
  const bool hasOut = out >= 0 && out + 1 < arguments.size();
  const bool hasCatalog = catalog >= 0 && catalog + 1 < arguments.size();
  if (!hasOut && !hasCatalog) {
    std::cerr << "usage: petgen [--out DATA_APP_FOLDER [--docs PREVIEW_FOLDER]] "
                 "[--catalog SERVER_CATALOG_FOLDER]\n";
    return 2;
  }
  namespace fs = std::filesystem;
  const fs::path previews = docs >= 0 && docs + 1 < arguments.size()
                                ? fs::path(arguments[docs + 1].toStdString())
                                : fs::path();
  // mkdtemp() writes the folder's real name over the Xs, so the pattern has to be a writable
  // array.
  char pattern[] = "/tmp/petgen-XXXXXX";
  const fs::path scratch = ::mkdtemp(pattern);
  try {
    if (hasOut) {
      const fs::path data = arguments[out + 1].toStdString();
      for (const auto& pet : petgen::definitions()) {
        std::cout << pet.id << std::endl;
        petgen::writePet(pet, data / "assets" / "pets", previews, scratch);
      }
      petgen::writeArtwork(data / "assets");
    }
    if (hasCatalog) {
      const fs::path folder = arguments[catalog + 1].toStdString();
      for (const auto& pet : petgen::catalogDefinitions()) {
        std::cout << pet.id << std::endl;
        // Catalog pets go straight into the given folder, without assets/pets, and the empty docs
        // path turns their previews off.
        petgen::writePet(pet, folder, {}, scratch);
      }
    }
  } catch (const std::exception& error) {
    std::cerr << "petgen: " << error.what() << '\n';
    fs::remove_all(scratch);
    return 1;
  }
  fs::remove_all(scratch);
  return 0;
}
