/*
 * Builds the three made-to-order screens: the form, the plan choice and the confirmation. The
 * first two each own a model and listen to it: a click calls the model or launches a coroutine,
 * and the model's notification leads to refresh(), which brings the widgets into line with the
 * state. Coroutines may outlast their page, so they reach it through a guarded pointer and report
 * success through callbacks given by the page's creator. refresh() can run from inside a click on
 * a widget it is about to drop, which is why widgets are deleted later and not at once.
 */
#include "main_window/custom_screens.h"

#include <QBoxLayout>
#include <QKeyEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>

#include "domain/custom_form.h"
#include "domain/plaza.h"
#include "theme/palette.h"

namespace moxie::main_window {

using namespace theme;
using domain::Category;
using domain::Group;

namespace {

// Photo tiles and the narrow add tile share this side, so they line up in one row.
constexpr int kTile = 100;

// The row at the top of a pushed screen: back on the left, the title centred.
QWidget* titleBar(const QString& title, const QString& backId, std::function<void()> onBack,
                  QWidget* parent) {
  auto* bar = new QWidget(parent);
  auto* row = new QHBoxLayout(bar);
  row->setContentsMargins(0, 0, 0, 0);
  auto* back = new StyledButton(StyledButton::Kind::icon, {}, backId, bar);
  back->setLeading(Glyph::back);
  back->setToolTip(QStringLiteral("返回"));
  back->setAccessibleName(QStringLiteral("返回"));
  // With the bar as context, the connection and the callback it holds go when the bar does.
  QObject::connect(back, &QAbstractButton::clicked, bar,
                   [onBack = std::move(onBack)] { onBack(); });
  row->addWidget(back);
  row->addStretch();
  // The plan screen passes no title; the stretches then simply keep the back button at the left.
  if (!title.isEmpty()) row->addWidget(label(title, 13, QFont::Bold, kInk, bar));
  row->addStretch();
  // Balances the back button, so the title sits in the middle.
  row->addSpacing(36);
  return bar;
}

// A white card with a heading.
QVBoxLayout* card(const QString& heading, QVBoxLayout* column, QWidget* parent) {
  // Callers fill the returned layout. Qt moves what is added there under this surface, so it does
  // not matter that callers create their widgets with another parent.
  auto* surface = new Surface(kCard, kBorder, 16, parent);
  auto* inner = new QVBoxLayout(surface);
  inner->setContentsMargins(18, 14, 18, 16);
  inner->setSpacing(10);
  inner->addWidget(label(heading, 11.5, QFont::Bold, kInk, surface));
  column->addWidget(surface);
  return inner;
}

QLabel* errorLabel(const QString& id, QWidget* parent) {
  auto* text = label({}, 9.5, QFont::Normal, kError, parent);
  text->setWordWrap(true);
  text->setObjectName(id);
  text->setAccessibleDescription(id);
  // Hidden until showError() has a message, so that an empty line takes no room in the layout.
  text->hide();
  return text;
}

void showError(QLabel* text, const std::optional<std::string>& error) {
  text->setVisible(error.has_value());
  text->setText(error ? q(*error) : QString());
}

// The small "即将开放" mark after a choice that cannot be made yet.
QLabel* soonBadge(QWidget* parent) {
  auto* badge = label(QStringLiteral("即将开放"), 8, QFont::DemiBold, kMuted, parent);
  badge->setStyleSheet("QLabel { background: #f6eef0; border-radius: 8px; padding: 2px 7px; }");
  return badge;
}

}  // namespace

// One photo on the form: the preview cut to fill, a red frame after a failed upload, and a
// delete button in its corner.
class PhotoTile : public QWidget {
 public:
  // The index is the tile's place in the row and never changes. When a photo is removed, the later
  // photos move to earlier tiles, so the remove callback can pass m_index as the photo's current
  // position.
  PhotoTile(int index, std::function<void(int)> onRemove, QWidget* parent)
      : QWidget(parent), m_index(index) {
    setFixedSize(kTile, kTile);
    m_remove = new StyledButton(StyledButton::Kind::icon, {},
                                QStringLiteral("custom-photo-remove-%1").arg(index + 1), this);
    m_remove->setLeading(Glyph::close);
    m_remove->setToolTip(QStringLiteral("删除"));
    m_remove->setAccessibleName(QStringLiteral("删除"));
    m_remove->setFixedSize(28, 28);
    // The 28-pixel button runs from 70 to 98 across the 100-pixel tile, leaving 2 pixels at the
    // right as at the top.
    m_remove->move(kTile - 30, 2);
    QObject::connect(m_remove, &QAbstractButton::clicked, this,
                     [this, onRemove = std::move(onRemove)] { onRemove(m_index); });
    setObjectName(QStringLiteral("custom-photo-%1").arg(index + 1));
    setAccessibleDescription(objectName());
  }
  // Takes the place of QWidget::show() for this class: it updates what the tile displays and does
  // not touch its visibility.
  void show(const FormPhoto& photo, bool locked) {
    m_remove->setEnabled(!locked);
    setAccessibleName(QStringLiteral("照片 %1").arg(m_index + 1) +
                      (photo.failed ? QStringLiteral("（上传失败）") : QString()));
    // Copies of one QImage share a cache key, so an unchanged preview is recognised without
    // comparing pixels, and the frequent refreshes during an upload do not repaint every tile.
    if (photo.preview.cacheKey() == m_preview.cacheKey() && photo.failed == m_failed) return;
    m_preview = photo.preview;
    m_failed = photo.failed;
    update();
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF box = QRectF(rect()).adjusted(1, 1, -1, -1);
    // A photo without a usable preview still gets a tile, so it can be seen and removed.
    if (m_preview.isNull()) {
      QPainterPath path;
      path.addRoundedRect(box, 14, 14);
      p.fillPath(path, kPictureBack);
      hud_window::drawGlyph(p, Glyph::camera,
                            QRectF(box.center() - QPointF(16, 16), QSizeF(32, 32)), kMuted);
    } else {
      drawCover(p, m_preview, box, 14);
    }
    if (m_failed) {
      // The frame's centre line lies 1.5 pixels in from the widget's edge (1 from the box, 0.5
      // here). Half of the 2.5 pen reaches out to 0.25, so the stroke is not clipped.
      p.setPen(QPen(kError, 2.5));
      p.setBrush(Qt::NoBrush);
      p.drawRoundedRect(box.adjusted(0.5, 0.5, -0.5, -0.5), 14, 14);
    }
    // The delete button sits on a white disc, so it reads over any photo.
    p.setPen(Qt::NoPen);
    // The disc is 22 pixels wide inside the 28-pixel button, and fades while the button is
    // disabled.
    p.setBrush(QColor(255, 255, 255, m_remove->isEnabled() ? 235 : 150));
    p.drawEllipse(QRectF(m_remove->geometry()).adjusted(3, 3, -3, -3));
  }

