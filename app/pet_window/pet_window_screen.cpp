/*
 * Draws the pet's clip in a child view, paints the speech bubble and caption on a transparent
 * layer above it, and turns pointer events into a drag or a menu call. A new clip rebuilds the
 * view; mirroring only flips it; bubble text and controller changes refresh the layer. Bounds
 * change through place(), which records the pet's offset before the window moves, so petRect()
 * already answers for the new layout. Painting also records where bubble and caption landed, and
 * bubbleRect() and captionAt() answer from that record.
 */
#include "pet_window/pet_window_screen.h"

#include <cmath>

#include <QEvent>
#include <QFont>
#include <QFontMetrics>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>

#include "services/log.h"

namespace moxie::pet_window {

namespace {

using app::toQRect;
using app::toRect;

// The drag touches only services that outlive the screen: the window may close mid-drag.
struct DragParts {
  ClickThrough& clickThrough;
  PetDragger& dragger;
  std::function<void()> onDragStarted;
  std::function<void()> onDragEnded;
};

// The parts come by value, so the coroutine frame keeps its own callbacks across the co_await. The
// hold is matched by one release, after a finished drag as well as after a caught exception,
// because the catch falls through to it.
QCoro::Task<> dragSequence(DragParts parts) {
  if (parts.onDragStarted) parts.onDragStarted();
  parts.clickThrough.hold();
  try {
    co_await parts.dragger.drag();
  } catch (const std::exception& error) {
    log::line(log::petWindow(), std::string("drag failed: ") + error.what());
  }
  parts.clickThrough.release();
  if (parts.onDragEnded) parts.onDragEnded();
}

// The layer above the pet: the speech bubble and the error caption. Shown only while either has
// something to say, so the pet's frames cost nothing more the rest of the time.
class LayerAbove final : public QWidget {
 public:
  LayerAbove(QWidget* parent, std::function<void(QPainter&)> paint)
      : QWidget(parent), m_paint(std::move(paint)) {
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAttribute(Qt::WA_NoSystemBackground);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    m_paint(painter);
  }

