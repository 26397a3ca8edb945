/*
 * Builds the library window: a side bar, a top bar, a notice strip and two stacked pages, with
 * sign-in and made-to-order screens pushed over them as routes. Control runs in a loop: a click
 * calls MainWindowModel, directly or as a task given to m_launch, the model notifies its listener,
 * and MainWindowApp::refresh has the parts read their state again. The parts keep almost no state
 * of their own beyond what spares them needless work. Pictures arrive later from the shared
 * ImageLoader, so its answers are matched against a key before use. Routes live in m_routes, and
 * the main screen returns when the last one closes.
 */
#include "main_window/library_screens.h"

#include <QAccessible>
#include <QBoxLayout>
#include <QFontMetricsF>
#include <QKeyEvent>
#include <QLabel>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QRegularExpressionValidator>
#include <QScrollBar>

#include "main_window/custom_screens.h"
#include "services/log.h"
#include "theme/palette.h"

namespace moxie::main_window {

using namespace theme;
using domain::Category;
using domain::Group;

namespace {

QString assetPath(const std::filesystem::path& assets, const char* name) {
  return QString::fromStdString((assets / "ui" / name).string());
}

// A picture loaded off the GUI thread and drawn inside its box (or cut to a circle).
class Picture : public QWidget {
 public:
  // The loader is kept by reference and must outlive the widget. Mouse events pass through to what
  // lies beneath, so that a click on the mascot still presses the InviteCard that holds it.
  Picture(ImageLoader& loader, QSize size, QWidget* parent) : QWidget(parent), m_loader(loader) {
    setFixedSize(size);
    setAttribute(Qt::WA_TransparentForMouseEvents);
  }
  // Safe to call on each refresh in the sense that the same file, shape and width change nothing.
  // The widget's size is read here, so it must be set before the call: 88 wide at a pixel ratio of
  // 1.5 asks for 132 device pixels and gives a key ending in "|o132" for a circle.
  void setFile(const QString& file, bool circle) {
    const double ratio = devicePixelRatioF();
    const QSize box(int(width() * ratio), int(height() * ratio));
    const QString key = file + (circle ? "|o" : "|") + QString::number(box.width());
    if (key == m_key) return;
    // The key is stored before load is called, because a cached picture is answered inside that
    // call and its callback already compares keys.
    m_key = key;
    m_circle = circle;
    // The old picture goes at once, so that the widget is blank, not wrong, while the new one is
    // decoded or when it cannot be read.
    m_image = {};
    update();
    if (file.isEmpty()) return;
    m_loader.load(file, box, circle ? ImageLoader::Fit::fill : ImageLoader::Fit::inside, 0, this,
                  [this, key](const QImage& image) {
                    // An answer for a picture that was replaced meanwhile arrives with an old key
                    // and is dropped; without this test a slow decode could overwrite a newer
                    // picture.
                    if (key != m_key) return;
                    m_image = image;
                    update();
                  });
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    if (m_image.isNull()) return;
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    if (m_circle) {
      // The circle is as wide as the shorter side, centred across and resting on the bottom edge.
      const double side = std::min(width(), height());
      drawCover(p, m_image, QRectF((width() - side) / 2, height() - side, side, side), side / 2);
    } else {
      drawInside(p, m_image, rect());
    }
  }

 private:
  ImageLoader& m_loader;
  QString m_key;
  QImage m_image;
  bool m_circle = false;
};

}  // namespace

// ---- Side bar ----

class InviteCard : public QAbstractButton {
 public:
  // The mascot is a child widget and the card itself is painted, so the two are placed separately:
  // setMascot puts the picture at the top and paintEvent starts the card lower down.
  InviteCard(ImageLoader& loader, QWidget* parent)
      : QAbstractButton(parent), m_mascot(new Picture(loader, QSize(100, 100), this)) {
    nameControl(*this, QStringLiteral("让喜欢的TA住进你的桌面"), QStringLiteral("invite-card"));
    setFocusPolicy(Qt::StrongFocus);
    setCursor(Qt::PointingHandCursor);
    setAttribute(Qt::WA_Hover);
    setFixedSize(200, 196);
  }
  // Shows the given pet above the card; null hides the picture. A person with a card file is shown
  // as a circle of 88, while the others use the cover file whole at 100. The pet is only read
  // during the call and its pointer is not kept.
  void setMascot(const domain::Pet* pet) {
    m_hasMascot = pet != nullptr;
    m_mascot->setVisible(m_hasMascot);
    if (!pet) return;
    const bool person = domain::groupOf(pet->species) == Group::people;
    const auto card = pet->cardFile();
    if (person && card) {
      // The size comes before setFile, which derives the decode size and the key from it.
      m_mascot->setFixedSize(88, 88);
      m_mascot->setFile(q(card->string()), true);
    } else {
      m_mascot->setFixedSize(100, 100);
      m_mascot->setFile(q(pet->coverFile().string()), false);
    }
    // Centred by hand, since no layout manages it: (200 - 88) / 2 = 56 from the left. At y = 0 a
    // picture 88 high reaches 10 pixels over the card, whose top is at 78.
    m_mascot->move((width() - m_mascot->width()) / 2, 0);
    update();
  }

 protected:
  void keyPressEvent(QKeyEvent* event) override {
    // QAbstractButton presses on Space by itself; Enter and Return are added here. animateClick
    // also shows the pressed state, which colours the arrow's disc.
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) return animateClick();
    QAbstractButton::keyPressEvent(event);
  }
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // The mascot peeks over the card's top edge.
    const double top = m_hasMascot ? 78 : 80;
    const QRectF card(1, top, width() - 2, height() - top - 1);
    QLinearGradient fill(card.topLeft(), card.bottomRight());
    // underMouse is read at paint time. WA_Hover, set in the constructor, causes the repaint when
    // the pointer enters or leaves; without it the colour could lag behind.
    fill.setColorAt(0, underMouse() ? QColor(0xff, 0xdc, 0xe6) : QColor(0xff, 0xe5, 0xec));
    fill.setColorAt(1, QColor(0xff, 0xec, 0xdc));
    QPainterPath path;
    path.addRoundedRect(card, 18, 18);
    p.fillPath(path, fill);
    if (hasFocus()) {
      p.setPen(QPen(kAccentDeep, 1.5, Qt::DashLine));
      p.drawPath(path);
    }
    p.setPen(kInk);
    p.setFont(uiFont(11, QFont::DemiBold));
    p.drawText(QRectF(card.left() + 16, card.top() + 30, 130, 24), Qt::AlignLeft | Qt::AlignVCenter,
               QStringLiteral("让喜欢的TA"));
    p.drawText(QRectF(card.left() + 16, card.top() + 54, 130, 24), Qt::AlignLeft | Qt::AlignVCenter,
               QStringLiteral("住进你的桌面"));
    const QRectF arrow(card.right() - 48, card.top() + 40, 32, 32);
    p.setPen(Qt::NoPen);
    p.setBrush(isDown() ? kAccentDeep : kAccent);
    p.drawEllipse(arrow);
    hud_window::drawGlyph(p, Glyph::arrowRight, arrow.adjusted(7, 7, -7, -7), Qt::white);
  }

 private:
  Picture* m_mascot;
  bool m_hasMascot = false;
};