 private:
  int m_index;
  StyledButton* m_remove;
  QImage m_preview;
  bool m_failed = false;
};

// The tile that adds photos: a dashed outline with a camera; spans the width with its two lines of
// text while there is no photo.
class AddPhotoTile : public QAbstractButton {
 public:
  explicit AddPhotoTile(QWidget* parent) : QAbstractButton(parent) {
    nameControl(*this, QStringLiteral("点击上传照片"), QStringLiteral("custom-add-photo"));
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
    // Makes Qt repaint the tile when the pointer enters or leaves; paintEvent() picks its colours
    // from underMouse().
    setAttribute(Qt::WA_Hover);
  }
  void setWide(bool wide) {
    // m_wide starts out true, so without m_shaped the first call for the wide form would return
    // before setting any size.
    if (wide == m_wide && m_shaped) return;
    m_wide = wide;
    m_shaped = true;
    if (wide) {
      // The small form fixes both the minimum and the maximum width. Both have to be lifted, or
      // the tile would stay 100 pixels wide after the last photo is removed.
      setMinimumWidth(0);
      setMaximumWidth(QWIDGETSIZE_MAX);
      setFixedHeight(160);
      setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    } else {
      setFixedSize(kTile, kTile);
    }
    setAccessibleName(wide ? QStringLiteral("点击上传照片") : QStringLiteral("添加照片"));
    update();
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QColor colour = !isEnabled() ? kBorder : underMouse() || hasFocus() ? kAccent : kMuted;
    const QColor outline = !isEnabled()                 ? kBorder
                           : underMouse() || hasFocus() ? kAccent
                                                        : kAccent.lighter(130);
    // The dashes are drawn once per colour and size: a dashed path is costly to stroke.
    if (outline != m_outlineColour || m_outline.size() != size() * devicePixelRatioF()) {
      m_outlineColour = outline;
      // Sized in device pixels: a 100-pixel tile at a scale of 1.5 needs a pixmap of 150. The test
      // above compares in the same unit, so moving to a screen with another scale redraws the
      // outline.
      m_outline = QPixmap(size() * devicePixelRatioF());
      // Set before the painter is opened, so the drawing below can use the widget's logical
      // coordinates.
      m_outline.setDevicePixelRatio(devicePixelRatioF());
      // A new pixmap has undefined content, and the corners outside the rounded outline are never
      // painted over.
      m_outline.fill(Qt::transparent);
      QPainter dashes(&m_outline);
      dashes.setRenderHint(QPainter::Antialiasing);
      QPen pen(outline, 1.5);
      // Dash lengths are in pen widths.
      pen.setDashPattern({5 / 1.5, 5 / 1.5});
      dashes.setPen(pen);
      dashes.setBrush(QColor(0xff, 0xfb, 0xfc));
      // Inset by half the 1.5 pen, which puts the stroke's outer edge on the widget's edge.
      dashes.drawRoundedRect(QRectF(rect()).adjusted(0.75, 0.75, -0.75, -0.75), 16, 16);
    }
    p.drawPixmap(0, 0, m_outline);
    if (m_wide) {
      // The wide tile's rows have fixed places within its height of 160: the icon from 30 to 66,
      // the first line from 76 to 102 and the second from 104 to 126.
      const QRectF icon(width() / 2.0 - 18, 30, 36, 36);
      hud_window::drawGlyph(p, Glyph::camera, icon, colour);
      p.setPen(kInk);
      p.setFont(uiFont(11, QFont::DemiBold));
      p.drawText(QRectF(0, 76, width(), 26), Qt::AlignCenter, QStringLiteral("点击上传照片"));
      p.setPen(kMuted);
      p.setFont(uiFont(9));
      p.drawText(QRectF(0, 104, width(), 22), Qt::AlignCenter,
                 QStringLiteral("最多 3 张正面清晰照片（JPG/PNG）"));
    } else {
      hud_window::drawGlyph(p, Glyph::camera,
                            QRectF(width() / 2.0 - 16, height() / 2.0 - 16, 32, 32), colour);
    }
  }
  void keyPressEvent(QKeyEvent* event) override {
    // A key that clickOnEnter() does not take goes to the base class, which handles Space.
    if (!clickOnEnter(*this, event)) QAbstractButton::keyPressEvent(event);
  }

