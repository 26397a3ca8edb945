/*
 * Draws the pet cards and arranges them in a grid. PetGrid::setCards() matches new inputs to
 * existing cards by pet id and passes them to PetCard::setInputs(), which updates the buttons,
 * places them and requests a picture. The picture comes back through the loader's callback, and
 * painting uses whatever has arrived by then. Placement, painting and the decoded size all start
 * from pictureArea(), so the offsets in those places have to agree. Clicks leave through the
 * CardActions callbacks, and a card changes its look when new inputs come back.
 */
#include "main_window/pet_card.h"

#include <cmath>

#include <QAccessible>
#include <QFontMetricsF>
#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>

#include "theme/menu_style.h"
#include "theme/palette.h"

namespace moxie::main_window {

using namespace theme;

namespace {

// The card's margin and the heights of the rows below the picture. pictureArea() subtracts them
// and layOut() places the controls by them, so a changed value moves both.
constexpr double kPad = 8;
constexpr double kName = 24;
constexpr double kTags = 24;
constexpr double kVoice = 30;
constexpr double kButton = 40;
// The cover pictures are drawn with this margin inside the picture area, their disc filling
// 126 / 128 of their side.
constexpr double kMedallionMargin = 10;
constexpr double kMedallionFill = 126.0 / 128.0;

// A failure said on its card: a soft red pill with an alert sign. Plain text, as it may come from
// the pet window; announced as an alert when it appears.
class FailureLine : public QLabel {
 public:
  // Mouse events pass through to the card beneath. It starts hidden, so the first text counts as
  // news in say().
  explicit FailureLine(QWidget* parent) : QLabel(parent) {
    setTextFormat(Qt::PlainText);
    setFont(uiFont(9.5, QFont::DemiBold));
    setAttribute(Qt::WA_TransparentForMouseEvents);
    hide();
  }
  void say(const QString& text) {
    // Worked out before the text is replaced and the line shown. Cards get their inputs again at
    // many updates, and an unchanged failure must not be announced each time.
    const bool news = isHidden() || text != this->text();
    setText(text);
    setAccessibleName(text);
    show();
    update();
    if (!news) return;
    QAccessibleEvent event(this, QAccessible::Alert);
    QAccessible::updateAccessibility(&event);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF box = QRectF(rect()).adjusted(0, 2, 0, -2);
    QPainterPath pill;
    pill.addRoundedRect(box, box.height() / 2, box.height() / 2);
    p.fillPath(pill, QColor(0xfd, 0xec, 0xee));
    const double icon = 14;
    hud_window::drawGlyph(p, Glyph::info,
                          QRectF(box.left() + 7, box.center().y() - icon / 2, icon, icon), kError);
    p.setFont(font());
    p.setPen(kError);
    const QRectF words = box.adjusted(7 + icon + 5, 0, -8, 0);
    p.drawText(words, Qt::AlignVCenter | Qt::AlignLeft,
               QFontMetricsF(font()).elidedText(text(), Qt::ElideRight, words.width()));
  }
};

}  // namespace

PetCard::PetCard(ImageLoader& loader, CardActions actions, QWidget* parent)
    : QWidget(parent),
      m_loader(loader),
      m_actions(std::move(actions)),
      m_voice(new StyledButton(StyledButton::Kind::voice, {}, {}, this)),
      m_main(new StyledButton(StyledButton::Kind::primary, {}, {}, this)),
      m_failure(new FailureLine(this)) {
  m_voice->setRadius(9);
  m_voice->setFontPoints(9.5);
  m_voice->setTrailing(Glyph::chevronDown);
  m_voice->setToolTip(QStringLiteral("声音"));
  m_main->setRadius(12);
  m_resizeSettle.setSingleShot(true);
  m_resizeSettle.setInterval(120);
  QObject::connect(&m_resizeSettle, &QTimer::timeout, this, [this] { requestPicture(); });
  QObject::connect(m_voice, &QAbstractButton::clicked, this, [this] { openVoiceMenu(); });
  // Connected once and reads m_inputs at the time of the click, so it follows whatever setInputs()
  // stored last. Each callback may be empty and is tested before use.
  QObject::connect(m_main, &QAbstractButton::clicked, this, [this] {
    using Action = domain::MainButton::Action;
    const auto& button = m_inputs.button;
    if (button.action == Action::download && m_inputs.code && m_actions.download)
      m_actions.download(*m_inputs.code);
    else if (button.action == Action::adopt && m_actions.adopt)
      m_actions.adopt(m_inputs.pet.id);
  });
}

// voiceRow tells whether any card in the grid has a voice line. A card without one still keeps the
// room free, so pictures and names line up across a row.
void PetCard::setInputs(CardInputs inputs, bool voiceRow) {
  m_inputs = std::move(inputs);
  m_voiceRow = voiceRow;
  const auto& pet = m_inputs.pet;
  const QString id = q(pet.id);
  setObjectName("card-" + id);
  setAccessibleName(q(pet.name));
  setAccessibleDescription("card-" + id);

  const auto& button = m_inputs.button;
  m_main->setLabel(q(button.label));
  m_main->setObjectName("pet-action-" + id);
  m_main->setAccessibleDescription("pet-action-" + id);
  m_main->setEnabled(button.enabled());
  m_main->setBusy(button.spinner);
  // Without a running download the progress is cleared, so a reused card does not keep an old bar.
  m_main->setProgress(m_inputs.download == domain::DownloadState::downloading
                          ? std::optional(m_inputs.progress)
                          : std::nullopt);
  if (button.spinner) m_main->setAccessibleName(q(button.label));

  m_failure->setObjectName("download-failure-" + id);
  m_failure->setAccessibleDescription("download-failure-" + id);
  // The constructor makes m_failure a FailureLine, which is what allows this cast.
  if (m_inputs.downloadFailure)
    static_cast<FailureLine*>(m_failure)->say(q(*m_inputs.downloadFailure));
  else
    m_failure->hide();

  m_voice->setVisible(m_inputs.voiceLine);
  if (m_inputs.voiceLine) {
    // Stays as the label when no voice is chosen, since an empty optional equals none of the ids.
    QString voiceName = QStringLiteral("静音");
    for (const auto& voice : pet.voices)
      if (m_inputs.chosenVoice == voice.id) voiceName = q(voice.name);
    m_voice->setLabel(QStringLiteral("声音：") + voiceName);
    m_voice->setLeading(m_inputs.chosenVoice ? Glyph::speaker : Glyph::muted);
    m_voice->setObjectName("voice-" + id);
    m_voice->setAccessibleDescription("voice-" + id);
  }
  // Both of these depend on m_voiceRow through pictureArea(), so they follow once it is stored.
  layOut();
  requestPicture();
  update();
}

// Counts upwards from the bottom edge. A card 300 high with the voice row has its picture end at
// 160, which makes it 152 high; without the row it is 186. A card too low for its rows gets a
// height of 0, not a negative one.
QRectF PetCard::pictureArea() const {
  const double bottom =
      height() - kPad - kButton - 6 - (m_voiceRow ? kVoice + 4 : 0) - kTags - kName - 4;
  return QRectF(kPad, kPad, width() - 2 * kPad, std::max(0.0, bottom - kPad));
}

// The largest centred disc after the margin: an area of 184 by 152 gives 152 - 20 = 132, times
// 126/128, so about 129.9.
QRectF PetCard::medallion() const {
  const QRectF area = pictureArea();
  const double side =
      std::max(0.0, std::min(area.width(), area.height()) - 2 * kMedallionMargin) * kMedallionFill;
  return QRectF(area.center() - QPointF(side, side) / 2, QSizeF(side, side));
}

void PetCard::layOut() {
  const int w = width();
  const int h = height();
  m_main->setGeometry(int(kPad), int(h - kPad - kButton), int(w - 2 * kPad), int(kButton));
  m_voice->setGeometry(int(kPad), int(h - kPad - kButton - 4 - kVoice), int(w - 2 * kPad),
                       int(kVoice));
  // The failure line covers the place of the tags, so this has to match textTop + kName in
  // paintEvent().
  const double tagTop = pictureArea().bottom() + 6 + kName;
  m_failure->setGeometry(int(kPad), int(tagTop), int(w - 2 * kPad), int(kTags));
}

void PetCard::resizeEvent(QResizeEvent*) {
  layOut();
  // The first picture comes at once; while the window is being resized, only the last size is
  // decoded.
  if (m_pictureKey.isEmpty())
    requestPicture();
  else
    m_resizeSettle.start();
}

void PetCard::requestPicture() {
  const auto& pet = m_inputs.pet;
  const QRectF area = pictureArea();
  // A card with no room yet requests nothing; the resize that gives it room calls this again.
  if (area.isEmpty()) return;
  PictureKind kind = PictureKind::none;
  QString file;
  // A card picture is preferred. The cover is passed over while the download is available or
  // running, and with neither picture the card shows the paw.
  if (const auto card = pet.cardFile()) {
    kind = PictureKind::card;
    file = QString::fromStdString(card->string());
  } else if (!(m_inputs.download == domain::DownloadState::available ||
               m_inputs.download == domain::DownloadState::downloading) &&
             !pet.cover.empty()) {
    kind = PictureKind::cover;
    file = QString::fromStdString(pet.coverFile().string());
  }
  const double ratio = devicePixelRatioF();
  // A card picture fills the medallion; a cover, which is a medallion already, fits the area.
  const QSizeF drawn = kind == PictureKind::card ? medallion().size() : area.size();
  // Decoded in device pixels and rounded up, so the image is not stretched: 129.9375 at a ratio of
  // 1.5 is 194.9, and becomes 195.
  const QSize box(int(std::ceil(drawn.width() * ratio)), int(std::ceil(drawn.height() * ratio)));
  // Names the kind, the file and the size. An unchanged key ends the request here, which keeps
  // repeated setInputs() calls from decoding the same picture again.
  const QString key =
      QStringLiteral("%1|%2|%3x%4").arg(int(kind)).arg(file).arg(box.width()).arg(box.height());
  m_requested = true;
  if (key == m_pictureKey) return;
  m_pictureKey = key;
  m_pictureKind = kind;
  m_pictureFailed = false;
  m_settled = false;
  if (kind == PictureKind::none) {
    m_picture = {};
    return;
  }
  // The old picture stays until the new one arrives, so nothing flickers while resizing.
  m_pictureToken = std::make_shared<char>(0);
  // The loader gets only a weak reference to the token. Storing a new one releases the old, so the
  // reference given with the previous request expires.
  m_loader.load(
      file, box, kind == PictureKind::card ? ImageLoader::Fit::fill : ImageLoader::Fit::inside,
      kind == PictureKind::card ? 640 : 0, this,
      [this, key](const QImage& image) {
        // An answer for an earlier file or size may still arrive and must not replace the newer
        // picture.
        if (key != m_pictureKey) return;
        m_picture = image;
        // A null image means it could not be loaded, and the paw is drawn instead. It counts as
        // settled all the same, so nobody waits for it forever.
        m_pictureFailed = image.isNull();
        m_settled = true;
        update();
        if (m_actions.pictureSettled) m_actions.pictureSettled();
      },
      std::weak_ptr<void>(m_pictureToken));
}

void PetCard::openVoiceMenu() {
  // popup() returns at once, so the menu cannot live on the stack; it deletes itself when it
  // closes.
  auto* menu = new QMenu(this);
  menu->setAttribute(Qt::WA_DeleteOnClose);
  menu->setAccessibleName(QStringLiteral("声音"));
  theme::styleMenu(*menu);
  // Copied into the handlers, as m_inputs may be replaced while the menu is open.
  const std::string petId = m_inputs.pet.id;
  auto* mute = menu->addAction(QStringLiteral("静音"));
  theme::setMenuGlyph(*mute, Glyph::muted);
  mute->setCheckable(true);
  mute->setChecked(!m_inputs.chosenVoice);
  QObject::connect(mute, &QAction::triggered, this, [this, petId] {
    if (m_actions.chooseVoice) m_actions.chooseVoice(petId, std::nullopt);
  });
  for (const auto& voice : m_inputs.pet.voices) {
    auto* action = menu->addAction(q(voice.name));
    theme::setMenuGlyph(*action, Glyph::speaker);
    action->setCheckable(true);
    action->setChecked(m_inputs.chosenVoice == voice.id);
    // The voice's id is captured by value, because the loop's reference into m_inputs may not last
    // until the click.
    QObject::connect(action, &QAction::triggered, this, [this, petId, id = voice.id] {
      if (m_actions.chooseVoice) m_actions.chooseVoice(petId, id);
    });
  }
  menu->popup(m_voice->mapToGlobal(QPoint(0, m_voice->height() + 2)));
}

void PetCard::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  // A 1 px pen is centred on its path, so the half pixel inset keeps the border sharp and inside
  // the widget.
  const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
  QPainterPath card;
  card.addRoundedRect(box, 16, 16);
  p.fillPath(card, kCard);
  p.setPen(QPen(kBorder, 1));
  p.drawPath(card);