 private:
  std::function<void(QPainter&)> m_paint;
};

}  // namespace

PetWindowScreen::PetWindowScreen(Inputs inputs)
    : QWidget(&inputs.window), m_inputs(inputs), m_size(inputs.size) {
  setAttribute(Qt::WA_TranslucentBackground);
  setAttribute(Qt::WA_NoSystemBackground);
  setGeometry(inputs.window.rect());
  inputs.window.installEventFilter(this);
  m_playerSubscription = m_inputs.player.current().subscribe([this](const auto&) { showClip(); });
  m_mirroredSubscription = m_inputs.mirrored.subscribe([this](bool mirrored) {
    if (m_view) m_view->setMirrored(mirrored);
  });
  // layOut() and refreshAbove() use m_above without a check, so it has to exist before the first
  // refresh and before showClip() below.
  m_above = new LayerAbove(this, [this](QPainter& painter) { paintAbove(painter); });
  m_above->setGeometry(rect());
  m_bubbleSubscription = m_inputs.bubbleText.subscribe([this](const auto&) { refreshAbove(); });
  m_controllerSubscription = m_inputs.controller.subscribe([this] { refreshAbove(); });
  refreshAbove();
  m_inputs.player.setNextFrameDrawn([this] { return nextFrameDrawn(); });
  showClip();
  m_inputs.clickThrough.start();
}

PetWindowScreen::~PetWindowScreen() {
  // The player and the observables hold lambdas that capture this screen, so each is taken back
  // before the members go.
  m_inputs.clickThrough.stop();
  m_inputs.player.setNextFrameDrawn({});
  m_inputs.player.current().unsubscribe(m_playerSubscription);
  m_inputs.mirrored.unsubscribe(m_mirroredSubscription);
  m_inputs.bubbleText.unsubscribe(m_bubbleSubscription);
  m_inputs.controller.unsubscribe(m_controllerSubscription);
}

platform::Future<void> PetWindowScreen::nextFrameDrawn() {
  platform::Promise<void> drawn(m_inputs.scope);
  // The waiter stays until some view reports a painted frame. showClip() replaces the view but
  // leaves this list alone, so a wait begun before a clip change ends with the new view's first
  // paint; with no clip it goes on waiting.
  m_drawnWaiters.push_back(drawn);
  return drawn.future();
}

void PetWindowScreen::showClip() {
  // Deleting clears the QPointer, so when there is no clip to show m_view stays null, which the
  // other methods test for.
  delete m_view.data();
  const auto& controller = m_inputs.player.current().value();
  if (!controller) return;
  m_view = new ClipveilView(m_inputs.textures, controller->textureId(), this);
  m_view->setMirrored(m_inputs.mirrored.value());
  connect(m_view, &ClipveilView::framePainted, this, [this] {
    // The list is emptied before the waiters are resolved: one added meanwhile lands in the new
    // list and waits for the following frame.
    for (auto& waiter : std::exchange(m_drawnWaiters, {})) waiter.resolve();
  });
  layOut();
  // A new child starts on top of its siblings; lowering it keeps the bubble and caption visible.
  m_view->lower();
  m_view->show();
}

QRect PetWindowScreen::petRect() const {
  if (!m_offset) return rect();
  const int side = domain::sideOf(m_size);
  return QRect(*m_offset, QSize(side, side));
}

void PetWindowScreen::refreshAbove() {
  // A hidden layer gets no paint event, so paintAbove() could not reset these rectangles; without
  // this bubbleRect() would go on reporting a bubble that has gone.
  if (!m_inputs.bubbleText.value()) m_bubble = QRect();
  if (!m_inputs.controller.errorText()) m_caption = QRectF();
  m_above->setVisible(m_inputs.bubbleText.value() || m_inputs.controller.errorText());
  m_above->raise();
  m_above->update();
}

void PetWindowScreen::layOut() {
  m_above->setGeometry(rect());
  if (!m_view) return;
  // The view fills its parent; without an offset that is this whole screen.
  m_view->setGeometry(petRect());
}

void PetWindowScreen::resizeEvent(QResizeEvent*) {
  layOut();
}

bool PetWindowScreen::eventFilter(QObject* watched, QEvent* event) {
  // The screen always covers the whole window.
  if (watched == &m_inputs.window && event->type() == QEvent::Resize)
    setGeometry(m_inputs.window.rect());
  return QWidget::eventFilter(watched, event);
}

void PetWindowScreen::resize(domain::PetSize size) {
  if (size == m_size) return;
  // The walk also moves the window, so it stops before the bounds are read.
  m_inputs.walker.stop();
  try {
    const QRect bounds = m_inputs.mover.bounds();
    m_size = size;
    place(toQRect(domain::resizedPet(toRect(bounds), size)), std::nullopt);
    m_inputs.sizes.save(size);
    if (m_inputs.onResized) m_inputs.onResized();
  } catch (const std::exception& error) {
    log::line(log::petWindow(), std::string("resizing the pet failed: ") + error.what());
  }
}

void PetWindowScreen::place(QRect bounds, std::optional<QPoint> offset) {
  // Set before the move: setBounds() can resize the window, and the event filter then leads to
  // layOut(), which reads the offset.
  m_offset = offset;
  m_inputs.mover.setBounds(bounds);
  // A move without a change of size brings no resize event, so the layout is brought up to date
  // here as well.
  setGeometry(m_inputs.window.rect());
  layOut();
  refreshAbove();
}

void PetWindowScreen::mousePressEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton) m_press = event->globalPosition();
}

void PetWindowScreen::mouseMoveEvent(QMouseEvent* event) {
  if (!m_press || !(event->buttons() & Qt::LeftButton)) return;
  // Both axes are added up: a move of (1, 1) gives 2 and is still a press, while (2, 1) gives 3
  // and starts the drag.
  if ((event->globalPosition() - *m_press).manhattanLength() <= kDragSlop) return;
  // Cleared first, so further moves under the same press cannot start a second drag.
  m_press.reset();
  dragSequence(
      {m_inputs.clickThrough, m_inputs.dragger, m_inputs.onDragStarted, m_inputs.onDragEnded});
}