 private:
  bool m_wide = true;
  bool m_shaped = false;
  QColor m_outlineColour;
  QPixmap m_outline;
};

// ---- The form ----

CustomFormPage::CustomFormPage(CustomDeps deps, Launch launch,
                               std::function<void(const domain::CustomRequestInfo&)> onCreated,
                               std::function<void()> onBack, QWidget* parent)
    : QWidget(parent),
      m_model(std::move(deps)),
      m_launch(std::move(launch)),
      m_onCreated(std::move(onCreated)) {
  setObjectName("custom-form");
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(20, 16, 20, 16);
  outer->setSpacing(8);
  outer->addWidget(
      titleBar(QStringLiteral("定制宠物"), QStringLiteral("custom-back"), std::move(onBack), this));

  auto* content = new QWidget;
  auto* column = new QVBoxLayout(content);
  column->setContentsMargins(4, 4, 4, 4);
  column->setSpacing(14);
  column->addWidget(label(QStringLiteral("定制你的专属宠物"), 17, QFont::Bold, kInk, content));
  auto* intro =
      label(QStringLiteral("上传名字与清晰照片，约1小时即可完成定制，完成后可在「我的」查看。"), 10,
            QFont::Normal, kMuted, content);
  intro->setWordWrap(true);
  column->addWidget(intro);

  // Name.
  auto* nameCard = card(QStringLiteral("宠物名字"), column, content);
  m_name = new QLineEdit(content);
  m_name->setPlaceholderText(QStringLiteral("请输入名字（1–8 个字）"));
  m_name->setStyleSheet(
      "QLineEdit { background: #fffafb; border: 1px solid #f3d9df; border-radius: 12px; "
      "padding: 9px 12px; font-size: 11pt; color: #3d2f38; } "
      "QLineEdit:focus { border: 1px solid #e0709a; } "
      "QLineEdit:disabled { color: #8a7a84; }");
  nameControl(*m_name, QStringLiteral("宠物名字"), QStringLiteral("custom-name"));
  // Every change, typed or set by assistive technology; the model's own text is never set back.
  QObject::connect(m_name, &QLineEdit::textChanged, this,
                   [this](const QString& text) { m_model.setName(text.toStdString()); });
  nameCard->addWidget(m_name);
  auto* nameFoot = new QHBoxLayout;
  m_nameError = errorLabel(QStringLiteral("custom-name-error"), content);
  nameFoot->addWidget(m_nameError, 1);
  nameFoot->addStretch();
  m_nameCount = label({}, 9, QFont::Normal, kMuted, content);
  m_nameCount->setObjectName("custom-name-count");
  m_nameCount->setAccessibleDescription("custom-name-count");
  nameFoot->addWidget(m_nameCount, 0, Qt::AlignRight | Qt::AlignTop);
  nameCard->addLayout(nameFoot);

  // Species.
  auto* kindCard = card(QStringLiteral("宠物类别"), column, content);
  auto* groups = new QHBoxLayout;
  groups->setSpacing(8);
  for (const Group group : {Group::pets, Group::people}) {
    const QString id = group == Group::pets ? QStringLiteral("custom-group-pets")
                                            : QStringLiteral("custom-group-people");
    auto* chip = new StyledButton(StyledButton::Kind::pill, q(domain::labelOf(group)), id, content);
    QObject::connect(chip, &QAbstractButton::clicked, this,
                     [this, group] { m_model.setGroup(group); });
    groups->addWidget(chip);
    // A closed group keeps its chip, disabled by refresh(). The badge is a separate label, so the
    // note is repeated in the chip's accessible name.
    if (!domain::openForCustom(group)) {
      chip->setAccessibleName(q(domain::labelOf(group)) + QStringLiteral("（即将开放）"));
      groups->addWidget(soonBadge(content));
    }
    m_groups.emplace(group, chip);
  }
  groups->addStretch();
  kindCard->addLayout(groups);
  auto* categories = new QHBoxLayout;
  categories->setSpacing(8);
  // Chips for both groups are made once in a single row; refresh() shows just those of the current
  // group.
  for (const Group group : {Group::pets, Group::people})
    for (const Category category : domain::categoriesOf(group)) {
      // A category without a species gets no chip, while one that has a species but is not open
      // yet gets a disabled chip.
      if (!domain::speciesOf(category)) continue;
      auto* chip =
          new StyledButton(StyledButton::Kind::pill, q(domain::labelOf(category)),
                           QStringLiteral("custom-category-") + categoryName(category), content);
      QObject::connect(chip, &QAbstractButton::clicked, this,
                       [this, category] { m_model.setCategory(category); });
      if (!domain::openForCustom(category))
        chip->setAccessibleName(q(domain::labelOf(category)) + QStringLiteral("（即将开放）"));
      categories->addWidget(chip);
      m_categories.emplace(category, chip);
    }
  categories->addStretch();
  kindCard->addLayout(categories);
  m_speciesError = errorLabel(QStringLiteral("custom-species-error"), content);
  kindCard->addWidget(m_speciesError);

  // Photos.
  auto* photoCard = card(QStringLiteral("上传宠物正面全身照"), column, content);
  m_strip = new QWidget(content);
  auto* strip = new QHBoxLayout(m_strip);
  strip->setContentsMargins(0, 0, 0, 0);
  strip->setSpacing(10);
  m_add = new AddPhotoTile(m_strip);
  QObject::connect(m_add, &QAbstractButton::clicked, this,
                   [this] { m_launch(m_model.addPhotos()); });
  strip->addWidget(m_add);
  // Has to stay the last item in the strip: refreshPhotos() finds this stretch at count() - 1.
  strip->addStretch();
  photoCard->addWidget(m_strip);
  auto* tip = label(QStringLiteral("拍照小贴士：请选择正脸和全身照片，越清晰效果越好！"), 9,
                    QFont::Normal, kMuted, content);
  tip->setWordWrap(true);
  photoCard->addWidget(tip);

  // What happens next.
  auto* info = new Surface(QColor(0xff, 0xf4, 0xe6), QColor(0xfa, 0xdf, 0xbf), 14, content);
  auto* infoRow = new QHBoxLayout(info);
  infoRow->setContentsMargins(14, 10, 14, 10);
  infoRow->setSpacing(10);
  infoRow->addWidget(new GlyphView(Glyph::info, kOrange, Qt::transparent, QSize(26, 26), info), 0,
                     Qt::AlignTop);
  auto* infoText = new QVBoxLayout;
  infoText->setSpacing(2);
  infoText->addWidget(
      label(QStringLiteral("预计1小时左右定制完成"), 10, QFont::DemiBold, kInk, info));
  infoText->addWidget(
      label(QStringLiteral("定制完成后即可在「我的定制」查看"), 9, QFont::Normal, kMuted, info));
  infoRow->addLayout(infoText, 1);
  column->addWidget(info);
  column->addStretch();
  outer->addWidget(scrollingColumn(content, this), 1);

  m_error = errorLabel(QStringLiteral("custom-error"), this);
  m_error->setAlignment(Qt::AlignCenter);
  outer->addWidget(m_error);
  m_next = new StyledButton(StyledButton::Kind::primary, QStringLiteral("下一步"),
                            QStringLiteral("custom-next"), this);
  m_next->setFixedHeight(52);
  m_next->setRadius(16);
  m_next->setFontPoints(12);
  QObject::connect(m_next, &QAbstractButton::clicked, this, [this] {
    // Tested at the click, so that no task is launched which the model would turn away at once.
    if (m_model.canSubmit()) m_launch(submit(this, m_model));
  });
  outer->addWidget(m_next);

  // listen() does not call the listener, so the first state has to be drawn by hand. Both come
  // after every widget exists, as refresh() uses them all.
  m_listener = m_model.listen([this] { refresh(); });
  refresh();
}

CustomFormPage::~CustomFormPage() {
  // The listener captures this page. It is removed in the destructor's body, while the model, a
  // member, still exists.
  m_model.forget(m_listener);
}

// The page is passed by value as a guarded pointer, so it lives in the coroutine's frame and reads
// as null once the page is gone. After the wait neither the model nor the page may be used without
// that check.
QCoro::Task<> CustomFormPage::submit(QPointer<CustomFormPage> page, CustomFormModel& model) {
  const auto request = co_await model.submit();
  // The screen may have been closed meanwhile; then so is its model.
  if (page && request) page->m_onCreated(*request);
}

// onDone is a copy in the coroutine's frame. The click handler's own copy belongs to the button,
// so it would vanish if the callback closed the page while running.
QCoro::Task<> PlanPage::create(QPointer<PlanPage> page, PlanModel& model,
                               std::function<void()> onDone) {
  // On false there is nothing to do here: the model has set its error and notified, and refresh()
  // shows it.
  const bool created = co_await model.create();
  // The screen may have been closed meanwhile; then so is its model.
  if (page && created) onDone();
}

void CustomFormPage::refresh() {
  // The model accepts a new name or species during a submission too. Disabling these controls is
  // what holds the values still until the request is sent.
  const bool locked = m_model.submitting() || m_model.picking();
  const QString name = q(m_model.name());
  // After typing, the two are equal and the field is left alone; setText() would move the cursor
  // to the end. When they do differ, the textChanged it causes comes back here with equal text, so
  // the recursion stops.
  if (m_name->text() != name) m_name->setText(name);
  m_name->setEnabled(!locked);
  m_nameCount->setText(
      QStringLiteral("%1/%2").arg(m_model.nameLength()).arg(domain::kMaxCustomName));
  showError(m_nameError, m_model.nameError());
  for (auto& [group, chip] : m_groups) {
    chip->setSelected(group == m_model.group());
    chip->setEnabled(!locked && domain::openForCustom(group));
  }
  for (auto& [category, chip] : m_categories) {
    chip->setVisible(domain::groupOf(category) == m_model.group());
    chip->setSelected(category == m_model.category());
    chip->setEnabled(!locked && domain::openForCustom(category));
  }
  showError(m_speciesError, m_model.speciesError());
  refreshPhotos();
  showError(m_error, m_model.error());
  // The button doubles as the progress display: it carries the model's upload or submit text while
  // there is one, then its usual label again.
  m_next->setLabel(m_model.progress() ? q(*m_model.progress()) : QStringLiteral("下一步"));
  m_next->setEnabled(m_model.canSubmit());
  m_next->setBusy(false);
}

void CustomFormPage::refreshPhotos() {
  const auto photos = m_model.photos();
  const bool locked = m_model.submitting() || m_model.picking();
  // The cast holds because the constructor gave the strip a QHBoxLayout.
  auto* strip = static_cast<QHBoxLayout*>(m_strip->layout());
  // Tiles are matched to photos by position. After the first of three photos is removed, the last
  // tile goes, and tiles 1 and 2 are given what were photos 2 and 3 by the loop further down.
  while (m_tiles.size() > photos.size()) {
    // It may be going from inside its own delete button's click.
    m_tiles.back()->hide();
    m_tiles.back()->deleteLater();
    m_tiles.pop_back();
  }
  while (m_tiles.size() < photos.size()) {
    auto* tile = new PhotoTile(
        int(m_tiles.size()), [this](int index) { m_model.removePhoto(index); }, m_strip);
    // The strip runs photo tiles, add tile, stretch. With two tiles present, the third goes in at
    // index 2, just before the add tile.
    strip->insertWidget(int(m_tiles.size()), tile);
    m_tiles.push_back(tile);
  }
  for (size_t i = 0; i < photos.size(); ++i) m_tiles[i]->show(photos[i], locked);
  // A full form has no add tile at all; it returns when a photo is removed.
  m_add->setVisible(photos.size() < size_t(domain::kMaxCustomPhotos));
  m_add->setWide(photos.empty());
  m_add->setEnabled(!locked);
  // The wide tile takes the row; small tiles line up from the left.
  strip->setStretch(strip->indexOf(m_add), photos.empty() ? 1 : 0);
  strip->setStretch(strip->count() - 1, photos.empty() ? 0 : 1);
}

// ---- Plans ----

// One plan: tap to choose it.
class PlanCard : public QAbstractButton {
 public:
  // Lays out the card once from the plan. Nothing here follows later changes to it, so PlanPage
  // builds new cards when the plans differ; only the selection changes on a living card.
  PlanCard(const domain::CustomPlan& plan, QWidget* parent) : QAbstractButton(parent) {
    nameControl(*this, q(plan.name), QStringLiteral("plan-card-") + q(plan.code));
    setCheckable(true);
    // Assistive technology toggles a checkable card instead of clicking it: that chooses the plan
    // too (it chose nothing), and the check goes back to what the model says.
    QObject::connect(this, &QAbstractButton::toggled, this, [this](bool checked) {
      if (checked == m_selected) return;
      {
        // Without the blocker, putting the check back would emit toggled again from inside this
        // handler.
        const QSignalBlocker quiet(this);
        setChecked(m_selected);
      }
      // A toggle made from outside sends no click, so one is sent here; PlanPage listens to
      // clicked alone and passes the plan's code to the model.
      emit clicked(m_selected);
    });
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
    setAttribute(Qt::WA_Hover);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(16, 14, 16, 14);
    column->setSpacing(8);
    auto* head = new QHBoxLayout;
    head->setSpacing(10);
    // There are two looks: the pro icon gives an orange crown, and any other value gives the paw
    // in the accent colour. The badge takes the same accent.
    const bool pro = plan.icon == domain::CustomPlan::Icon::pro;
    const QColor accent = pro ? kOrange : kAccent;
    head->addWidget(new GlyphView(pro ? Glyph::crown : Glyph::paw, accent,
                                  pro ? QColor(0xff, 0xf1, 0xdc) : kAccentSoft, QSize(40, 40),
                                  this));
    auto* names = new QVBoxLayout;
    names->setSpacing(2);
    auto* title = new QHBoxLayout;
    title->setSpacing(6);
    title->addWidget(label(q(plan.name), 12, QFont::Bold, kInk, this));
    if (plan.badge) {
      auto* badge = label(q(*plan.badge), 8, QFont::Bold, Qt::white, this);
      badge->setStyleSheet(
          QStringLiteral("QLabel { background: %1; border-radius: 8px; padding: 2px 7px; }")
              .arg(accent.name()));
      title->addWidget(badge);
    }
    title->addStretch();
    names->addLayout(title);
    if (!plan.subtitle.empty())
      names->addWidget(label(q(plan.subtitle), 9, QFont::Normal, kMuted, this));
    head->addLayout(names, 1);
    m_mark = new QWidget(this);
    m_mark->setFixedSize(24, 24);
    // The mark is a plain QWidget without a paint method of its own; eventFilter() below draws it
    // from m_selected.
    m_mark->installEventFilter(this);
    head->addWidget(m_mark, 0, Qt::AlignTop);
    column->addLayout(head);

    auto* chips = new QHBoxLayout;
    chips->setSpacing(6);
    const auto chip = [&](const QString& text, bool strong) {
      auto* item =
          label(text, 8.5, strong ? QFont::Bold : QFont::Normal, strong ? kAccentDeep : kInk, this);
      item->setStyleSheet(
          strong ? "QLabel { background: #fde4ec; border-radius: 9px; padding: 3px 8px; }"
                 : "QLabel { background: #f7f0f1; border-radius: 9px; padding: 3px 8px; }");
      chips->addWidget(item);
    };
    for (const auto& tag : plan.tags) chip(q(tag), false);
    chip(QStringLiteral("%1 项功能").arg(plan.featureCount), false);
    chip(QStringLiteral("还原度%1%").arg(plan.fidelity), true);
    chip(QStringLiteral("%1次修改机会").arg(plan.revisions), false);
    chips->addStretch();
    column->addLayout(chips);
    // A plan without listed features gets no box, though the chip with the feature count is still
    // there.
    if (!plan.features.empty()) {
      QStringList features;
      for (const auto& feature : plan.features) features << q(feature);
      auto* box = label(QStringLiteral("包含功能：") + features.join(QStringLiteral(" · ")), 9,
                        QFont::Normal, kMuted, this);
      box->setWordWrap(true);
      box->setStyleSheet("QLabel { background: #fffafb; border-radius: 10px; padding: 8px 10px; }");
      column->addWidget(box);
    }
    // Presses on a label or icon then land on the card itself, which makes its whole area
    // clickable. This must stay at the end, since it reaches only children that already exist.
    for (auto* child : findChildren<QWidget*>())
      child->setAttribute(Qt::WA_TransparentForMouseEvents);
  }
  // The model's way in: m_selected is set first, and signals are blocked so that the toggled
  // handler hears only toggles from elsewhere. The mark is a widget of its own and is asked to
  // repaint separately.
  void setSelectedPlan(bool selected) {
    m_selected = selected;
    const QSignalBlocker quiet(this);
    setChecked(selected);
    update();
    m_mark->update();
  }