// The navigation column. It keeps no selection of its own: a click only calls setTab, and the
// buttons change when refresh reads the tab back from the model.
class SideBar : public QWidget {
 public:
  SideBar(MainWindowModel& model, ImageLoader& loader, const std::filesystem::path& assets,
          std::function<void()> openCustom, QWidget* parent)
      : QWidget(parent), m_model(model) {
    setFixedWidth(232);
    setAutoFillBackground(true);
    QPalette palette = this->palette();
    palette.setColor(QPalette::Window, kSidebar);
    setPalette(palette);
    auto* column = new QVBoxLayout(this);
    // The 232 of width less 16 on each side leaves 200, which is exactly InviteCard's fixed width;
    // a change to one needs the others changed too.
    column->setContentsMargins(16, 22, 16, 18);
    column->setSpacing(6);

    auto* brand = new QHBoxLayout;
    brand->setSpacing(10);
    auto* logo = new Picture(loader, QSize(48, 48), this);
    logo->setFile(assetPath(assets, "logo-tile.png"), false);
    brand->addWidget(logo);
    auto* words = new QVBoxLayout;
    words->setSpacing(0);
    words->addWidget(label(QStringLiteral("萌栖"), 16, QFont::Bold, kInk, this));
    auto* wordmark = label(QStringLiteral("BURROWLY"), 7.5, QFont::DemiBold, kMuted, this);
    wordmark->setAccessibleName(QStringLiteral("BURROWLY"));
    words->addWidget(wordmark);
    brand->addLayout(words);
    brand->addStretch();
    column->addLayout(brand);
    column->addSpacing(22);

    m_discover = new StyledButton(StyledButton::Kind::nav, QStringLiteral("发现"),
                                  QStringLiteral("nav-discover"), this);
    m_discover->setLeading(Glyph::home);
    m_discover->setRadius(12);
    m_discover->setFontPoints(11);
    m_mine = new StyledButton(StyledButton::Kind::nav, QStringLiteral("我的"),
                              QStringLiteral("nav-mine"), this);
    m_mine->setLeading(Glyph::heart);
    m_mine->setRadius(12);
    m_mine->setFontPoints(11);
    QObject::connect(m_discover, &QAbstractButton::clicked, this, [this] { m_model.setTab(0); });
    QObject::connect(m_mine, &QAbstractButton::clicked, this, [this] { m_model.setTab(1); });
    column->addWidget(m_discover);
    column->addWidget(m_mine);
    column->addStretch();
    m_invite = new InviteCard(loader, this);
    QObject::connect(m_invite, &QAbstractButton::clicked, this, std::move(openCustom));
    column->addWidget(m_invite, 0, Qt::AlignHCenter);
  }

  void refresh() {
    m_discover->setSelected(m_model.tab() == 0);
    m_mine->setSelected(m_model.tab() == 1);
    // The mascot follows the group chosen in the top bar. If petById gives null for the id,
    // setMascot hides the picture and the card stays usable without it.
    const char* mascot = m_model.group() == Group::pets ? "builtin-ragdoll" : "builtin-xiaoya";
    m_invite->setMascot(m_model.petById(mascot));
  }

 private:
  MainWindowModel& m_model;
  StyledButton* m_discover;
  StyledButton* m_mine;
  InviteCard* m_invite;
};

// ---- Top bar ----

class TopBar : public QWidget {
 public:
  // Builds the controls of both tabs once; refresh then shows either the title or the two group
  // buttons.
  TopBar(MainWindowModel& model, std::function<void()> openLogin, QWidget* parent)
      : QWidget(parent), m_model(model), m_openLogin(std::move(openLogin)) {
    setFixedHeight(56);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(28, 10, 28, 6);
    row->setSpacing(8);
    m_title = label(QStringLiteral("我的"), 15, QFont::Bold, kInk, this);
    row->addWidget(m_title);
    m_pets = new StyledButton(StyledButton::Kind::pill, QStringLiteral("宠物"),
                              QStringLiteral("group-pets"), this);
    m_pets->setLeading(Glyph::paw);
    m_people = new StyledButton(StyledButton::Kind::pill, QStringLiteral("人物"),
                                QStringLiteral("group-people"), this);
    m_people->setLeading(Glyph::person);
    for (auto* segment : {m_pets, m_people}) {
      segment->setMinimumWidth(92);
      row->addWidget(segment);
    }
    QObject::connect(m_pets, &QAbstractButton::clicked, this,
                     [this] { m_model.setGroup(Group::pets); });
    QObject::connect(m_people, &QAbstractButton::clicked, this,
                     [this] { m_model.setGroup(Group::people); });
    row->addStretch();
    m_chip = new StyledButton(StyledButton::Kind::chip, QStringLiteral("登录"),
                              QStringLiteral("account-chip"), this);
    m_chip->setLeading(Glyph::person);
    m_chip->setTrailing(Glyph::chevronDown);
    QObject::connect(m_chip, &QAbstractButton::clicked, this, [this] {
      // The account is looked at when the chip is clicked, not when it was labelled: signed in it
      // leads to tab 1, signed out to the sign-in screen.
      if (m_model.account().signedIn())
        m_model.setTab(1);
      else
        m_openLogin();
    });
    row->addWidget(m_chip);
  }

  void refresh() {
    const bool discover = m_model.tab() == 0;
    m_title->setVisible(!discover);
    m_pets->setVisible(discover);
    m_people->setVisible(discover);
    m_pets->setSelected(m_model.group() == Group::pets);
    m_people->setSelected(m_model.group() == Group::people);
    const auto& account = m_model.account();
    // The dereference relies on phoneMasked being set whenever signedIn() is true. AccountCard
    // relies on the same rule.
    m_chip->setLabel(account.signedIn() ? q(*account.phoneMasked) : QStringLiteral("登录"));
  }

 private:
  MainWindowModel& m_model;
  std::function<void()> m_openLogin;
  QLabel* m_title;
  StyledButton* m_pets;
  StyledButton* m_people;
  StyledButton* m_chip;
};

// ---- Discover page ----

class Banner : public QWidget {
 public:
  // The paths are taken by value because load needs them again whenever the group or the width
  // changes.
  Banner(ImageLoader& loader, std::filesystem::path assets, std::function<void()> openCustom,
         QWidget* parent)
      : QWidget(parent), m_loader(loader), m_assets(std::move(assets)) {
    setFixedHeight(kTallest);
    setAccessibleName(QStringLiteral("定制专属宠物"));
    m_lead = new StyledButton(StyledButton::Kind::primary, QStringLiteral("立即定制"),
                              QStringLiteral("banner-custom"), this);
    m_lead->setTrailing(Glyph::arrowRight);
    m_lead->setFontPoints(11);
    QObject::connect(m_lead, &QAbstractButton::clicked, this, std::move(openCustom));
  }
  // 268 high where there is room; on a short window it gives up to 48 pixels, so that the first
  // row of cards, buttons included, shows without scrolling (a 1366 × 768 screen).
  static constexpr int kTallest = 268;
  static constexpr int kShortest = 220;