  const QRectF area = pictureArea();
  QPainterPath clip;
  clip.addRoundedRect(area, 12, 12);
  p.fillPath(clip, kPictureBack);
  p.save();
  // Holds until the restore() below, so the picture and its rim fade while the name and tags keep
  // their full strength.
  if (m_inputs.dimmed) p.setOpacity(0.35);
  const bool loaded = !m_picture.isNull();
  // While the first picture is still loading none of these branches draws, and the plain
  // background shows.
  if (m_pictureKind == PictureKind::none || m_pictureFailed) {
    const double side = std::min(area.width(), area.height()) * 0.36;
    hud_window::drawGlyph(p, Glyph::paw,
                          QRectF(area.center() - QPointF(side, side) / 2, QSizeF(side, side)),
                          QColor(0xf0, 0xc4, 0xd2));
  } else if (loaded && m_pictureKind == PictureKind::card) {
    // Every pet shows in the same round medallion as the covers, whatever its picture's shape.
    const QRectF disc = medallion();
    drawCover(p, m_picture, disc, disc.width() / 2);
  } else if (loaded) {
    // A cover already has its disc inside it. Fitted within the same margin, a square cover's disc
    // lands where medallion() draws the rim.
    drawInside(
        p, m_picture,
        area.adjusted(kMedallionMargin, kMedallionMargin, -kMedallionMargin, -kMedallionMargin));
  }
  if (loaded && !m_pictureFailed) {
    // A fine rim, so a pale picture still ends where the disc does.
    p.setPen(QPen(kBorder, 1.5));
    p.setBrush(Qt::NoBrush);
    p.drawEllipse(medallion());
  }
  p.restore();