 protected:
  // A choice is checked by the model only.
  void nextCheckState() override {}
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // The border is inset by half its width, 1.25 when selected and 0.5 otherwise, so its outer
    // edge stays on the widget's edge and is not clipped.
    const double width = m_selected ? 2.5 : 1;
    const QRectF box = QRectF(rect()).adjusted(width / 2, width / 2, -width / 2, -width / 2);
    QPainterPath path;
    path.addRoundedRect(box, 16, 16);
    p.fillPath(path, underMouse() ? kCardHover : kCard);
    // Selection outranks focus for the border colour, while hovering changes only the fill.
    p.setPen(QPen(m_selected ? kAccentDeep : hasFocus() ? kAccent : kBorder, width));
    p.drawPath(path);
  }
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched == m_mark && event->type() == QEvent::Paint) {
      QPainter p(m_mark);
      p.setRenderHint(QPainter::Antialiasing);
      // Leaves 1 pixel around the circle in the 24-pixel mark, enough for half of the 1.5 pen. The
      // tick gets the inner 16 pixels.
      const QRectF box(1, 1, 22, 22);
      if (m_selected) {
        p.setPen(Qt::NoPen);
        p.setBrush(kAccentDeep);
        p.drawEllipse(box);
        hud_window::drawGlyph(p, Glyph::check, box.adjusted(3, 3, -3, -3), Qt::white);
      } else {
        p.setPen(QPen(kBorder.darker(110), 1.5));
        p.setBrush(Qt::NoBrush);
        p.drawEllipse(box);
      }
      // The paint event is finished here; the mark must not handle it again.
      return true;
    }
    return QAbstractButton::eventFilter(watched, event);
  }
  void keyPressEvent(QKeyEvent* event) override {
    if (!clickOnEnter(*this, event)) QAbstractButton::keyPressEvent(event);
  }

 private:
  QWidget* m_mark;
  bool m_selected = false;
};