  void setGroup(Group group) {
    // An empty m_key means that no picture was asked for yet. Then even the default group, pets,
    // goes through, so the first call is not lost.
    if (m_group == group && !m_key.isEmpty()) return;
    m_group = group;
    setAccessibleName(group == Group::pets ? QStringLiteral("定制专属宠物")
                                           : QStringLiteral("定制专属人物"));
    load();
    update();
  }

 protected:
  void resizeEvent(QResizeEvent*) override {
    // The button has no layout and is placed from the bottom edge: at 268 high its top is 268 - 36
    // - 44 = 188, at 220 it is 220 - 28 - 44 = 148.
    m_lead->setGeometry(36, height() - int(std::lround(bottomPad())) - 44,
                        m_lead->sizeHint().width() + 12, 44);
    // A new width may need a new decode; load itself returns early when its key is unchanged.
    load();
  }
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF box = QRectF(rect());
    QPainterPath clip;
    clip.addRoundedRect(box, 22, 22);
    // This colour is the ground the picture is drawn on, and what shows while there is none.
    p.fillPath(clip, QColor(0xff, 0xee, 0xe3));
    if (!m_image.isNull()) drawCover(p, m_image, box, 22);
    // Fade towards the left, where the words stand.
    QLinearGradient fade(box.topLeft(), box.topRight());
    // The last number is the opacity: nearly opaque at the left edge, lighter at 38% of the width
    // and gone from 62% on, so the right part of the picture keeps its own colours.
    fade.setColorAt(0, QColor(0xff, 0xf6, 0xf0, 245));
    fade.setColorAt(0.38, QColor(0xff, 0xf6, 0xf0, 200));
    fade.setColorAt(0.62, QColor(0xff, 0xf6, 0xf0, 0));
    p.fillPath(clip, fade);

    const bool pets = m_group == Group::pets;
    // A shorter banner draws its words higher up.
    const double top = 34 - 14 * squeeze();
    // The tag.
    p.setFont(uiFont(9, QFont::DemiBold));
    const QString tag = QStringLiteral("AI 定制桌面伙伴");
    // The 40 added to the text is 30 on the left, where the glyph stands (the text starts at 66,
    // the tag at 36), and 10 on the right. That is why the text box below is tagWidth - 30 wide.
    const double tagWidth = QFontMetricsF(p.font()).horizontalAdvance(tag) + 40;
    QPainterPath chip;
    chip.addRoundedRect(QRectF(36, top, tagWidth, 28), 14, 14);
    p.fillPath(chip, QColor(255, 255, 255, 220));
    hud_window::drawGlyph(p, pets ? Glyph::paw : Glyph::person, QRectF(46, top + 6, 16, 16),
                          kAccent);
    p.setPen(kAccentDeep);
    p.drawText(QRectF(66, top, tagWidth - 30, 28), Qt::AlignVCenter | Qt::AlignLeft, tag);
    // Headline and line.
    p.setPen(kInk);
    p.setFont(uiFont(22, QFont::Bold));
    p.drawText(QRectF(36, top + 40, 460, 44), Qt::AlignVCenter | Qt::AlignLeft,
               pets ? QStringLiteral("定制专属宠物") : QStringLiteral("定制专属人物"));
    p.setPen(kMuted);
    p.setFont(uiFont(10.5));
    p.drawText(QRectF(36, top + 86, 520, 26), Qt::AlignVCenter | Qt::AlignLeft,
               pets ? QStringLiteral("上传你的爱宠照片，生成会陪伴你的桌面伙伴")
                    : QStringLiteral("上传你的照片，生成会陪伴你的桌面伙伴"));
    // The slanted slogan.
    p.save();
    // Moving the origin first makes the slogan turn about its own starting point, 56% across. Its
    // baseline starts at 54 in the tallest banner and at 40 in the shortest. restore later undoes
    // the move and the turn together.
    p.translate(box.width() * 0.56, 54 - 14 * squeeze());
    p.rotate(-7);
    p.setFont(uiFont(13, QFont::Bold));
    const QString slogan =
        pets ? QStringLiteral("把爱宠带进你的桌面~") : QStringLiteral("把喜欢的TA带进你的桌面~");
    // A pale copy, 1.5 pixels down and right, is drawn before the coloured one so that the words
    // stand out from the picture behind them.
    p.setPen(QColor(255, 255, 255, 230));
    p.drawText(QPointF(1.5, 1.5), slogan);
    p.setPen(kAccentDeep);
    p.drawText(QPointF(0, 0), slogan);
    p.restore();
  }

 private:
  // 0 at the tallest, 1 at the shortest.
  double squeeze() const {
    // At 244 high this is (268 - 244) / 48 = 0.5, so the words move up by 7 pixels and the bottom
    // margin shrinks from 36 to 32. The clamp holds the result in range for heights outside the
    // two limits.
    return std::clamp(double(kTallest - height()) / (kTallest - kShortest), 0.0, 1.0);
  }
  double bottomPad() const { return 36 - 8 * squeeze(); }

  void load() {
    const double ratio = devicePixelRatioF();
    const QSize box(int(width() * ratio), int(height() * ratio));
    // Before the first layout there may be no area to fill. Leaving m_key untouched lets the later
    // resizeEvent ask again.
    if (box.isEmpty()) return;
    const QString file =
        assetPath(m_assets, m_group == Group::pets ? "banner-pets.jpg" : "banner-people.jpg");
    // Only the width is in the key, so fitBanner can change the height without causing another
    // decode; paintEvent draws the same image into the new box.
    const QString key = file + QString::number(box.width());
    if (key == m_key) return;
    m_key = key;
    // Unlike Picture, the banner keeps its old image until the answer comes, so switching groups
    // does not flash the bare ground. A failed load answers with a null image, which does bring
    // the ground back.
    m_loader.load(file, box, ImageLoader::Fit::fill, 0, this, [this, key](const QImage& image) {
      if (key != m_key) return;
      m_image = image;
      update();
    });
  }

  ImageLoader& m_loader;
  std::filesystem::path m_assets;
  StyledButton* m_lead;
  Group m_group = Group::pets;
  QString m_key;
  QImage m_image;
};

// The Discover page: banner, category pills and the grid of pets, in one scrolling column. refresh
// feeds all three from the model, and the banner's height is fitted to the page so that the grid's
// first row can be seen.
class PlazaPage : public QWidget {
 public:
  bool picturesSettled() const { return m_grid->picturesSettled(); }

