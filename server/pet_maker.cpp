#include "server/pet_maker.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <stdexcept>

#include <QImage>
#include <QImageReader>
#include <QPainter>
#include <QPainterPath>
#include <QPolygonF>
#include <QRadialGradient>
#include <QTransform>
#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "domain/pet.h"
#include "matte/matte_key.h"
#include "paint_kit.h"
#include "video_encoder.h"

namespace moxie::server {
namespace {

using petgen::ease;
using petgen::kPi;
using petgen::pulse;
using petgen::wave;

// Clips as the built-in pets ship them: 720 square at 24 frames a second.
constexpr int kEdge = 720;
constexpr int kFps = 24;
// Where the subject stands: its lowest pixel a little above the clip's bottom edge.
constexpr double kGround = 704;
// The subject at rest fits this box, which leaves room for hops, a hand above and props beside.
constexpr double kFigureWidth = 470;
constexpr double kFigureHeight = 500;
// GrabCut's first pass runs on the photo at this size: enough for the outline, cheap.
constexpr int kRoughSide = 360;
const QColor kBackdrop(0, 255, 0);

bool isPerson(const std::string& species) {
  return species == "girl" || species == "boy" || species == "anime";
}

QImage readPhoto(const std::filesystem::path& file) {
  QImageReader reader(QString::fromStdString(file.string()));
  reader.setAutoTransform(true);
  QImage image = reader.read();
  if (image.isNull()) throw std::runtime_error("the photo cannot be read");
  return image.convertToFormat(QImage::Format_RGB888);
}

cv::Mat bgrOf(const QImage& rgb) {
  const cv::Mat wrapped(rgb.height(), rgb.width(), CV_8UC3, const_cast<uchar*>(rgb.constBits()),
                        static_cast<size_t>(rgb.bytesPerLine()));
  cv::Mat bgr;
  cv::cvtColor(wrapped, bgr, cv::COLOR_RGB2BGR);
  return bgr;
}

// The app keys the clips by chroma alone: a colour near the backdrop's turns transparent, and
// wherever it leaves a pixel part transparent it clamps green to the larger of red and blue. So
// the subject's pixels mixed with the backdrop, as drawing over green makes them along every
// outline, came back olive: a yellow-green line round the pet. These choose each pixel's colour
// over the backdrop from what the keyer will make of it.
uint8_t keyedAlpha(int red, int green, int blue) {
  return clipveil::keyAlpha(static_cast<uint8_t>(red), static_cast<uint8_t>(green),
                            static_cast<uint8_t>(blue));
}

// An opaque colour the keyer keeps whole: a greenish one loses just enough green.
QRgb keptWhole(QRgb colour) {
  const int red = qRed(colour), blue = qBlue(colour);
  if (keyedAlpha(red, qGreen(colour), blue) == 255) return colour;
  int low = 0, high = qGreen(colour);  // the answer is in [low, high)
  while (high - low > 1) {
    const int middle = (low + high) / 2;
    (keyedAlpha(red, middle, blue) == 255 ? low : high) = middle;
  }
  return qRgb(red, low, blue);
}

// The colour over the backdrop that keys to `alpha` (1 to 254) with the brightness `level`.
// Keyed part transparent, no colour keeps its hue, but a grey stays grey: at the outline it reads
// as the soft edge it is, where the subject's own hue came back yellow-green.
QRgb keyedBackTo(int level, int alpha) {
  // Grey with full green is as transparent as this grey gets; a darker grey, more so.
  if (keyedAlpha(level, 255, level) > alpha) {
    int low = 0, high = level;  // keyed transparent enough at low, not at high
    while (high - low > 1) {
      const int middle = (low + high) / 2;
      (keyedAlpha(middle, 255, middle) > alpha ? high : low) = middle;
    }
    level = low;
  }
  // More green, more transparent: the least green that is transparent enough.
  int low = level, high = 255;
  while (high - low > 1) {
    const int middle = (low + high) / 2;
    (keyedAlpha(level, middle, level) > alpha ? low : high) = middle;
  }
  return qRgb(level, high, level);
}

// A frame drawn over transparency as the green-screen frame the app keys back to it. The outline's
// colours depend on brightness and opacity alone: each pair is worked out once and remembered.
class Backdrop {
 public:
  void put(const QImage& drawn, QImage& frame) {
    frame.fill(kBackdrop);
    const int width = drawn.width();
    const std::vector<QRgb> clear(static_cast<size_t>(width), 0);
    for (int y = 0; y < drawn.height(); ++y) {
      const auto* from = reinterpret_cast<const QRgb*>(drawn.constScanLine(y));
      if (std::memcmp(from, clear.data(), clear.size() * sizeof(QRgb)) == 0) continue;
      auto* to = reinterpret_cast<QRgb*>(frame.scanLine(y));
      for (int x = 0; x < width; ++x) {
        const QRgb pixel = from[x];
        const uint32_t alpha = pixel >> 24;
        if (alpha == 255) {
          to[x] = pixel;
        } else if (alpha != 0) {
          const int level = qGray(qUnpremultiply(pixel));
          QRgb& known = m_outline[static_cast<size_t>(level) * 256 + alpha];
          if (known == 0) known = keyedBackTo(level, static_cast<int>(alpha));
          to[x] = known;
        }
      }
    }
  }