PlanPage::PlanPage(services::CustomService& service, domain::CustomRequestInfo request,
                   Launch launch, std::function<void()> onDone, std::function<void()> onBack,
                   QWidget* parent)
    : QWidget(parent), m_model(service, std::move(request)), m_launch(std::move(launch)) {
  setObjectName("custom-plans");
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(20, 16, 20, 16);
  outer->setSpacing(8);
  outer->addWidget(titleBar({}, QStringLiteral("plan-back"), std::move(onBack), this));
  auto* content = new QWidget;
  auto* column = new QVBoxLayout(content);
  column->setContentsMargins(4, 4, 4, 4);
  column->setSpacing(12);
  column->addWidget(label(QStringLiteral("选择宠物版本"), 17, QFont::Bold, kInk, content));
  column->addWidget(
      label(QStringLiteral("选择合适的陪伴方式"), 10, QFont::Normal, kMuted, content));

  // The loading row, the empty state and the cards share one column, and refresh() decides which
  // of them are visible.
  m_loading = new QWidget(content);
  auto* loadingRow = new QHBoxLayout(m_loading);
  auto* spinner =
      new StyledButton(StyledButton::Kind::text, {}, QStringLiteral("plan-loading"), m_loading);
  spinner->setAccessibleName(QStringLiteral("加载中"));
  spinner->setBusy(true);
  // The button serves only for its busy look, so it is disabled and cannot be pressed.
  spinner->setEnabled(false);
  loadingRow->addStretch();
  loadingRow->addWidget(spinner);
  loadingRow->addStretch();
  column->addWidget(m_loading);

  m_empty = new QWidget(content);
  auto* emptyColumn = new QVBoxLayout(m_empty);
  m_emptyText = label({}, 10.5, QFont::Normal, kMuted, m_empty);
  m_emptyText->setObjectName("plan-empty");
  m_emptyText->setAccessibleDescription("plan-empty");
  m_emptyText->setAlignment(Qt::AlignCenter);
  m_emptyText->setWordWrap(true);
  emptyColumn->addWidget(m_emptyText);
  auto* retry = new StyledButton(StyledButton::Kind::soft, QStringLiteral("重试"),
                                 QStringLiteral("plan-retry"), m_empty);
  // load() sets its loading flag and notifies before it waits, so the empty state gives way to the
  // loading row at once.
  QObject::connect(retry, &QAbstractButton::clicked, this, [this] { m_launch(m_model.load()); });
  emptyColumn->addWidget(retry, 0, Qt::AlignHCenter);
  column->addWidget(m_empty);

  m_cardsBox = new QWidget(content);
  auto* cards = new QVBoxLayout(m_cardsBox);
  cards->setContentsMargins(0, 0, 0, 0);
  cards->setSpacing(12);
  column->addWidget(m_cardsBox);
  column->addStretch();
  outer->addWidget(scrollingColumn(content, this), 1);

  m_chosenRow = new QWidget(this);
  auto* chosenRow = new QHBoxLayout(m_chosenRow);
  chosenRow->setContentsMargins(4, 0, 4, 0);
  chosenRow->setSpacing(6);
  chosenRow->addWidget(
      new GlyphView(Glyph::check, kHealth, Qt::transparent, QSize(20, 20), m_chosenRow));
  m_chosen = label({}, 10, QFont::DemiBold, kInk, m_chosenRow);
  m_chosen->setObjectName("plan-selected");
  m_chosen->setAccessibleDescription("plan-selected");
  chosenRow->addWidget(m_chosen, 1);
  outer->addWidget(m_chosenRow);
  m_error = errorLabel(QStringLiteral("plan-error"), this);
  outer->addWidget(m_error);
  m_create = new StyledButton(StyledButton::Kind::primary, QStringLiteral("创建宠物"),
                              QStringLiteral("plan-create"), this);
  m_create->setFixedHeight(52);
  m_create->setRadius(16);
  m_create->setFontPoints(12);
  QObject::connect(m_create, &QAbstractButton::clicked, this, [this, onDone = std::move(onDone)] {
    // Tested at the click, so that a second press while the first is being confirmed launches
    // nothing.
    if (m_model.selected() && !m_model.busy()) m_launch(create(this, m_model, onDone));
  });
  outer->addWidget(m_create);

  m_listener = m_model.listen([this] { refresh(); });
  refresh();
  // Comes last because load() notifies before its first wait, and refresh() needs every widget by
  // then. The refresh() just above finds nothing loading and picks the empty state; this call
  // replaces it with the loading row.
  m_launch(m_model.load());
}