  PlazaPage(MainWindowModel& model, ImageLoader& loader, const std::filesystem::path& assets,
            CardActions actions, std::function<void()> openCustom, QWidget* parent)
      : QWidget(parent), m_model(model) {
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* content = new QWidget;
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(kSide, kTop, kSide, 28);
    column->setSpacing(kGap);
    m_banner = new Banner(loader, assets, std::move(openCustom), content);
    column->addWidget(m_banner);
    auto* pills = new QHBoxLayout;
    pills->setSpacing(10);
    // The pills of both groups are made once and refresh hides those of the other group. At least
    // one must exist, since refresh takes m_pills.back() and fitBanner takes m_pills.front()
    // without a test.
    for (const auto group : {Group::pets, Group::people}) {
      for (const auto category : domain::categoriesOf(group)) {
        const QString id = QStringLiteral("category-") + categoryName(category);
        auto* pill =
            new StyledButton(StyledButton::Kind::pill, q(domain::labelOf(category)), id, content);
        pill->setMinimumWidth(72);
        QObject::connect(pill, &QAbstractButton::clicked, this,
                         [this, category] { m_model.setCategory(category); });
        pills->addWidget(pill);
        m_pills.push_back({category, pill});
      }
    }
    pills->addStretch();
    column->addLayout(pills);
    m_grid = new PetGrid(loader, std::move(actions), QStringLiteral("plaza-grid"), content);
    column->addWidget(m_grid);
    m_empty = label(QStringLiteral("这里还没有小伙伴"), 11, QFont::Normal, kMuted, content);
    m_empty->setAlignment(Qt::AlignCenter);
    m_empty->setMinimumHeight(160);
    column->addWidget(m_empty);
    column->addStretch();
    m_scroll = scrollingColumn(content, this);
    outer->addWidget(m_scroll);
  }

  void refresh() {
    m_banner->setGroup(m_model.group());
    for (auto& [category, pill] : m_pills) {
      pill->setVisible(domain::groupOf(category) == m_model.group());
      pill->setSelected(category == m_model.category());
    }
    std::vector<CardInputs> cards;
    for (const auto& entry : m_model.plazaPets()) cards.push_back(m_model.cardFor(entry));
    // Both tests come before setCards, because the vector is moved away there and its content can
    // no longer be relied on.
    m_empty->setVisible(cards.empty());
    m_grid->setVisible(!cards.empty());
    m_grid->setCards(std::move(cards), m_pills.back().second);
    // Fitted last, as the sum uses the grid's rowHeight and the grid has just been given new
    // cards.
    fitBanner();
  }

 protected:
  void resizeEvent(QResizeEvent*) override { fitBanner(); }

 private:
  static constexpr int kSide = 28;
  static constexpr int kTop = 8;
  static constexpr int kGap = 18;
  // Between the first row's buttons and the bottom of the page.
  static constexpr int kBelowFirstRow = 12;

  // The banner gives up height so that the first row of cards ends inside the page. It depends
  // on the page's size alone (the grid's width is taken as with the scroll bar shown), so the
  // scroll bar coming or going cannot make it change again.
  void fitBanner() {
    const int page = m_scroll->height();
    const int gridWidth =
        m_scroll->width() - m_scroll->verticalScrollBar()->sizeHint().width() - 2 * kSide;
    // Until the page has been laid out there is nothing to fit; resizeEvent calls again once it
    // has a size.
    if (page <= 0 || gridWidth <= 0) return;
    // The size hint is used instead of the actual height because the first pill belongs to pets
    // and is hidden while people are shown.
    const int pills = m_pills.front().second->sizeHint().height();
    const double firstRow = kTop + kGap + pills + kGap + m_grid->rowHeight(gridWidth);
    // With pills 36 high and a row of 400, firstRow is 8 + 18 + 36 + 18 + 400 = 480. A page of 740
    // leaves 740 - 480 - 12 = 248 for the banner; a page of 700 leaves 208, which the clamp raises
    // to 220, and one of 800 leaves 308, lowered to 268.
    const int wanted = int(std::floor(page - firstRow - kBelowFirstRow));
    const int height = std::clamp(wanted, Banner::kShortest, Banner::kTallest);
    // Setting the height only when it differs avoids starting another layout pass for nothing.
    if (height != m_banner->height()) m_banner->setFixedHeight(height);
  }

  MainWindowModel& m_model;
  QScrollArea* m_scroll;
  Banner* m_banner;
  std::vector<std::pair<Category, StyledButton*>> m_pills;
  PetGrid* m_grid;
  QLabel* m_empty;
};

// ---- Mine page ----

class AccountCard : public Surface {
 public:
  // Builds the widgets for both states, signed in and signed out; refresh decides which of them
  // are visible.
  AccountCard(MainWindowModel& model, Launch launch, std::function<void()> openLogin,
              QWidget* parent)
      : Surface(kCard, kBorder, 18, parent), m_model(model), m_launch(std::move(launch)) {
    setMaximumWidth(560);
    setMinimumHeight(104);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(20, 16, 20, 16);
    row->setSpacing(14);
    row->addWidget(new GlyphView(Glyph::person, kAccent, kAccentSoft, QSize(52, 52), this));
    auto* words = new QVBoxLayout;
    words->setSpacing(2);
    m_title = label({}, 12.5, QFont::DemiBold, kInk, this);
    m_line = label({}, 9.5, QFont::Normal, kMuted, this);
    m_error = label({}, 9.5, QFont::Normal, kError, this);
    words->addWidget(m_title);
    words->addWidget(m_line);
    words->addWidget(m_error);
    row->addLayout(words, 1);
    m_signIn = new StyledButton(StyledButton::Kind::primary, QStringLiteral("去登录"),
                                QStringLiteral("account-sign-in"), this);
    QObject::connect(m_signIn, &QAbstractButton::clicked, this, openLogin);
    m_sync = new StyledButton(StyledButton::Kind::outline, QStringLiteral("立即同步"),
                              QStringLiteral("account-sync"), this);
    // syncNow and logout return tasks, and m_launch is what runs them. Their outcome is not
    // awaited here but read back from the model in refresh.
    QObject::connect(m_sync, &QAbstractButton::clicked, this,
                     [this] { m_launch(m_model.syncNow()); });
    m_logout = new StyledButton(StyledButton::Kind::text, QStringLiteral("退出登录"),
                                QStringLiteral("account-logout"), this);
    QObject::connect(m_logout, &QAbstractButton::clicked, this,
                     [this] { m_launch(m_model.logout()); });
    row->addWidget(m_signIn);
    row->addWidget(m_sync);
    row->addWidget(m_logout);
    // Moved only now: the connection to the sign-in button above needed its own copy, and moving
    // earlier would have handed it an empty function.
    m_openLogin = std::move(openLogin);
  }

  QWidget* lastControl() const { return m_logout; }

  void refresh() {
    const auto& account = m_model.account();
    const bool in = account.signedIn();
    m_title->setText(in ? q(*account.phoneMasked) : QStringLiteral("登录 / 注册"));
    m_line->setText(in ? q(domain::syncLine(account))
                       : QStringLiteral("同步宠物和养成数据，定制专属宠物"));
    m_signIn->setVisible(!in);
    m_sync->setVisible(in);
    m_logout->setVisible(in);
    // A sync can be running without the account being busy, so this button tests both. Signing out
    // stays possible during a sync and is blocked only while the account is busy.
    m_sync->setEnabled(!m_model.accountBusy() && !account.syncing);
    m_logout->setEnabled(!m_model.accountBusy());
    const auto& error = m_model.accountError();
    // The error is shown here only when signed in; signed out, LoginPage shows the same
    // accountError in its own label.
    m_error->setVisible(in && error && !error->empty());
    m_error->setText(error ? q(*error) : QString());
  }