 private:
  std::vector<QRgb> m_outline = std::vector<QRgb>(256 * 256, 0);  // 0: not worked out yet
};

// The largest connected part of a 0/255 mask, with its holes filled: GrabCut leaves specks of
// background that look like the subject and holes where the subject looks like its background.
cv::Mat largestPart(const cv::Mat& mask) {
  std::vector<std::vector<cv::Point>> contours;
  cv::findContours(mask, contours, cv::RETR_EXTERNAL, cv::CHAIN_APPROX_NONE);
  cv::Mat result = cv::Mat::zeros(mask.size(), CV_8U);
  if (contours.empty()) return result;
  const auto largest = std::max_element(
      contours.begin(), contours.end(),
      [](const auto& a, const auto& b) { return cv::contourArea(a) < cv::contourArea(b); });
  cv::drawContours(result, contours, static_cast<int>(largest - contours.begin()), 255, cv::FILLED);
  return result;
}

cv::Mat foregroundOf(const cv::Mat& labels) {
  return (labels == cv::GC_FGD) | (labels == cv::GC_PR_FGD);
}

// GrabCut on a small copy of the photo, started from a centred rectangle (people hold the subject
// in the middle and let it fill much of the picture) whose middle, an oval of `reach` times the
// rectangle, is probably the subject and whose heart is the subject.
cv::Mat grownFromMiddle(const cv::Mat& small, const cv::Rect& centre, double reach) {
  cv::Mat labels(small.size(), CV_8U, cv::Scalar(cv::GC_BGD));
  labels(centre).setTo(cv::GC_PR_BGD);
  const cv::Point middle(centre.x + centre.width / 2, centre.y + centre.height / 2);
  cv::ellipse(labels, middle, cv::Size(centre.width * reach, centre.height * reach), 0, 0, 360,
              cv::GC_PR_FGD, cv::FILLED);
  cv::ellipse(labels, middle, cv::Size(centre.width / 12, centre.height / 12), 0, 0, 360,
              cv::GC_FGD, cv::FILLED);
  cv::Mat background, foreground;
  cv::grabCut(small, labels, centre, background, foreground, 5, cv::GC_INIT_WITH_MASK);
  return largestPart(foregroundOf(labels));
}

// The subject of a small copy of the photo. Started from the bare rectangle, clutter behind the
// subject passed for it: GrabCut learns the subject's colours from what it starts with. Started
// from the rectangle's heart alone, a subject of several colours (dark hair over a light face)
// lost those its heart lacks. So both: what only the wider start finds joins the subject, piece by
// piece, unless its colours are common along the photo's border, where the room shows.
cv::Mat roughSubject(const cv::Mat& small) {
  const cv::Rect centre(static_cast<int>(small.cols * 0.06), static_cast<int>(small.rows * 0.04),
                        static_cast<int>(small.cols * 0.88), static_cast<int>(small.rows * 0.94));
  cv::Mat subject = grownFromMiddle(small, centre, 0.15);
  const cv::Mat wider = grownFromMiddle(small, centre, 0.4);

  // Colours seen along the border, 8 levels a channel, with their neighbours: a room's colours
  // vary with its light.
  const auto bin = [](const cv::Vec3b& c) {
    return (c[0] >> 5) * 64 + (c[1] >> 5) * 8 + (c[2] >> 5);
  };
  std::vector<int> border(512, 0);
  int borderCount = 0;
  const int margin = std::max(2, std::min(small.cols, small.rows) / 14);
  for (int y = 0; y < small.rows; ++y)
    for (int x = 0; x < small.cols; ++x)
      if (y < margin || y >= small.rows - margin || x < margin || x >= small.cols - margin) {
        ++border[bin(small.at<cv::Vec3b>(y, x))];
        ++borderCount;
      }
  std::vector<bool> roomColour(512, false);
  for (int b = 0; b < 8; ++b)
    for (int g = 0; g < 8; ++g)
      for (int r = 0; r < 8; ++r) {
        int near = 0;
        for (int db = std::max(0, b - 1); db <= std::min(7, b + 1); ++db)
          for (int dg = std::max(0, g - 1); dg <= std::min(7, g + 1); ++dg)
            for (int dr = std::max(0, r - 1); dr <= std::min(7, r + 1); ++dr)
              near += border[db * 64 + dg * 8 + dr];
        roomColour[b * 64 + g * 8 + r] = near * 500 >= borderCount;
      }
  cv::Mat extra = wider & ~subject;
  cv::morphologyEx(extra, extra, cv::MORPH_OPEN, cv::Mat());
  cv::Mat pieces;
  const int count = cv::connectedComponents(extra, pieces);
  std::vector<int> size(count, 0), seen(count, 0);
  for (int y = 0; y < small.rows; ++y)
    for (int x = 0; x < small.cols; ++x) {
      const int piece = pieces.at<int>(y, x);
      if (piece == 0) continue;
      ++size[piece];
      seen[piece] += roomColour[bin(small.at<cv::Vec3b>(y, x))];
    }
  for (int piece = 1; piece < count; ++piece)
    if (seen[piece] * 2 < size[piece]) subject.setTo(255, pieces == piece);
  subject = largestPart(subject);

  // A photo without a subject that stands out (a wall, a gradient) still makes a pet: the
  // middle of the picture, as an oval.
  if (cv::countNonZero(subject) < centre.area() / 30) {
    std::fprintf(stderr, "moxie.server: no subject found in the photo, its middle is used\n");
    subject.setTo(0);
    cv::ellipse(subject, cv::Point(centre.x + centre.width / 2, centre.y + centre.height / 2),
                cv::Size(centre.width * 2 / 5, centre.height * 2 / 5), 0, 0, 360, 255, cv::FILLED);
  }
  return subject;
}

// The colours of the subject carried outward from its inside: along the edge a photo's pixels are
// part subject, part whatever stood behind it, and that background must not show over the
// backdrop. Each pixel takes the average of the inside pixels nearest to it.
cv::Mat carryInsideColours(const cv::Mat& colours, const cv::Mat& inside) {
  cv::Mat colourF, weight;
  colours.convertTo(colourF, CV_32FC3);
  inside.convertTo(weight, CV_32F, 1.0 / 255);
  cv::Mat weighted;
  cv::Mat weight3;
  cv::merge(std::vector<cv::Mat>{weight, weight, weight}, weight3);
  cv::multiply(colourF, weight3, weighted);
  cv::Mat result = colourF.clone();
  cv::Mat settled = inside.clone();
  for (const double sigma : {1.5, 3.0, 6.0, 12.0, 24.0}) {
    cv::Mat sum, count;
    cv::GaussianBlur(weighted, sum, cv::Size(), sigma);
    cv::GaussianBlur(weight, count, cv::Size(), sigma);
    const cv::Mat reached = (count > 0.02) & (settled == 0);
    cv::Mat count3;
    cv::merge(std::vector<cv::Mat>{count, count, count}, count3);
    cv::Mat average;
    cv::divide(sum, cv::max(count3, 1e-6), average);
    average.copyTo(result, reached);
    settled.setTo(255, reached);
  }
  cv::Mat bytes;
  result.convertTo(bytes, CV_8UC3);
  return bytes;
}

// Where the eyes are in the figure: the two darkest spots side by side in the upper part of the
// head, else where eyes usually are in a portrait. The head is about as tall as the subject is
// wide, or the whole subject when that is shorter.
struct Eyes {
  QPointF left, right;
  double radius = 0;
};

Eyes findEyes(const cv::Mat& colours, const cv::Mat& inside, const cv::Rect& body) {
  const int head = std::min(body.height, body.width * 6 / 5);
  Eyes guess{QPointF(body.x + body.width * 0.36, body.y + head * 0.3),
             QPointF(body.x + body.width * 0.64, body.y + head * 0.3),
             std::max(6.0, body.width * 0.06)};
  const cv::Rect band =
      cv::Rect(body.x + body.width / 6, body.y + head / 10, body.width * 2 / 3, head * 2 / 5) &
      cv::Rect(0, 0, colours.cols, colours.rows);
  if (band.area() < 100) return guess;
  cv::Mat grey;
  cv::cvtColor(colours(band), grey, cv::COLOR_BGR2GRAY);
  cv::Mat usable;
  cv::erode(inside(band), usable, cv::Mat(), cv::Point(-1, -1), 3);
  if (cv::countNonZero(usable) < band.area() / 4) return guess;
  // The darkest twentieth of the band, as blobs.
  cv::Mat histogram;
  const int channels[] = {0};
  const int bins[] = {256};
  const float range[] = {0, 256};
  const float* ranges[] = {range};
  cv::calcHist(&grey, 1, channels, usable, histogram, 1, bins, ranges);
  const double wanted = cv::countNonZero(usable) * 0.05;
  double seen = 0;
  int threshold = 0;
  while (threshold < 255 && (seen += histogram.at<float>(threshold)) < wanted) ++threshold;
  const cv::Mat dark = (grey <= threshold) & usable;
  cv::Mat labels, stats, centroids;
  const int count = cv::connectedComponentsWithStats(dark, labels, stats, centroids);
  struct Spot {
    cv::Point2d centre;
    double area;
    double darkness;
  };
  std::vector<Spot> spots;
  const double smallest = body.width * body.width * 0.0004;
  for (int i = 1; i < count; ++i) {
    const double area = stats.at<int>(i, cv::CC_STAT_AREA);
    if (area < smallest || area > body.width * body.width * 0.03) continue;
    spots.push_back({cv::Point2d(centroids.at<double>(i, 0), centroids.at<double>(i, 1)), area,
                     cv::mean(grey, labels == i)[0]});
  }
  double best = 1e9;
  for (size_t i = 0; i < spots.size(); ++i)
    for (size_t j = i + 1; j < spots.size(); ++j) {
      const auto& a = spots[i].centre.x < spots[j].centre.x ? spots[i] : spots[j];
      const auto& b = spots[i].centre.x < spots[j].centre.x ? spots[j] : spots[i];
      const double apart = b.centre.x - a.centre.x;
      const bool paired = std::abs(a.centre.y - b.centre.y) < head * 0.06 &&
                          apart > body.width * 0.12 && apart < body.width * 0.6 &&
                          std::max(a.area, b.area) < 3 * std::min(a.area, b.area);
      const double score = a.darkness + b.darkness;
      if (!paired || score >= best) continue;
      best = score;
      const double radius = std::sqrt(std::max(a.area, b.area) / kPi) * 1.25;
      guess = {QPointF(band.x + a.centre.x, band.y + a.centre.y),
               QPointF(band.x + b.centre.x, band.y + b.centre.y), std::max(radius, 5.0)};
    }
  return guess;
}

// The subject cut out, premultiplied, at the size it is drawn in the clips.
struct Figure {
  QImage image;
  QImage sleeping;  // the same with its eyes shut
  QRectF body;      // the subject's box within the image
  QPolygonF hull;   // the subject's convex outline within the image
  Eyes eyes;
  QColor skin;  // around the eyes: the lids' colour
};

// The face's colour below an eye (above it are brows and, on people, hair): the mean of its
// lighter shades, since what is darker there (lashes, a drawn eye's wide iris, a stripe's shadow)
// is not the lid's colour.
QColor colourBelow(const cv::Mat& colours, const cv::Mat& inside, QPointF at, double radius) {
  const cv::Rect box =
      cv::Rect(static_cast<int>(at.x() - 2.5 * radius), static_cast<int>(at.y() + 1.5 * radius),
               static_cast<int>(5 * radius), static_cast<int>(2.5 * radius)) &
      cv::Rect(0, 0, colours.cols, colours.rows);
  std::vector<std::pair<int, cv::Vec3b>> shades;
  for (int y = box.y; y < box.br().y; ++y)
    for (int x = box.x; x < box.br().x; ++x)
      if (inside.at<uchar>(y, x)) {
        const cv::Vec3b c = colours.at<cv::Vec3b>(y, x);
        shades.push_back({c[0] * 114 + c[1] * 587 + c[2] * 299, c});
      }
  if (shades.size() < 10) return QColor(200, 170, 150);
  std::sort(shades.begin(), shades.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  cv::Vec3d sum(0, 0, 0);
  const size_t from = shades.size() * 55 / 100, to = shades.size() * 85 / 100;
  for (size_t i = from; i < to; ++i) sum += cv::Vec3d(shades[i].second);
  sum /= static_cast<double>(to - from);
  return QColor(static_cast<int>(sum[2]), static_cast<int>(sum[1]), static_cast<int>(sum[0]));
}

// Shut eyes over the open ones: a lid of the face's own colour and a dark curved lash line. Drawn
// only where the figure is, so the outline stays the photo's.
QImage withEyesShut(const QImage& figure, const Eyes& eyes, const QColor& skin) {
  QImage shut = figure.copy();
  QPainter p(&shut);
  p.setRenderHint(QPainter::Antialiasing);
  p.setCompositionMode(QPainter::CompositionMode_SourceAtop);
  const double r = eyes.radius;
  for (const QPointF& eye : {eyes.left, eyes.right}) {
    // The lid covers the eye whole, a drawn eye's tall white too, and fades into the face.
    QRadialGradient lid(QPointF(0, 0), 1);
    lid.setColorAt(0, skin);
    lid.setColorAt(0.85, skin);
    lid.setColorAt(1, QColor(skin.red(), skin.green(), skin.blue(), 0));
    p.save();
    p.translate(eye + QPointF(0, r * 0.2));
    p.scale(r * 2.1, r * 2);
    p.setPen(Qt::NoPen);
    p.setBrush(lid);
    p.drawEllipse(QPointF(0, 0), 1, 1);
    p.restore();
    QPainterPath lash;
    lash.moveTo(eye + QPointF(-r * 1.2, -r * 0.1));
    lash.quadTo(eye + QPointF(0, r * 0.85), eye + QPointF(r * 1.2, -r * 0.1));
    p.setBrush(Qt::NoBrush);
    p.setPen(QPen(QColor(45, 32, 28), std::max(2.0, r * 0.28), Qt::SolidLine, Qt::RoundCap));
    p.drawPath(lash);
  }
  return shut;
}

Figure cutOut(const QImage& photo) {
  const cv::Mat full = bgrOf(photo);
  const double roughScale =
      std::min(1.0, static_cast<double>(kRoughSide) / std::max(full.cols, full.rows));
  cv::Mat small;
  cv::resize(full, small, cv::Size(), roughScale, roughScale, cv::INTER_AREA);
  const cv::Mat rough = roughSubject(small);

  // The subject's box in the photo, and the one scale that makes it the figure's size: the photo
  // is scaled once, from its own pixels.
  const cv::Rect roughBox = cv::boundingRect(rough);
  const cv::Rect2d box(roughBox.x / roughScale, roughBox.y / roughScale,
                       roughBox.width / roughScale, roughBox.height / roughScale);
  const double scale = std::min(kFigureWidth / box.width, kFigureHeight / box.height);
  const double pad = 12 / scale;
  const cv::Rect crop =
      cv::Rect(static_cast<int>(std::floor(box.x - pad)), static_cast<int>(std::floor(box.y - pad)),
               static_cast<int>(std::ceil(box.width + 2 * pad)),
               static_cast<int>(std::ceil(box.height + 2 * pad))) &
      cv::Rect(0, 0, full.cols, full.rows);
  const cv::Size size(std::max(1, static_cast<int>(std::lround(crop.width * scale))),
                      std::max(1, static_cast<int>(std::lround(crop.height * scale))));
  cv::Mat colours;
  cv::resize(full(crop), colours, size, 0, 0, scale < 1 ? cv::INTER_AREA : cv::INTER_CUBIC);

  // The rough outline at the figure's size, then GrabCut again in a band along it, where the
  // rough pass could not see the detail.
  cv::Mat roughUp;
  const cv::Rect roughCrop(static_cast<int>(crop.x * roughScale),
                           static_cast<int>(crop.y * roughScale),
                           std::max(1, static_cast<int>(std::lround(crop.width * roughScale))),
                           std::max(1, static_cast<int>(std::lround(crop.height * roughScale))));
  cv::resize(rough(roughCrop & cv::Rect(0, 0, rough.cols, rough.rows)), roughUp, size, 0, 0,
             cv::INTER_LINEAR);
  const cv::Mat roughInside = roughUp > 127;
  const int band = std::max(3, static_cast<int>(std::lround(1.5 * scale / roughScale)));
  const cv::Mat disc =
      cv::getStructuringElement(cv::MORPH_ELLIPSE, cv::Size(2 * band + 1, 2 * band + 1));
  cv::Mat sure, possible;
  cv::erode(roughInside, sure, disc);
  cv::dilate(roughInside, possible, disc);
  cv::Mat labels(size, CV_8U, cv::Scalar(cv::GC_BGD));
  labels.setTo(cv::GC_PR_BGD, possible);
  labels.setTo(cv::GC_PR_FGD, roughInside);
  labels.setTo(cv::GC_FGD, sure);
  cv::Mat background, foreground;
  cv::grabCut(colours, labels, cv::Rect(), background, foreground, 2, cv::GC_INIT_WITH_MASK);
  cv::Mat subject = largestPart(foregroundOf(labels));
  if (cv::countNonZero(subject) < cv::countNonZero(roughInside) / 3) subject = roughInside;

  // A smooth outline (no stair steps), feathered by about a pixel.
  cv::Mat soft;
  subject.convertTo(soft, CV_32F, 1.0 / 255);
  cv::GaussianBlur(soft, soft, cv::Size(), 1.4);
  cv::Mat outline = largestPart(soft > 0.5);
  if (cv::countNonZero(outline) == 0) outline = subject;  // a sliver the smoothing took away
  cv::Mat alpha;
  outline.convertTo(alpha, CV_32F, 1.0 / 255);
  cv::GaussianBlur(alpha, alpha, cv::Size(), 0.7);

  // Along the edge the colours come from inside the subject.
  cv::Mat inside;
  cv::erode(outline, inside, cv::getStructuringElement(cv::MORPH_ELLIPSE, cv::Size(5, 5)));
  const cv::Mat clean = carryInsideColours(colours, inside);

  Figure figure;
  figure.image = QImage(size.width, size.height, QImage::Format_ARGB32_Premultiplied);
  for (int y = 0; y < size.height; ++y) {
    auto* row = reinterpret_cast<QRgb*>(figure.image.scanLine(y));
    const auto* a = alpha.ptr<float>(y);
    const auto* c = clean.ptr<cv::Vec3b>(y);
    for (int x = 0; x < size.width; ++x) {
      const int opacity = std::clamp(static_cast<int>(std::lround(a[x] * 255)), 0, 255);
      row[x] = qPremultiply((keptWhole(qRgb(c[x][2], c[x][1], c[x][0])) & 0xffffff) |
                            (uint32_t(opacity) << 24));
    }
  }
  const cv::Rect body = cv::boundingRect(outline);
  figure.body = QRectF(body.x, body.y, body.width, body.height);
  std::vector<cv::Point> points, hull;
  cv::findNonZero(outline, points);
  cv::convexHull(points, hull);
  for (const auto& point : hull) figure.hull << QPointF(point.x + 0.5, point.y + 0.5);
  figure.eyes = findEyes(clean, inside, body);
  figure.skin = colourBelow(clean, inside, figure.eyes.left, figure.eyes.radius);
  figure.sleeping = withEyesShut(figure.image, figure.eyes, figure.skin);
  return figure;
}

// How the figure stands in one frame: turned and scaled about the middle of its feet, which rest
// on the ground at `x`, lifted by `lift`.
struct Pose {
  double x = kEdge / 2.0;
  double lift = 0;
  double angle = 0;  // degrees, clockwise: leaning towards the right
  double scaleX = 1;
  double scaleY = 1;
  bool eyesShut = false;
};

QTransform placement(const Figure& figure, const Pose& pose) {
  const QPointF feet(figure.body.center().x(), figure.body.bottom());
  QTransform turn;
  turn.rotate(pose.angle);
  turn.scale(pose.scaleX, pose.scaleY);
  turn.translate(-feet.x(), -feet.y());
  // Whatever the turn, the subject's lowest point touches the ground.
  const QRectF turned = turn.map(figure.hull).boundingRect();
  QTransform place;
  place.translate(pose.x - turned.center().x(), kGround - pose.lift - turned.bottom());
  return turn * place;
}

void drawFigure(QPainter& p, const Figure& figure, const Pose& pose) {
  p.save();
  p.setTransform(placement(figure, pose));
  p.drawImage(QPointF(0, 0), pose.eyesShut ? figure.sleeping : figure.image);
  p.restore();
}

QPointF headTop(const Figure& figure, const Pose& pose) {
  return placement(figure, pose)
      .map(QPointF(figure.body.center().x(), figure.body.top() + figure.body.height() * 0.05));
}

struct Clip {
  std::string action;
  int frames;
  std::function<void(QPainter&, const Figure&, double t)> draw;
};

const QColor kHeart(255, 105, 140);

Clip clipFor(const std::string& action) {
  if (action == "walk")
    return {action, 48, [](QPainter& p, const Figure& f, double t) {
              // Two steps a loop: up on each step, leaning into the walk, rocking foot to foot.
              const double step = std::abs(wave(t, 2));
              drawFigure(p, f,
                         {.lift = 24 * step,
                          .angle = 7 + 4 * wave(t, 2, 0.25),
                          .scaleX = 1 + 0.02 * (1 - step),
                          .scaleY = 1 - 0.03 * (1 - step)});
            }};
  if (action == "sleep")
    return {action, 96, [](QPainter& p, const Figure& f, double t) {
              // Lying on its side, breathing slowly, eyes shut.
              const double breath = wave(t, 2);
              const Pose pose{.angle = -78,
                              .scaleX = 0.82 * (1 + 0.015 * breath),
                              .scaleY = 0.7 * (1 + 0.03 * breath),
                              .eyesShut = true};
              drawFigure(p, f, pose);
              const QRectF lying = placement(f, pose).map(f.hull).boundingRect();
              petgen::risingZs(p, QPointF(lying.left() + 50, lying.top() + 30), t);
            }};
  if (action == "feed")
    return {
        action, 72, [](QPainter& p, const Figure& f, double t) {
          // Bowing down to the bowl in front for three mouthfuls; the food goes.
          const double bow = ease(std::min(1.0, t * 6)) * ease(std::min(1.0, (1 - t) * 6));
          const double chew = std::abs(wave(t, 3));
          drawFigure(
              p, f,
              {.x = 330, .angle = 10 * bow * (0.5 + 0.5 * chew), .scaleY = 1 - 0.1 * bow * chew});
          p.save();
          p.translate(440, kGround);
          p.scale(1.6, 1.6);
          petgen::foodBowl(p, QPointF(0, 0), 7 - static_cast<int>(t * 5));
          p.restore();
        }};
  if (action == "play")
    return {action, 72, [](QPainter& p, const Figure& f, double t) {
              // Hopping after a bouncing ball.
              const double hop = std::abs(wave(t, 2));
              drawFigure(p, f,
                         {.x = 300,
                          .lift = 36 * hop,
                          .angle = 8 * wave(t, 2, 0.25),
                          .scaleY = 1 + 0.03 * hop});
              const double bounce = std::abs(std::cos(2 * kPi * t * 2));
              petgen::ball(p, QPointF(612, kGround - 34 - 190 * bounce), 720 * t);
            }};
  if (action == "act_cute")
    return {action, 60, [](QPainter& p, const Figure& f, double t) {
              // A happy wiggle with hearts rising.
              const Pose pose{.lift = 18 * std::abs(wave(t, 2)),
                              .angle = 12 * wave(t, 2),
                              .scaleX = 1 + 0.04 * std::abs(wave(t, 2))};
              drawFigure(p, f, pose);
              const QPointF top = headTop(f, pose);
              for (int i = 0; i < 3; ++i) {
                const double u = std::fmod(t * 1.5 + i / 3.0, 1.0);
                petgen::heart(p, QPointF(top.x() + 90 + 50 * i - 40 * u, top.y() + 60 - 150 * u),
                              (26 + 6 * i) * pulse(u, 0, 1), kHeart);
              }
            }};
  if (action == "act_coy")
    return {action, 72, [](QPainter& p, const Figure& f, double t) {
              // Shy: turned away and swaying, a heart floating up.
              const double sway = wave(t, 1.5);
              const Pose pose{
                  .x = 350, .angle = -7 + 5 * sway, .scaleX = 0.97 + 0.02 * std::abs(sway)};
              drawFigure(p, f, pose);
              const QPointF top = headTop(f, pose);
              for (int i = 0; i < 2; ++i) {
                const double u = std::fmod(t + i / 2.0, 1.0);
                petgen::heart(p, QPointF(top.x() + 120 + 30 * i, top.y() + 80 - 170 * u),
                              34 * pulse(u, 0, 1), kHeart);
              }
            }};
  if (action == "dance")
    return {action, 72, [](QPainter& p, const Figure& f, double t) {
              // Swaying from side to side, a hop on every beat, notes in the air.
              const double sway = wave(t, 2);
              const double hop = std::abs(wave(t, 4));
              const Pose pose{.x = kEdge / 2.0 + 55 * sway,
                              .lift = 26 * hop,
                              .angle = 11 * sway,
                              .scaleY = 1 - 0.04 * (1 - hop)};
              drawFigure(p, f, pose);
              for (int i = 0; i < 3; ++i) {
                const double u = std::fmod(t * 2 + i / 3.0, 1.0);
                petgen::musicNote(p, QPointF(120 + 230 * i, 230 - 120 * u), 40,
                                  i == 1 ? QColor(120, 100, 230) : QColor(240, 120, 170),
                                  pulse(u, 0, 1));
              }
            }};
  if (action == "pet_head")
    return {action, 72, [](QPainter& p, const Figure& f, double t) {
              // A hand pats the head from above; the head dips under it, eyes shut with pleasure.
              const double pat = std::max(0.0, wave(t, 3));
              const Pose pose{.scaleY = 1 - 0.05 * pat, .eyesShut = pat > 0.3};
              drawFigure(p, f, pose);
              const QPointF top = headTop(f, pose);
              petgen::pattingHand(p, QPointF(top.x() + 20, top.y() - 40 + 30 * pat), 120, -15);
              petgen::heart(p, QPointF(top.x() + 150, top.y() + 60 - 60 * t), 24 * pulse(t, 0.2, 1),
                            kHeart);
            }};
  // stand, and any action without a motion of its own: breathing, blinking now and then.
  return {action, 72, [](QPainter& p, const Figure& f, double t) {
            const double breath = wave(t);
            drawFigure(p, f,
                       {.angle = 1.2 * wave(t, 1, 0.25),
                        .scaleX = 1 - 0.006 * breath,
                        .scaleY = 1 + 0.015 * breath,
                        .eyesShut = t > 0.62 && t < 0.66});
          }};
}

void encodeClip(const Figure& figure, const Clip& clip, Backdrop& backdrop,
                const std::filesystem::path& file) {
  // A low constant rate factor keeps the outline sharp: the app keys its edge pixel by pixel. The
  // quick preset costs some file size, not quality, and keeps a pet to seconds.
  videokit::VideoEncoder encoder(
      file,
      {.width = kEdge, .height = kEdge, .framesPerSecond = kFps, .crf = 17, .preset = "veryfast"});
  QImage drawn(kEdge, kEdge, QImage::Format_ARGB32_Premultiplied);
  QImage frame(kEdge, kEdge, QImage::Format_RGB32);
  for (int k = 0; k < clip.frames; ++k) {
    drawn.fill(Qt::transparent);
    QPainter painter(&drawn);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    clip.draw(painter, figure, static_cast<double>(k) / clip.frames);
    painter.end();
    backdrop.put(drawn, frame);
    encoder.addFrame(frame.constBits(), static_cast<int>(frame.bytesPerLine()));
  }
  encoder.finish();
}

// The figure on a warm round backdrop, as the built-in pets' covers are.
QImage coverOf(const Figure& figure) {
  QImage cover(256, 256, QImage::Format_ARGB32_Premultiplied);
  cover.fill(Qt::transparent);
  QPainter p(&cover);
  p.setRenderHint(QPainter::Antialiasing);
  QRadialGradient glow(QPointF(110, 100), 170);
  glow.setColorAt(0, QColor(255, 247, 236));
  glow.setColorAt(1, QColor(255, 222, 196));
  p.setPen(Qt::NoPen);
  p.setBrush(glow);
  p.drawEllipse(QPointF(128, 128), 126, 126);
  const QImage subject = figure.image.copy(figure.body.toAlignedRect())
                             .scaled(212, 212, Qt::KeepAspectRatio, Qt::SmoothTransformation);
  p.drawImage(QPointF(128 - subject.width() / 2.0, 236 - subject.height()), subject);
  return cover;
}

}  // namespace

std::vector<std::string> madeActions(const std::string& species) {
  if (isPerson(species)) return {"stand", "walk", "sleep", "dance", "act_coy"};
  return {"stand", "walk", "sleep", "feed", "play", "act_cute"};
}

void makePetFromPhoto(const std::filesystem::path& photo, const std::filesystem::path& folder,
                      const std::string& petId, const std::string& name,
                      const std::string& species) {
  const Figure figure = cutOut(readPhoto(photo));
  std::filesystem::create_directories(folder);
  if (!coverOf(figure).save(QString::fromStdString((folder / "cover.png").string()), "PNG"))
    throw std::runtime_error("cannot write the cover");
  const auto actions = madeActions(species);
  Backdrop backdrop;
  for (const auto& action : actions)
    encodeClip(figure, clipFor(action), backdrop, folder / (action + ".mp4"));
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
