/*
 * Paints the application's pictures with QPainter and writes them below the assets folder.
 * writeArtwork drives it all: the badge is redrawn at each icon size and packed into an .ico,
 * drawn again larger on the logo tile, and the figures from the girl and quadruped code are
 * cropped into portraits that the banners place side by side. Each picture is finished in memory
 * before it is written, and a failed write throws, which leaves the pictures written before it on
 * disk.
 */
#include "artwork.h"

#include <functional>
#include <vector>

#include <QBuffer>
#include <QFile>
#include <QFont>
#include <QImage>
#include <QLinearGradient>
#include <QPainterPath>
#include <QRadialGradient>
#include <stdexcept>

#include "girl.h"
#include "paint_kit.h"
#include "quadruped.h"

namespace petgen {
namespace {

const QColor kWarmLight(255, 244, 230);
const QColor kWarm(255, 214, 170);
const QColor kWarmDeep(240, 150, 90);

// A cat face on a warm round badge, drawn at any size.
QImage badge(int size) {
  QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing);
  // The face is laid out on a 100 by 100 grid; at size 16 each unit is 0.16 pixels.
  p.scale(size / 100.0, size / 100.0);
  QRadialGradient glow(QPointF(40, 35), 70);
  glow.setColorAt(0, QColor(255, 190, 120));
  glow.setColorAt(1, kWarmDeep);
  p.setPen(Qt::NoPen);
  p.setBrush(glow);
  p.drawEllipse(QPointF(50, 50), 48, 48);
  const QColor face(255, 248, 238);
  p.setBrush(face);
  QPainterPath ears;
  ears.moveTo(22, 42);
  ears.lineTo(26, 14);
  ears.lineTo(44, 30);
  ears.closeSubpath();
  ears.moveTo(78, 42);
  ears.lineTo(74, 14);
  ears.lineTo(56, 30);
  ears.closeSubpath();
  p.drawPath(ears);
  // Same colour as the ears and drawn over their lower ends, so face and ears merge into one
  // shape.
  p.drawEllipse(QPointF(50, 54), 32, 27);
  p.setBrush(QColor(90, 60, 50));
  p.drawEllipse(QPointF(38, 52), 4.5, 6);
  p.drawEllipse(QPointF(62, 52), 4.5, 6);
  p.setBrush(QColor(240, 130, 140));
  p.drawEllipse(QPointF(50, 62), 4, 3);
  p.setBrush(QColor(255, 140, 150, 120));
  p.drawEllipse(QPointF(30, 63), 6, 3.5);
  p.drawEllipse(QPointF(70, 63), 6, 3.5);
  return image;
}

QByteArray png(const QImage& image) {
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "PNG");
  return bytes;
}

void save(const QImage& image, const std::filesystem::path& file, const char* format, int quality) {
  std::filesystem::create_directories(file.parent_path());
  if (!image.save(QString::fromStdString(file.string()), format, quality))
    throw std::runtime_error("cannot write " + file.string());
}

// An .ico holding one PNG image per size.
void writeIcon(const std::filesystem::path& file) {
  const int sizes[] = {16, 24, 32, 48, 64, 128, 256};
  std::vector<QByteArray> images;
  for (int size : sizes) images.push_back(png(badge(size)));
  QByteArray ico;
  // ICO numbers are little-endian: 256 goes out as 0x00, 0x01.
  auto u16 = [&](int v) {
    ico.append(char(v & 0xFF));
    ico.append(char((v >> 8) & 0xFF));
  };
  auto u32 = [&](uint32_t v) {
    for (int i = 0; i < 4; ++i) ico.append(char((v >> (8 * i)) & 0xFF));
  };
  // File header: reserved 0, type 1 for an icon, then the image count.
  u16(0);
  u16(1);
  u16(int(images.size()));
  // Image data starts after the 6-byte header and one 16-byte entry per image: with 7 sizes, at 6
  // + 112 = 118.
  uint32_t offset = 6 + 16 * uint32_t(images.size());
  for (size_t i = 0; i < images.size(); ++i) {
    // Width and height have one byte each, and 0 stands for 256.
    ico.append(char(sizes[i] == 256 ? 0 : sizes[i]));
    ico.append(char(sizes[i] == 256 ? 0 : sizes[i]));
    ico.append(char(0));
    ico.append(char(0));
    u16(1);
    u16(32);
    u32(uint32_t(images[i].size()));
    u32(offset);
    offset += uint32_t(images[i].size());
  }
  // Same order as the entries, or the offsets would point at the wrong image.
  for (const auto& image : images) ico.append(image);
  std::filesystem::create_directories(file.parent_path());
  QFile out(QString::fromStdString(file.string()));
  if (!out.open(QIODevice::WriteOnly) || out.write(ico) != ico.size())
    throw std::runtime_error("cannot write " + file.string());
}