 protected:
  void mouseReleaseEvent(QMouseEvent*) override {
    // Signed out, the whole card leads to sign-in.
    if (!m_model.account().signedIn() && m_openLogin) m_openLogin();
  }

 private:
  MainWindowModel& m_model;
  Launch m_launch;
  std::function<void()> m_openLogin;
  QLabel* m_title;
  QLabel* m_line;
  QLabel* m_error;
  StyledButton* m_signIn;
  StyledButton* m_sync;
  StyledButton* m_logout;
};

// One made-to-order request, as a picture, name, species with plan, and status. The row copies
// what it needs into labels and has no refresh: MinePage replaces the rows when something changed.
class CustomRow : public Surface {
 public:
  // `fetching`: the delivered pet is being fetched to this computer, this far.
  CustomRow(const domain::CustomRequestInfo& request, std::optional<double> fetching,
            QWidget* parent)
      : Surface(kCard, kBorder, 14, parent) {
    setFixedHeight(68);
    setMaximumWidth(560);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(12, 10, 16, 10);
    row->setSpacing(12);
    row->addWidget(
        new GlyphView(Glyph::paw, QColor(0xf0, 0xc4, 0xd2), kPictureBack, QSize(48, 48), this));
    auto* words = new QVBoxLayout;
    words->setSpacing(0);
    words->addWidget(label(q(request.name), 11, QFont::DemiBold, kInk, this));
    QString subtitle = q(domain::speciesLabel(request.species));
    if (request.planName) subtitle += QStringLiteral(" · ") + q(*request.planName);
    words->addWidget(label(subtitle, 9.5, QFont::Normal, kMuted, this));
    row->addLayout(words, 1);
    // Worked out once for both the visible label and the accessible name, so the two cannot
    // differ.
    const QString status = q(domain::statusText(request, fetching));
    row->addWidget(label(status, 10, QFont::Bold,
                         request.status == domain::CustomStatus::failed ? kError : kAccentDeep,
                         this));
    setAccessibleName(q(request.name) + " " + subtitle + " " + status);
    const QString id = QStringLiteral("custom-request-%1").arg(request.id);
    // The request's id makes the name unique, so that one row can be told from another with the
    // same pet name.
    setObjectName(id);
    setAccessibleDescription(id);
  }
};

// The Mine page: the account card, the requests made to order and the adopted pets. The requests
// are rebuilt only on change, while the cards are handed to the grid on each refresh.
class MinePage : public QWidget {
 public:
  MinePage(MainWindowModel& model, ImageLoader& loader, CardActions actions, Launch launch,
           std::function<void()> openLogin, QWidget* parent)
      : QWidget(parent), m_model(model) {
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* content = new QWidget;
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(28, 8, 28, 20);
    column->setSpacing(14);
    m_account = new AccountCard(model, launch, std::move(openLogin), content);
    column->addWidget(m_account);
    m_customHeading = label(QStringLiteral("我的定制"), 13, QFont::Bold, kInk, content);
    column->addWidget(m_customHeading);
    m_customs = new QVBoxLayout;
    m_customs->setSpacing(8);
    column->addLayout(m_customs);
    column->addWidget(label(QStringLiteral("我领养的"), 13, QFont::Bold, kInk, content));
    m_grid = new PetGrid(loader, std::move(actions), QStringLiteral("mine-grid"), content);
    column->addWidget(m_grid);
    m_empty =
        label(QStringLiteral("还没有领养小伙伴，去广场看看吧"), 11, QFont::Normal, kMuted, content);
    m_empty->setAlignment(Qt::AlignCenter);
    m_empty->setMinimumHeight(160);
    column->addWidget(m_empty);
    column->addStretch();
    outer->addWidget(scrollingColumn(content, this), 1);
    // The quit row is added to the outer layout, not to the scrolled content, so it stays in view
    // however long the list grows.
    auto* bottom = new QHBoxLayout;
    bottom->setContentsMargins(28, 6, 28, 18);
    bottom->addStretch();
    m_quit = new StyledButton(StyledButton::Kind::outline, QStringLiteral("退出程序"),
                              QStringLiteral("quit-app"), this);
    m_quit->setLeading(Glyph::power);
    QObject::connect(m_quit, &QAbstractButton::clicked, this, [this] { m_model.quit(); });
    bottom->addWidget(m_quit);
    outer->addLayout(bottom);
  }

  void refresh() {
    m_account->refresh();
    // Requests are hidden when signed out even if the model still holds some.
    const bool showCustoms = m_model.account().signedIn() && !m_model.customRequests().empty();
    m_customHeading->setVisible(showCustoms);
    // refresh runs on each notification of the model, whatever it was about. Comparing with the
    // three values shown last keeps the rows from being torn down and built again when none of
    // them changed.
    if (showCustoms != m_shownCustoms || m_model.customRequests() != m_customsShown ||
        m_model.deliveryProgress() != m_deliveriesShown) {
      // takeAt passes ownership of the layout item, which is deleted here, but not of the widget
      // in it. The widget is hidden at once, so that it does not linger beside its replacement,
      // and deleted when control is back in the event loop.
      while (auto* item = m_customs->takeAt(0)) {
        if (auto* widget = item->widget()) {
          widget->hide();
          widget->deleteLater();
        }
        delete item;
      }
      const auto& fetching = m_model.deliveryProgress();
      if (showCustoms)
        for (const auto& request : m_model.customRequests()) {
          std::optional<double> progress;
          // A request without a petId has no delivery to look up, and one whose pet is not being
          // fetched is not in the map. Both end at end() and leave progress empty, which is how
          // CustomRow learns that nothing is being fetched.
          if (const auto it = request.petId ? fetching.find(*request.petId) : fetching.end();
              it != fetching.end())
            progress = it->second;
          // The heading's parent is the scrolled content widget, which is not kept in a member;
          // the rows must be children of it too.
          m_customs->addWidget(new CustomRow(request, progress, m_customHeading->parentWidget()));
        }
      // Remembered only after the rows are built, so that these values describe what is on the
      // screen. They start out empty, and a first refresh with nothing to show skips the block.
      m_shownCustoms = showCustoms;
      m_customsShown = m_model.customRequests();
      m_deliveriesShown = fetching;
    }
    std::vector<CardInputs> cards;
    for (const auto& pet : m_model.minePets())
      cards.push_back(m_model.cardFor({pet, std::nullopt}));
    // As in PlazaPage, the vector must be tested before it is moved into the grid.
    m_empty->setVisible(cards.empty());
    m_grid->setVisible(!cards.empty());
    m_grid->setCards(std::move(cards), m_account->lastControl(), m_quit);
  }

 private:
  MainWindowModel& m_model;
  AccountCard* m_account;
  StyledButton* m_quit = nullptr;
  QLabel* m_customHeading;
  QVBoxLayout* m_customs;
  bool m_shownCustoms = false;
  std::vector<domain::CustomRequestInfo> m_customsShown;
  std::map<std::string, double> m_deliveriesShown;
  PetGrid* m_grid;
  QLabel* m_empty;
};

