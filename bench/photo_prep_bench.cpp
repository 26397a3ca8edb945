// Preparing a photo for a made-to-order request: a 4000 × 3000 JPEG from a phone, decoded,
// scaled to 2048 on its longer side and encoded again, as the library's worker does it.
#include <benchmark/benchmark.h>

#include <QBuffer>
#include <QGuiApplication>
#include <QImage>
#include <QImageWriter>
#include <QPainter>

#include "main_window/photo_prep.h"

namespace {

std::string phonePhoto(int width, int height) {
  QImage image(width, height, QImage::Format_RGB32);
  // Gradients and shapes, so the JPEG is as busy to decode as a photo.
  QPainter painter(&image);
  QLinearGradient light(0, 0, width, height);
  light.setColorAt(0, QColor(0xe8, 0xa1, 0x5c));
  light.setColorAt(1, QColor(0x40, 0x60, 0x90));
  painter.fillRect(image.rect(), light);
  for (int i = 0; i < 200; ++i) {
    painter.setBrush(QColor::fromHsv((i * 37) % 360, 120, 230));
    painter.drawEllipse(QPoint((i * 997) % width, (i * 613) % height), 40 + i % 90, 30 + i % 70);
  }
  painter.end();
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  QImageWriter writer(&buffer, "jpeg");
  writer.setQuality(92);
  writer.write(image);
  return bytes.toStdString();
}

void PrepareAPhonePhoto(benchmark::State& state) {
  const std::string photo = phonePhoto(4000, 3000);
  for (auto _ : state) benchmark::DoNotOptimize(moxie::main_window::prepPhoto(photo));
  state.counters["source_MB"] = double(photo.size()) / 1e6;
}
BENCHMARK(PrepareAPhonePhoto)->Unit(benchmark::kMillisecond)->MinTime(3);

}  // namespace

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QGuiApplication application(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
}