  const double textTop = area.bottom() + 6;
  const QFont nameFont = uiFont(11.5, QFont::DemiBold);
  p.setFont(nameFont);
  p.setPen(kInk);
  const QRectF nameBox(kPad + 2, textTop, width() - 2 * kPad - 4, kName);
  p.drawText(
      nameBox, Qt::AlignVCenter | Qt::AlignLeft,
      QFontMetricsF(nameFont).elidedText(q(m_inputs.pet.name), Qt::ElideRight, nameBox.width()));

  const QRectF tagBox(kPad + 2, textTop + kName, width() - 2 * kPad - 4, kTags);
  if (m_inputs.downloadFailure) return;  // the failure line stands in for the tags
  p.save();
  // Chips are neither wrapped nor shortened; those that run past the right edge are cut off here.
  p.setClipRect(tagBox);
  const QFont tagFont = uiFont(9);
  p.setFont(tagFont);
  const QFontMetricsF tagMetrics(tagFont);
  if (!m_inputs.pet.tags.empty()) {
    double x = tagBox.left();
    for (const auto& tag : m_inputs.pet.tags) {
      const QString text = q(tag);
      // Leaves 8 px on each side of the text. A text 30 wide makes a chip of 46, and the next one
      // starts 52 further on.
      const double w = tagMetrics.horizontalAdvance(text) + 16;
      QPainterPath chip;
      chip.addRoundedRect(QRectF(x, tagBox.top() + 2, w, tagBox.height() - 4), 9, 9);
      p.fillPath(chip, QColor(0xff, 0xf0, 0xe4));
      p.setPen(QColor(0xa0, 0x6a, 0x3c));
      p.drawText(QRectF(x, tagBox.top(), w, tagBox.height()), Qt::AlignCenter, text);
      x += w + 6;
    }
  } else {
    // A pet without tags shows its blurb in their place, cut to one line.
    p.setPen(kMuted);
    p.drawText(tagBox, Qt::AlignVCenter | Qt::AlignLeft,
               tagMetrics.elidedText(q(m_inputs.pet.blurb), Qt::ElideRight, tagBox.width()));
  }
  p.restore();
}