// ---- Ready banner ----

class ReadyBanner : public Surface {
 public:
  // The strip that tells of a finished pet. It is built hidden or shown by refresh alone, and its
  // buttons only call the model: the strip goes when readyNotice is empty at the next refresh.
  ReadyBanner(MainWindowModel& model, Launch launch, QWidget* parent)
      : Surface(QColor(0xff, 0xee, 0xf2), kBorder, 16, parent), m_model(model) {
    setFixedHeight(60);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(16, 8, 10, 8);
    row->setSpacing(12);
    row->addWidget(new GlyphView(Glyph::party, kAccentDeep, Qt::white, QSize(36, 36), this));
    m_text = label({}, 11, QFont::DemiBold, kInk, this);
    row->addWidget(m_text, 1);
    auto* adopt = new StyledButton(StyledButton::Kind::primary, QStringLiteral("换它陪我"),
                                   QStringLiteral("ready-adopt"), this);
    QObject::connect(adopt, &QAbstractButton::clicked, this,
                     [this, launch] { launch(m_model.adoptReady()); });
    row->addWidget(adopt);
    auto* close =
        new StyledButton(StyledButton::Kind::icon, {}, QStringLiteral("ready-dismiss"), this);
    close->setLeading(Glyph::close);
    close->setToolTip(QStringLiteral("知道了"));
    close->setAccessibleName(QStringLiteral("知道了"));
    QObject::connect(close, &QAbstractButton::clicked, this, [this] { m_model.dismissReady(); });
    row->addWidget(close);
  }
  void refresh() {
    const auto& notice = m_model.readyNotice();
    setVisible(notice.has_value());
    // Without a notice the old text is left in place, since the strip is hidden anyway.
    if (notice)
      m_text->setText(QStringLiteral("你的「") + q(notice->name) + QStringLiteral("」做好了"));
  }

 private:
  MainWindowModel& m_model;
  QLabel* m_text;
};

// ---- Sign-in ----

class LoginPage : public QWidget {
 public:
  // Builds the form, then listens to the model on its own, apart from MainWindowApp, and stops in
  // leave or in the destructor. `leave` is called when the user goes back and when signing in
  // succeeded; the callee tells the two apart by the account. `reason`, if given, replaces the
  // subtitle.
  LoginPage(MainWindowModel& model, Launch launch, const std::filesystem::path& assets,
            ImageLoader& loader, std::optional<QString> reason, std::function<void()> leave,
            QWidget* parent)
      : QWidget(parent), m_model(model), m_launch(std::move(launch)), m_leave(std::move(leave)) {
    setObjectName("login-page");
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(40, 24, 40, 24);
    column->setSpacing(12);
    auto* back = new StyledButton(StyledButton::Kind::icon, {}, QStringLiteral("login-back"), this);
    back->setLeading(Glyph::back);
    back->setToolTip(QStringLiteral("返回"));
    back->setAccessibleName(QStringLiteral("返回"));
    // In the constructor the plain name means the parameter, which has already been moved into
    // m_leave; `this->` picks the method.
    QObject::connect(back, &QAbstractButton::clicked, this, [this] { this->leave(); });
    column->addWidget(back, 0, Qt::AlignLeft);
    auto* logo = new Picture(loader, QSize(76, 76), this);
    logo->setFile(assetPath(assets, "logo-tile.png"), false);
    column->addWidget(logo, 0, Qt::AlignHCenter);
    auto* title = label(QStringLiteral("萌栖"), 20, QFont::Bold, kInk, this);
    column->addWidget(title, 0, Qt::AlignHCenter);
    auto* subtitle =
        label(reason.value_or(QStringLiteral("手机号验证码登录，未注册将自动创建账号")), 10,
              QFont::Normal, kMuted, this);
    column->addWidget(subtitle, 0, Qt::AlignHCenter);
    column->addSpacing(10);

    const QString field =
        "QLineEdit { background: white; border: 1px solid #f3d9df; border-radius: 12px; "
        "padding: 10px 12px; font-size: 11pt; color: #3d2f38; } "
        "QLineEdit:focus { border: 1px solid #e0709a; }";
    m_phone = new QLineEdit(this);
    m_phone->setPlaceholderText(QStringLiteral("手机号"));
    m_phone->setMaxLength(11);
    m_phone->setInputMethodHints(Qt::ImhDialableCharactersOnly);
    m_phone->setStyleSheet(field);
    m_phone->addAction(phoneIcon(Glyph::phone), QLineEdit::LeadingPosition);
    nameControl(*m_phone, QStringLiteral("手机号"), QStringLiteral("account-phone"));
    column->addWidget(m_phone);

    auto* codeRow = new QHBoxLayout;
    m_code = new QLineEdit(this);
    m_code->setPlaceholderText(QStringLiteral("验证码"));
    m_code->setMaxLength(6);
    m_code->setInputMethodHints(Qt::ImhDigitsOnly);
    m_code->setStyleSheet(field);
    m_code->addAction(phoneIcon(Glyph::lock), QLineEdit::LeadingPosition);
    nameControl(*m_code, QStringLiteral("验证码"), QStringLiteral("account-code"));
    // Enter in the code field takes the same path as the button.
    QObject::connect(m_code, &QLineEdit::returnPressed, this, [this] { signIn(); });
    codeRow->addWidget(m_code, 1);
    m_send = new StyledButton(StyledButton::Kind::soft, QStringLiteral("获取验证码"),
                              QStringLiteral("account-send-code"), this);
    m_send->setRadius(12);
    m_send->setMinimumWidth(120);
    m_send->setMinimumHeight(44);
    QObject::connect(m_send, &QAbstractButton::clicked, this, [this] {
      // The code comes next: the button itself is disabled while the code is sent.
      m_code->setFocus(Qt::OtherFocusReason);
      m_launch(m_model.sendCode(m_phone->text().toStdString()));
    });
    codeRow->addWidget(m_send);
    column->addLayout(codeRow);

    m_error = label({}, 9.5, QFont::Normal, kError, this);
    // A fixed height keeps the button below from jumping when a message appears or goes.
    m_error->setFixedHeight(36);
    m_error->setObjectName("account-error");
    m_error->setAccessibleDescription("account-error");
    column->addWidget(m_error);
    m_login = new StyledButton(StyledButton::Kind::primary, QStringLiteral("登录"),
                               QStringLiteral("account-login"), this);
    m_login->setMinimumHeight(46);
    m_login->setRadius(14);
    m_login->setFontPoints(11.5);
    QObject::connect(m_login, &QAbstractButton::clicked, this, [this] { signIn(); });
    column->addWidget(m_login);
    auto* foot = label(QStringLiteral("登录后，宠物和养成数据可在多台电脑间同步，还能定制专属宠物"),
                       9, QFont::Normal, kMuted, this);
    foot->setWordWrap(true);
    foot->setAlignment(Qt::AlignCenter);
    column->addWidget(foot);
    column->addStretch();

    // Clears what an earlier attempt left behind before the first refresh, which would otherwise
    // show it on a fresh form.
    m_model.clearAccountError();
    m_listener = m_model.listen([this] { refresh(); });
    refresh();
  }
  // Needed for a page that is destroyed without leave, for instance when closeRoutes drops it: the
  // listener's lambda holds `this`.
  ~LoginPage() override { m_model.forget(m_listener); }