void PetWindowScreen::mouseReleaseEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton) m_press.reset();
  if (event->button() == Qt::RightButton && m_inputs.onMenu)
    m_inputs.onMenu(event->position().toPoint());
}

bool PetWindowScreen::captionAt(double u, double v) const {
  return m_inputs.controller.errorText() && m_caption.contains(QPointF(u, v));
}

void PetWindowScreen::paintAbove(QPainter& painter) {
  m_caption = QRectF();
  m_bubble = QRect();
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setRenderHint(QPainter::TextAntialiasing);
  const QRect pet = petRect();

  if (const auto& text = m_inputs.bubbleText.value()) {
    QFont font = painter.font();
    font.setPointSizeF(13);
    font.setWeight(QFont::DemiBold);
    painter.setFont(font);
    const QString line = QString::fromStdString(*text);
    // Measured on the device it is drawn on; the whole text, wrapped only when wider than the pet.
    const QFontMetricsF metrics(font, painter.device());
    const int padding = 10;
    // A pet 128 wide leaves 128 - 8 - 20 = 100 for the text; below 68 the floor of 40 applies and
    // the box may be wider than the pet.
    const double room = std::max(40, pet.width() - 8 - 2 * padding);
    // The height of 10'000 is only ample room, so that the width alone decides where the text
    // wraps.
    const QRectF needed = metrics.boundingRect(QRectF(0, 0, room, 10'000),
                                               Qt::AlignCenter | Qt::TextWrapAnywhere, line);
    const int width = int(std::ceil(std::min(room, needed.width()))) + 2 * padding;
    const QRect box(pet.left() + (pet.width() - width) / 2, pet.top() + 6, width,
                    int(std::ceil(needed.height())) + 12);
    m_bubble = box;
    QPainterPath shape;
    shape.addRoundedRect(QRectF(box).adjusted(0.5, 0.5, -0.5, -0.5), 12, 12);
    painter.fillPath(shape, QColor(255, 255, 255, 240));
    painter.setPen(QPen(QColor(0xE8, 0x8B, 0xA6), 1.5));
    painter.drawPath(shape);
    painter.setPen(QColor(0x4A, 0x3B, 0x47));
    painter.drawText(QRectF(box).adjusted(padding, 6, -padding, -6),
                     Qt::AlignCenter | Qt::TextWrapAnywhere, line);
  }

  if (const auto& caption = m_inputs.controller.errorText()) {
    QFont font = painter.font();
    font.setPointSizeF(12);
    font.setWeight(QFont::Normal);
    painter.setFont(font);
    const QString line = QString::fromStdString(*caption);
    const QFontMetrics metrics(font);
    // In a window 160 wide, text 200 wide gets min(152, 224) = 152 and is elided to 136. Text that
    // fits gets 24 extra and loses 16 when elided, so it is never cut.
    const int width = std::min(this->width() - 8, metrics.horizontalAdvance(line) + 24);
    const QRect box((this->width() - width) / 2, height() - 8 - (metrics.height() + 10), width,
                    metrics.height() + 10);
    // Stored as fractions because captionAt() is asked in fractions: a box starting at 4 in a
    // window 200 wide has its left edge at 0.02.
    m_caption = QRectF(double(box.left()) / this->width(), double(box.top()) / height(),
                       double(box.width()) / this->width(), double(box.height()) / height());
    QPainterPath shape;
    shape.addRoundedRect(QRectF(box), 9, 9);
    painter.fillPath(shape, QColor(20, 20, 28, 190));
    painter.setPen(Qt::white);
    painter.drawText(box, Qt::AlignCenter, metrics.elidedText(line, Qt::ElideRight, width - 16));
  }
}

}  // namespace moxie::pet_window