PetGrid::PetGrid(ImageLoader& loader, CardActions actions, QString id, QWidget* parent)
    : QWidget(parent), m_loader(loader), m_actions(std::move(actions)) {
  setObjectName(id);
  setAccessibleName(QStringLiteral("宠物列表"));
  QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
  // The number of columns follows from the width, and the height from the columns, so a layout has
  // to ask heightForWidth().
  policy.setHeightForWidth(true);
  setSizePolicy(policy);
}

CardActions PetGrid::cardActions() {
  CardActions actions = m_actions;
  // A picture from the cache arrives inside an update, before the grid holds all its cards: the
  // grid speaks for its cards once the update is over.
  actions.pictureSettled = [this] {
    if (!m_updating && m_actions.pictureSettled) m_actions.pictureSettled();
  };
  return actions;
}

// Cards are reused by pet id, so a card that stays keeps its picture through an update and does
// not flicker.
void PetGrid::setCards(std::vector<CardInputs> cards, QWidget* before, QWidget* after) {
  m_updating = true;
  std::map<std::string, QPointer<PetCard>> kept;
  m_order.clear();
  // Found before any card is filled, as every card needs the same answer to get the same rows and
  // height.
  m_anyVoice = std::any_of(cards.begin(), cards.end(), [](const auto& c) { return c.voiceLine; });
  for (auto& inputs : cards) {
    // Copied, because inputs is moved into the card below while the id is still needed.
    const std::string id = inputs.pet.id;
    if (kept.contains(id)) continue;  // one card per pet
    QPointer<PetCard> card;
    // A card that was destroyed elsewhere leaves a null QPointer here and is made anew.
    if (auto it = m_cards.find(id); it != m_cards.end() && it->second) {
      card = it->second;
      // Taken out of the old map, so what is left in it after the loop is just the cards no longer
      // wanted.
      m_cards.erase(it);
    } else {
      card = new PetCard(m_loader, cardActions(), this);
    }
    card->setInputs(std::move(inputs), m_anyVoice);
    card->show();
    kept.emplace(id, card);
    m_order.push_back(id);
  }
  // A card may be going away from inside its own click: it leaves after the event.
  for (auto& [id, card] : m_cards) {
    if (!card) continue;
    card->hide();
    card->deleteLater();
  }
  m_cards = std::move(kept);
  // Reading order: whatever precedes the grid, the cards row by row, then what follows.
  QWidget* previous = before;
  for (const auto& id : m_order) {
    auto* card = m_cards[id].data();
    for (QWidget* control : {static_cast<QWidget*>(&card->voiceButton()),
                             static_cast<QWidget*>(&card->mainButton())}) {
      // Without a widget before the grid, the chain begins at the first card's voice button.
      if (previous) setTabOrder(previous, control);
      previous = control;
    }
  }
  if (previous && after && previous != after) setTabOrder(previous, after);
  updateGeometry();
  layOut();
  m_updating = false;
  // Speaks once for the whole update, if all pictures are there. Otherwise the cards still loading
  // report through cardActions() as theirs arrive.
  if (m_actions.pictureSettled && picturesSettled()) m_actions.pictureSettled();
}