 private:
  // Leaves once: the page stops listening at once, though it is deleted only after the event.
  void leave() {
    if (m_closing) return;
    // Set before m_leave runs, because that callback closes the route and may start further work
    // that notifies the model; a second call then ends at the test above.
    m_closing = true;
    m_model.forget(m_listener);
    m_leave();
  }
  QIcon phoneIcon(Glyph glyph) {
    // 40 real pixels at a ratio of 2 give an icon of 20 × 20 logical units, which is the box drawn
    // into below and stays sharp on dense screens.
    QPixmap pixmap(QSize(40, 40));
    pixmap.setDevicePixelRatio(2);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    hud_window::drawGlyph(p, glyph, QRectF(0, 0, 20, 20), kMuted);
    return QIcon(pixmap);
  }
  void signIn() {
    // The disabled button does not stop Enter in the code field, so the test for a running request
    // is repeated here.
    if (m_model.accountBusy()) return;
    m_launch(m_model.login(m_phone->text().toStdString(), m_code->text().toStdString()));
  }
  void refresh() {
    // Success is noticed here and not where login was launched: once the account counts as signed
    // in, the page leaves and the rest of the form is no longer updated.
    if (m_model.account().signedIn()) {
      if (!m_closing) leave();
      return;
    }
    // The seconds until a new code may be asked for. At 42 the button reads "42秒后重发" and is
    // disabled; at 0 it has its usual label and is enabled unless the account is busy.
    const int wait = m_model.resendIn();
    m_send->setLabel(wait > 0 ? QString::number(wait) + QStringLiteral("秒后重发")
                              : QStringLiteral("获取验证码"));
    m_send->setEnabled(!m_model.accountBusy() && wait == 0);
    m_login->setBusy(m_model.accountBusy());
    m_login->setEnabled(!m_model.accountBusy());
    const auto& error = m_model.accountError();
    const auto& notice = m_model.accountNotice();
    // An error takes precedence over a notice, and the colour set below follows the same choice.
    // With neither, the label is emptied but keeps its space.
    m_error->setText(error ? q(*error) : notice ? q(*notice) : QString());
    QPalette palette = m_error->palette();
    palette.setColor(QPalette::WindowText, error ? kError : kMuted);
    m_error->setPalette(palette);
  }

  MainWindowModel& m_model;
  Launch m_launch;
  std::function<void()> m_leave;
  uint64_t m_listener = 0;
  bool m_closing = false;
  QLineEdit* m_phone;
  QLineEdit* m_code;
  StyledButton* m_send;
  QLabel* m_error;
  StyledButton* m_login;
};

// The frame of a screen pushed over the main screen: the warm background, softly lit diagonally.
class RouteFrame : public QWidget {
 public:
  explicit RouteFrame(QWidget* parent) : QWidget(parent) { setObjectName("narrow-route"); }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    QLinearGradient light(rect().topLeft(), rect().bottomRight());
    light.setColorAt(0, QColor(0xff, 0xf0, 0xf4));
    light.setColorAt(0.5, kBackground);
    light.setColorAt(1, QColor(0xff, 0xf1, 0xe2));
    p.fillRect(rect(), light);
  }
};

// ---- The main screen ----

MainWindowApp::MainWindowApp(MainWindowModel& model, ImageLoader& loader,
                             std::filesystem::path assets, Launch launch, QWidget* parent,
                             std::optional<CustomDeps> customs)
    : QWidget(parent),
      m_model(model),
      m_loader(loader),
      m_launch(std::move(launch)),
      m_customs(std::move(customs)),
      m_assets(std::move(assets)) {
  setObjectName("library");
  setAccessibleName(QStringLiteral("萌栖"));
  setAutoFillBackground(true);
  QPalette palette = this->palette();
  palette.setColor(QPalette::Window, kBackground);
  setPalette(palette);

  // Given to both pages, so cards behave alike in either grid. The lambdas hold `this`, which
  // outlives the pages because they are its children.
  CardActions actions{
      .adopt = [this](const std::string& id) { m_launch(m_model.adopt(id)); },
      .download = [this](const std::string& code) { m_launch(m_model.download(code)); },
      .chooseVoice =
          [this](const std::string& id, std::optional<std::string> voice) {
            m_launch(m_model.chooseVoice(id, std::move(voice)));
          },
      .pictureSettled = [this] { reportDrawn(); },
  };

  // Two stacks are nested: m_stack holds the main screen and the routes above it, m_pages the two
  // tabs inside the main screen. Changing tabs therefore leaves an open route in front.
  m_stack = new QStackedLayout(this);
  m_main = new QWidget(this);
  auto* row = new QHBoxLayout(m_main);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(0);
  m_sideBar = new SideBar(
      model, loader, m_assets, [this] { openCustomFlow(); }, m_main);
  row->addWidget(m_sideBar);
  auto* column = new QVBoxLayout;
  column->setSpacing(6);
  column->setContentsMargins(0, 0, 0, 0);
  m_topBar = new TopBar(
      model, [this] { openLogin(); }, m_main);
  column->addWidget(m_topBar);
  m_ready = new ReadyBanner(model, m_launch, m_main);
  auto* readyRow = new QHBoxLayout;
  readyRow->setContentsMargins(28, 0, 28, 0);
  readyRow->addWidget(m_ready);
  column->addLayout(readyRow);
  m_pages = new QStackedLayout;
  m_plaza = new PlazaPage(
      model, loader, m_assets, actions, [this] { openCustomFlow(); }, m_main);
  m_mine = new MinePage(
      model, loader, actions, m_launch, [this] { openLogin(); }, m_main);
  // The order matters: refresh selects the pages by index, 0 for the plaza and 1 for Mine.
  m_pages->addWidget(m_plaza);
  m_pages->addWidget(m_mine);
  column->addLayout(m_pages, 1);
  row->addLayout(column, 1);
  m_stack->addWidget(m_main);

  // The toast is a direct child of the window and in no layout, so that it can float over any
  // screen. Its place is kept up by resizeEvent and its height in the pile by pushRoute.
  m_toast = new Toast(this);
  m_listener = m_model.listen([this] { refresh(); });
  // Shows the model's present state without waiting for a notification. It comes last because it
  // uses the bars, both pages and the toast made above.
  refresh();
}

MainWindowApp::~MainWindowApp() {
  // The model is held by reference and may go on notifying; the listener must not call refresh on
  // a window that is gone.
  m_model.forget(m_listener);
}

