// Making a made-to-order pet, as production does once per delivered request: a 2048 × 1536 photo
// (the largest the app uploads) of a round subject in front of a busy room, cut out and drawn into
// every clip of an animal (six) and of a person (five). Production runs beside the server's
// requests, so one pet should take seconds, not minutes.
#include <filesystem>

#include <benchmark/benchmark.h>

#include <QImage>
#include <QPainter>
#include <QTemporaryDir>

#include "server/pet_maker.h"

namespace {

namespace fs = std::filesystem;

void writePhoto(const fs::path& file) {
  QImage image(2048, 1536, QImage::Format_RGB32);
  QPainter painter(&image);
  painter.fillRect(image.rect(), QColor(110, 120, 140));
  for (int i = 0; i < 120; ++i) {
    painter.setBrush(QColor::fromHsv((150 + i * 37) % 360, 140, 90 + i % 140));
    painter.drawRect((i * 997) % 2048, (i * 613) % 1536, 80 + i % 300, 60 + i % 250);
  }
  painter.setBrush(QColor(215, 140, 80));
  painter.drawEllipse(QPoint(1024, 860), 420, 520);
  painter.drawEllipse(QPoint(1024, 420), 300, 260);
  painter.setBrush(QColor(40, 30, 25));
  painter.drawEllipse(QPoint(910, 400), 40, 50);
  painter.drawEllipse(QPoint(1140, 400), 40, 50);
  painter.end();
  image.save(QString::fromStdString(file.string()), "JPEG", 88);
}

void MakeAPet(benchmark::State& state, const char* species) {
  const QTemporaryDir work;
  const fs::path folder = work.path().toStdString();
  writePhoto(folder / "photo.jpg");
  for (auto _ : state) {
    fs::remove_all(folder / "pet");
    moxie::server::makePetFromPhoto(folder / "photo.jpg", folder / "pet", "custom-1-bench", "bench",
                                    species);
  }
}
BENCHMARK_CAPTURE(MakeAPet, cat, "cat")->Unit(benchmark::kSecond)->Iterations(2);
BENCHMARK_CAPTURE(MakeAPet, girl, "girl")->Unit(benchmark::kSecond)->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