QImage portrait(const std::function<void(QPainter&)>& draw) {
  QImage image(kEdge, kEdge, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing);
  draw(p);
  // Painting must end before the image is read for cropping.
  p.end();
  return cropToContent(image, 0.05);
}

QImage banner(const std::vector<QImage>& figures, QColor accent) {
  // A new QImage has undefined pixels; the gradient below covers them all.
  QImage image(1200, 360, QImage::Format_RGB32);
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing);
  QLinearGradient sky(0, 0, 1200, 360);
  sky.setColorAt(0, kWarmLight);
  sky.setColorAt(1, kWarm);
  p.fillRect(image.rect(), sky);
  p.setPen(Qt::NoPen);
  for (int i = 0; i < 14; ++i) {
    QColor dot = i % 2 ? accent : QColor(255, 255, 255);
    dot.setAlpha(70);
    p.setBrush(dot);
    // Fixed steps with remainders scatter the dots the same way on every run: for i = 5 the radius
    // is 18 + 185 % 50 = 53 and x is 865.
    const double r = 18 + (i * 37) % 50;
    p.drawEllipse(QPointF((i * 173) % 1200, 40 + (i * 97) % 280), r, r);
  }
  p.setBrush(QColor(255, 255, 255, 120));
  p.drawEllipse(QPointF(900, 420), 420, 140);
  // Figures are lined up from the right: two start at x = 520 and 850, a single one at 850. Each
  // is 340 wide at a step of 330, so neighbours overlap by 10.
  double x = 1200 - 330.0 * figures.size() - 20;
  for (const auto& figure : figures) {
    p.drawImage(QRectF(x, 20, 340, 340), figure);
    x += 330;
  }
  for (int i = 0; i < 5; ++i)
    heart(p, QPointF(120 + i * 110, 90 + (i % 2) * 50), 22 + (i % 3) * 6,
          QColor(accent.red(), accent.green(), accent.blue(), 150));
  return image;
}

}  // namespace

void writeArtwork(const std::filesystem::path& assets) {
  writeIcon(assets / "tray.ico");

  QImage tile(256, 256, QImage::Format_ARGB32_Premultiplied);
  tile.fill(Qt::transparent);
  {
    // The block ends the painter before the tile is saved.
    QPainter p(&tile);
    p.setRenderHint(QPainter::Antialiasing);
    QLinearGradient warm(0, 0, 0, 256);
    warm.setColorAt(0, kWarmLight);
    warm.setColorAt(1, kWarm);
    p.setPen(Qt::NoPen);
    p.setBrush(warm);
    p.drawRoundedRect(QRectF(4, 4, 248, 248), 56, 56);
    p.drawImage(QRectF(48, 28, 160, 160), badge(320));
    QFont font(QStringLiteral("WenQuanYi Micro Hei"));
    font.setPixelSize(40);
    font.setBold(true);
    p.setFont(font);
    p.setPen(QColor(170, 90, 50));
    p.drawText(QRectF(0, 186, 256, 56), Qt::AlignCenter, QString::fromUtf8("萌栖"));
  }
  save(tile, assets / "ui" / "logo-tile.png", "PNG", -1);

  const auto cat = portrait([](QPainter& p) { drawQuadrupedPortrait(p, ragdollLook()); });
  const auto dog = portrait([](QPainter& p) { drawQuadrupedPortrait(p, shibaLook()); });
  const auto girl = portrait([](QPainter& p) { drawGirlPortrait(p); });
  save(banner({cat, dog}, QColor(240, 140, 90)), assets / "ui" / "banner-pets.jpg", "JPG", 86);
  save(banner({girl}, QColor(235, 120, 160)), assets / "ui" / "banner-people.jpg", "JPG", 86);
}

}  // namespace petgen