// Logs once, when the model has started and the plaza's pictures are settled. Either can happen
// last, so modelStarted and the cards' pictureSettled action both call this. The Mine grid reports
// through the same action, but only the plaza is examined.
void MainWindowApp::reportDrawn() {
  if (m_reportedDrawn || !m_started || !m_plaza->picturesSettled()) return;
  m_reportedDrawn = true;
  log::line(log::library(), "library drawn: " + std::to_string(m_model.plazaPets().size()) +
                                " pets with their pictures");
}

void MainWindowApp::modelStarted() {
  m_started = true;
  reportDrawn();
}

void MainWindowApp::refresh() {
  // Routes are closed before the parts are refreshed, so the refresh below and any toast apply to
  // the main screen.
  if (m_model.takeCloseFlow()) closeRoutes();
  m_sideBar->refresh();
  m_topBar->refresh();
  m_ready->refresh();
  // Any tab other than 1 shows the plaza.
  m_pages->setCurrentIndex(m_model.tab() == 1 ? 1 : 0);
  m_plaza->refresh();
  m_mine->refresh();
  if (const auto message = m_model.takeMessage()) m_toast->showText(q(*message));
}

// Wraps the page in a frame, puts it on top and returns the frame, which is the handle closeRoute
// expects. The page becomes a child of the frame and is deleted with it, so callers create it
// without a parent.
QWidget* MainWindowApp::pushRoute(QWidget* page) {
  // The narrow-route frame: at most 560 wide, centred on the warm background.
  auto* frame = new RouteFrame(this);
  auto* row = new QHBoxLayout(frame);
  row->addStretch();
  page->setParent(frame);
  page->setMaximumWidth(560);
  page->setMinimumWidth(420);
  row->addWidget(page, 1);
  row->addStretch();
  m_routes.emplace_back(frame);
  m_stack->addWidget(frame);
  m_stack->setCurrentWidget(frame);
  // The frame is a newer child of the window than the toast and would otherwise cover it.
  m_toast->raise();
  return frame;
}

// Takes the frame off the stack but leaves m_routes alone: the callers remove the entry and then
// call routesChanged.
void MainWindowApp::dropRoute(QWidget* frame) {
  m_stack->removeWidget(frame);
  // It may be closing from inside one of its own handlers.
  frame->hide();
  frame->deleteLater();
}

// Closes the given route and those above it. With the form and the plans open, closing the plans
// returns to the form, while closing the form drops both.
void MainWindowApp::closeRoute(QWidget* frame) {
  const auto it = std::find(m_routes.begin(), m_routes.end(), frame);
  // Null is refused apart from the search, since an entry whose widget is already gone could
  // compare equal to it. A frame that was closed earlier is not found, and the call does nothing.
  if (!frame || it == m_routes.end()) return;
  for (auto above = it; above != m_routes.end(); ++above)
    if (*above) dropRoute(*above);
  m_routes.erase(it, m_routes.end());
  routesChanged();
}

void MainWindowApp::closeRoutes() {
  // With nothing open, going on would still move the focus to the main screen through
  // routesChanged.
  if (m_routes.empty()) return;
  for (auto& route : m_routes)
    if (route) dropRoute(route);
  m_routes.clear();
  routesChanged();
}

void MainWindowApp::routesChanged() {
  if (QWidget* top = topRoute()) {
    m_stack->setCurrentWidget(top);
    return;
  }
  m_stack->setCurrentWidget(m_main);
  // Focus goes back to the window, not to whichever button happens to come next.
  m_main->setFocus(Qt::OtherFocusReason);
  // exchange clears the flag as it reads it, so the requests are loaded once for each custom flow,
  // when its last route closes, and not after a plain sign-in.
  if (std::exchange(m_customFlow, false)) m_launch(m_model.loadCustoms());
}

// Opens sign-in in place of any open route. `then` runs only if the account is signed in when the
// page leaves; going back while signed out drops it.
void MainWindowApp::openLogin(std::optional<QString> reason, std::function<void()> then) {
  closeRoutes();
  // The callback is made before the frame exists, so both share this holder, filled after
  // pushRoute. The inner QPointer turns null when the frame is deleted.
  auto frame = std::make_shared<QPointer<QWidget>>();
  auto* page = new LoginPage(
      m_model, m_launch, m_assets, m_loader, reason,
      // The page closes only itself: another screen may have replaced it meanwhile.
      [this, frame, then = std::move(then)] {
        if (!*frame || topRoute() != *frame) return;
        closeRoute(*frame);
        // Called after the route is closed, so that what it opens is not taken for something above
        // the sign-in screen and closed with it. The page, and this lambda in it, still exist here
        // because dropRoute deletes later.
        if (then && m_model.account().signedIn()) then();
      },
      nullptr);
  *frame = pushRoute(page);
  if (auto* phone = (*frame)->findChild<QLineEdit*>("account-phone")) phone->setFocus();
}

// Starts the made-to-order flow. Signed out, it goes through sign-in first and is called again
// from `then`, this time passing the first test. Without m_customs there is nothing to build the
// form with, and the model's requireLogin is called instead.
void MainWindowApp::openCustomFlow() {
  if (!m_model.account().signedIn()) {
    openLogin(QStringLiteral("登录后即可定制你的专属宠物"), [this] { openCustomFlow(); });
    return;
  }
  if (!m_customs) {
    m_model.requireLogin();
    return;
  }
  closeRoutes();
  // Set after closeRoutes, which would clear it again in routesChanged if a route was open, and
  // the list would not be reloaded at the end of this flow.
  m_customFlow = true;
  auto frame = std::make_shared<QPointer<QWidget>>();
  auto* form = new CustomFormPage(
      *m_customs, m_launch,
      [this, frame](const domain::CustomRequestInfo& request) {
        // Plans open only if the form is still the top screen when the request has been made; if
        // it was closed or covered meanwhile, the answer opens nothing.
        if (*frame && topRoute() == *frame) openPlans(request);
      },
      [this, frame] { closeRoute(*frame); }, nullptr);
  *frame = pushRoute(form);
  if (auto* name = (*frame)->findChild<QLineEdit*>("custom-name")) name->setFocus();
}

// Reached only from the form's callback, which exists only when m_customs is set, so it is used
// here without a test. The form stays below the plans, and going back returns to it.
void MainWindowApp::openPlans(const domain::CustomRequestInfo& request) {
  auto frame = std::make_shared<QPointer<QWidget>>();
  auto* plans = new PlanPage(
      m_customs->service, request, m_launch,
      // "创建宠物" puts the confirmation in the plan screen's place.
      [this, frame] {
        if (!*frame) return;
        // Only the plan route is closed, which leaves the form underneath and the flow's flag set.
        // The confirmation is then pushed over the form.
        closeRoute(*frame);
        pushRoute(new SubmittedPage(
            [this] {
              // Closes the confirmation and the form together. As this empties m_routes with the
              // flag still set, loadCustoms is launched too, before the Mine tab is selected.
              closeRoutes();
              m_model.setTab(1);
            },
            nullptr));
      },
      [this, frame] { closeRoute(*frame); }, nullptr);
  *frame = pushRoute(plans);
}

void MainWindowApp::resizeEvent(QResizeEvent*) {
  m_toast->reposition();
}

}  // namespace moxie::main_window