PlanPage::~PlanPage() {
  // Removes the callback that captures this page while the model is still there to take the call.
  m_model.forget(m_listener);
}

void PlanPage::refresh() {
  const auto& plans = m_model.plans();
  // Both states need an empty list, so a reload with plans in hand keeps the cards on screen.
  m_loading->setVisible(m_model.loading() && plans.empty());
  m_empty->setVisible(!m_model.loading() && plans.empty());
  m_emptyText->setText(m_model.error() ? q(*m_model.error()) : QStringLiteral("暂无可选套餐"));
  // Every selection leads here too, so the cards are rebuilt only when the plans differ.
  // Rebuilding each time would take away the keyboard focus and the very card whose click is being
  // handled.
  if (plans != m_shownPlans) {
    for (auto* card : m_cards) {
      card->hide();
      card->deleteLater();
    }
    m_cards.clear();
    for (const auto& plan : plans) {
      auto* card = new PlanCard(plan, m_cardsBox);
      // Copied for the handler, because plan refers into the model's list, which a later load
      // replaces.
      const std::string code = plan.code;
      QObject::connect(card, &QAbstractButton::clicked, this,
                       [this, code] { m_model.select(code); });
      m_cardsBox->layout()->addWidget(card);
      m_cards.push_back(card);
    }
    m_shownPlans = plans;
  }
  // Cards were made in list order and rebuilt above if the list differed, so card i belongs to
  // plan i. With no code selected, no card matches.
  for (size_t i = 0; i < m_cards.size(); ++i)
    m_cards[i]->setSelectedPlan(m_model.selectedCode() == plans[i].code);
  const auto* selected = m_model.selected();
  // selected() is null also for a code that is not on the list; the row is then hidden and the
  // create button disabled.
  m_chosenRow->setVisible(selected != nullptr);
  m_chosen->setText(selected ? QStringLiteral("已选 ") + q(selected->name) : QString());
  // The load's error shows in the empty state when there is nothing else to show.
  showError(m_error, plans.empty() ? std::nullopt : m_model.error());
  m_create->setEnabled(selected != nullptr && !m_model.busy());
  m_create->setBusy(m_model.busy());
}

