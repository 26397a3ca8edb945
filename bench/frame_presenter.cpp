// The least a program can do to show a pet: the clip's frames decoded and scaled once, kept in
// memory at the size shown, and put on screen at the clip's rate through a frameless translucent
// window, moved every 33 ms with --walk. The pet's cost is measured against this.
//
//   frame_presenter MATTE_FILE SIDE [--walk]
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <algorithm>

#include <QApplication>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QScreen>
#include <QTimer>
#include <QWidget>

#include "matte/matte_file.h"

namespace {

class Presenter final : public QWidget {
 public:
  Presenter(std::vector<QImage> frames, qint64 frameMicros, bool walk)
      : m_frames(std::move(frames)) {
    setWindowTitle("frame presenter");
    setWindowFlags(Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::Tool);
    setAttribute(Qt::WA_TranslucentBackground);
    setAttribute(Qt::WA_NoSystemBackground);
    setAttribute(Qt::WA_ShowWithoutActivating);
    m_frameTimer.setTimerType(Qt::PreciseTimer);
    m_frameTimer.setSingleShot(true);
    // Deadlines in microseconds from the start, so 41.666 ms frames keep 24 a second.
    connect(&m_frameTimer, &QTimer::timeout, this, [this, frameMicros] {
      m_index = (m_index + 1) % m_frames.size();
      update();
      ++m_ticks;
      const qint64 due = m_ticks * frameMicros / 1000 - m_clock.elapsed();
      m_frameTimer.start(int(std::max<qint64>(0, due)));
    });
    m_clock.start();
    m_frameTimer.start(int(frameMicros / 1000));
    if (walk) {
      m_walkTimer.setTimerType(Qt::PreciseTimer);
      connect(&m_walkTimer, &QTimer::timeout, this, [this] {
        const QRect area = screen()->availableGeometry();
        int x = pos().x() + m_step;
        if (x < area.left() || x + width() > area.right()) {
          m_step = -m_step;
          x = pos().x() + m_step;
        }
        move(x, pos().y());
      });
      m_walkTimer.start(33);
    }
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setCompositionMode(QPainter::CompositionMode_Source);
    painter.drawImage(0, 0, m_frames[m_index]);
  }

 private:
  std::vector<QImage> m_frames;
  size_t m_index = 0;
  int m_step = 3;
  QTimer m_frameTimer;
  QTimer m_walkTimer;
  QElapsedTimer m_clock;
  qint64 m_ticks = 0;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: frame_presenter MATTE_FILE SIDE [--walk]\n");
    return 2;
  }
  QApplication app(argc, argv);
  const int side = std::atoi(argv[2]);
  const bool walk = argc > 3 && std::strcmp(argv[3], "--walk") == 0;
  clipveil::MatteReader reader;
  if (side <= 0 || !reader.open(argv[1])) {
    std::fprintf(stderr, "not a matte file: %s\n", argv[1]);
    return 1;
  }
  const auto& header = reader.header();
  std::vector<uint8_t> canvas(size_t(header.width) * header.height * 4);
  std::vector<uint8_t> scratch;
  std::vector<QImage> frames;
  for (uint32_t k = 0; k < header.frameCount; ++k) {
    if (!clipveil::renderFrame(reader, k, scratch, canvas.data())) return 1;
    const QImage full(canvas.data(), int(header.width), int(header.height), int(header.width) * 4,
                      QImage::Format_RGBA8888_Premultiplied);
    frames.push_back(full.scaled(side, side, Qt::IgnoreAspectRatio, Qt::SmoothTransformation)
                         .convertToFormat(QImage::Format_ARGB32_Premultiplied));
  }
  const auto& entries = reader.entries();
  const qint64 frameMicros =
      entries.empty() || entries[0].duration < 10'000 ? 41'666 : entries[0].duration / 10;
  Presenter presenter(std::move(frames), frameMicros, walk);
  presenter.resize(side, side);
  const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
  // Along the top, out of the way of the pet, which stands at the bottom.
  presenter.move(area.left() + 40, area.top() + 40);
  presenter.show();
  return app.exec();
}