// A grid without cards counts as settled, since all_of() is true for an empty range.
bool PetGrid::picturesSettled() const {
  const auto shown = cards();
  return std::all_of(shown.begin(), shown.end(), [](auto* card) { return card->pictureSettled(); });
}

// Follows m_order, because the map is sorted by id and not by place in the grid.
std::vector<PetCard*> PetGrid::cards() const {
  std::vector<PetCard*> result;
  for (const auto& id : m_order)
    if (auto it = m_cards.find(id); it != m_cards.end() && it->second) result.push_back(it->second);
  return result;
}

int PetGrid::heightForWidth(int width) const {
  if (m_order.empty()) return 0;
  const int columns = domain::gridColumns(width);
  // Division rounded up: 7 cards in 3 columns are (7 + 2) / 3 = 3 rows, with two gaps between
  // them.
  const int rows = int((m_order.size() + columns - 1) / columns);
  const double cardH = domain::cardHeight(width, columns, m_anyVoice);
  return int(std::ceil(rows * cardH + (rows - 1) * domain::kGridGap));
}

double PetGrid::rowHeight(int width) const {
  return domain::cardHeight(width, domain::gridColumns(width), m_anyVoice);
}

QSize PetGrid::sizeHint() const {
  return {880, heightForWidth(880)};
}

void PetGrid::resizeEvent(QResizeEvent*) {
  layOut();
}

void PetGrid::layOut() {
  const double width = this->width();
  if (width <= 0) return;
  const int columns = domain::gridColumns(width);
  const double cardW = domain::cardWidth(width, columns);
  const double cardH = domain::cardHeight(width, columns, m_anyVoice);
  int index = 0;
  for (auto* card : cards()) {
    const int row = index / columns;
    const int column = index % columns;
    const double x = column * (cardW + domain::kGridGap);
    const double y = row * (cardH + domain::kGridGap);
    // Both edges are rounded, not the width, so rounding errors do not add up along a row. With x
    // at 112.4 and a width of 100.4, the card runs from 112 up to 213. The 1 is taken off because
    // a QRect made from two points includes the second.
    card->setGeometry(
        QRect(QPoint(int(std::lround(x)), int(std::lround(y))),
              QPoint(int(std::lround(x + cardW)) - 1, int(std::lround(y + cardH)) - 1)));
    ++index;
  }
  // Set only when it differs, since a new minimum height asks the parent for another layout, which
  // may resize the grid and lead back here.
  if (minimumHeight() != heightForWidth(int(width))) setMinimumHeight(heightForWidth(int(width)));
}

}  // namespace moxie::main_window