// ---- Submitted ----

SubmittedPage::SubmittedPage(std::function<void()> onViewMine, QWidget* parent) : QWidget(parent) {
  setObjectName("custom-submitted");
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(40, 40, 40, 40);
  column->setSpacing(14);
  // This stretch and the one at the end split the spare height, which centres the content
  // vertically.
  column->addStretch();
  column->addWidget(new GlyphView(Glyph::check, Qt::white, kHealth, QSize(96, 96), this), 0,
                    Qt::AlignHCenter);
  column->addSpacing(8);
  auto* title = label(QStringLiteral("定制已提交"), 18, QFont::Bold, kInk, this);
  column->addWidget(title, 0, Qt::AlignHCenter);
  auto* line = label(QStringLiteral("预计 1 小时左右完成，完成后可在「我的定制」查看"), 10.5,
                     QFont::Normal, kMuted, this);
  line->setAlignment(Qt::AlignCenter);
  line->setWordWrap(true);
  column->addWidget(line);
  column->addSpacing(12);
  auto* button = new StyledButton(StyledButton::Kind::primary, QStringLiteral("查看我的定制"),
                                  QStringLiteral("custom-view-mine"), this);
  button->setFixedHeight(52);
  button->setRadius(16);
  button->setFontPoints(12);
  // This page has no model and launches nothing: the button hands control straight to the
  // callback, which lives as long as the connection.
  QObject::connect(button, &QAbstractButton::clicked, this,
                   [onViewMine = std::move(onViewMine)] { onViewMine(); });
  column->addWidget(button);
  column->addStretch();
}

}  // namespace moxie::main_window
