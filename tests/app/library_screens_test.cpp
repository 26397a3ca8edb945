// The library's pet grid and cards as widgets: columns, card heights, the main button's label and
// state, and pictures decoded at the size drawn.
#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QImageWriter>
#include <QTest>

#include <sys/stat.h>

#include "main_window/image_loader.h"
#include "main_window/pet_card.h"
#include "temp_folder.h"

namespace moxie::main_window {
namespace {

using domain::CardStatus;
using domain::DownloadState;

CardInputs cardOf(std::string id, bool voices, domain::MainButton button = {"带它回家"}) {
  CardInputs card;
  card.pet.id = std::move(id);
  card.pet.name = "小伙伴";
  if (voices) card.pet.voices = {{"sweet", "甜甜"}};
  card.voiceLine = voices;
  card.button = std::move(button);
  return card;
}

struct GridCase {
  int width;
  int cards;
  bool voices;
  int columns;
  double cardHeight;
};

TEST(LibraryGrid, CardsTakeTheirColumnsAndHeights) {
  const GridCase cases[] = {
      // (1000 - 3 × 18) / 4 = 236.5 wide: (236.5 - 16) / 1.15 + 138
      {1000, 5, false, 4, (236.5 - 16) / 1.15 + 138},
      {1000, 5, true, 4, (236.5 - 16) / 1.15 + 138 + 30},
      {300, 3, false, 2, (141.0 - 16) / 1.15 + 138},
      {1600, 7, false, 6, ((1600.0 - 5 * 18) / 6 - 16) / 1.15 + 138},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.width);
    ImageLoader loader;
    PetGrid grid(loader, {}, "grid", nullptr);
    std::vector<CardInputs> cards;
    for (int i = 0; i < c.cards; ++i) cards.push_back(cardOf("pet-" + std::to_string(i), false));
    // One card with voices gives every card the voice row.
    if (c.voices) cards.back() = cardOf("pet-voiced", true);
    grid.setCards(std::move(cards));
    grid.resize(c.width, grid.heightForWidth(c.width));
    grid.show();
    const auto shown = grid.cards();
    ASSERT_EQ(shown.size(), size_t(c.cards));
    EXPECT_EQ(shown[size_t(c.columns) - 1]->y(), 0);
    EXPECT_GT(shown[size_t(c.columns)]->y(), 0) << "the next card starts a row";
    EXPECT_NEAR(shown[0]->height(), c.cardHeight, 1.0);
    const int rows = (c.cards + c.columns - 1) / c.columns;
    EXPECT_NEAR(grid.heightForWidth(c.width), rows * c.cardHeight + (rows - 1) * 18, 1.0);
  }
}

TEST(LibraryGrid, CardsAreKeptByPetAcrossUpdates) {
  ImageLoader loader;
  PetGrid grid(loader, {}, "grid", nullptr);
  grid.setCards({cardOf("a", false), cardOf("b", false)});
  PetCard* b = grid.cards()[1];
  grid.setCards({cardOf("b", false), cardOf("c", false)});
  EXPECT_EQ(grid.cards()[0], b) << "the same widget, so focus and picture stay";
  EXPECT_EQ(grid.cards().size(), 2u);
}

TEST(LibraryCard, MainButtonFollowsTheTable) {
  struct Case {
    std::optional<DownloadState> download;
    double progress;
    CardStatus status;
    domain::Species species;
    QString label;
    bool enabled;
  };
  const Case cases[] = {
      {DownloadState::available, 0, CardStatus::missing, domain::Species::cat, "下载", true},
      {DownloadState::downloading, 0.37, CardStatus::missing, domain::Species::cat, "下载中 37%",
       false},
      {std::nullopt, 0, CardStatus::missing, domain::Species::cat, "素材缺失", false},
      {std::nullopt, 0, CardStatus::preparing, domain::Species::cat, "正在准备…", false},
      {std::nullopt, 0, CardStatus::companion, domain::Species::dog, "陪伴中", false},
      {std::nullopt, 0, CardStatus::switchable, domain::Species::girl, "换TA陪我", true},
      {std::nullopt, 0, CardStatus::switchable, domain::Species::cat, "换它陪我", true},
      {DownloadState::installed, 0, CardStatus::adoptable, domain::Species::cat, "带它回家", true},
  };
  ImageLoader loader;
  std::vector<std::string> adopted, downloaded;
  PetCard card(loader,
               {.adopt = [&](const std::string& id) { adopted.push_back(id); },
                .download = [&](const std::string& code) { downloaded.push_back(code); }},
               nullptr);
  card.resize(240, 340);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label.toStdString());
    auto inputs = cardOf("paid-snow", false,
                         domain::mainButtonFor(c.download, c.progress, c.status, c.species));
    inputs.code = "snow";
    card.setInputs(inputs, false);
    EXPECT_EQ(card.mainButton().text(), c.label);
    EXPECT_EQ(card.mainButton().accessibleName(), c.label);
    EXPECT_EQ(card.mainButton().isEnabled(), c.enabled);
    card.mainButton().click();
  }
  EXPECT_EQ(downloaded, std::vector<std::string>{"snow"});
  EXPECT_EQ(adopted.size(), 3u);
}

// Names and messages come from the server: markup in them is shown, never followed (an <img> of
// /dev/zero read until memory ran out).
TEST(LibraryLabels, ServerWordsAreShownAsPlainText) {
  const QString hostile = QStringLiteral("<img src=\"/dev/zero\"><b>团子</b>");
  std::unique_ptr<QLabel> shown(label(hostile, 10, QFont::Normal, Qt::black, nullptr));
  Toast notice(nullptr);
  notice.showText(hostile);
  for (QLabel* text : {shown.get(), static_cast<QLabel*>(&notice)}) {
    EXPECT_EQ(text->textFormat(), Qt::PlainText);
    EXPECT_EQ(text->text(), hostile);
    text->adjustSize();
    EXPECT_LT(text->sizeHint().height(), 200);
  }
}

TEST(LibraryPictures, DecodedUprightAtTheSizeDrawnAndNeverHuge) {
  testing::TempFolder dir;
  // A wide photo stored sideways, as a phone does: EXIF orientation 6 turns it upright.
  QImage wide(400, 200, QImage::Format_RGB32);
  wide.fill(Qt::red);
  const QString file = QString::fromStdString((dir / "photo.jpg").string());
  QImageWriter writer(file, "jpeg");
  writer.setTransformation(QImageIOHandler::TransformationRotate90);
  ASSERT_TRUE(writer.write(wide));

  const QImage fitted = ImageLoader::decode(file, {100, 100}, ImageLoader::Fit::inside, 0);
  EXPECT_EQ(fitted.size(), QSize(50, 100)) << "upright, inside the box";
  const QImage filled = ImageLoader::decode(file, {100, 100}, ImageLoader::Fit::fill, 0);
  EXPECT_EQ(filled.size(), QSize(100, 200));
  const QImage capped = ImageLoader::decode(file, {1000, 1000}, ImageLoader::Fit::fill, 640);
  EXPECT_LE(capped.width(), 640);
  EXPECT_TRUE(ImageLoader::decode(QString::fromStdString((dir / "none.png").string()), {10, 10},
                                  ImageLoader::Fit::fill, 0)
                  .isNull());
}

// Assistive technology toggles a checkable button instead of clicking it. Setting the check
// before the button knew it was selected made that toggle press it again, without end.
TEST(LibraryButtons, AToggleIsOnePressAndTheModelKeepsTheCheck) {
  StyledButton pill(StyledButton::Kind::pill, "猫咪", "category-cat");
  int presses = 0;
  QObject::connect(&pill, &QAbstractButton::clicked, [&] {
    ++presses;
    pill.setSelected(true);
  });
  pill.toggle();
  EXPECT_EQ(presses, 1);
  EXPECT_TRUE(pill.isChecked());
  pill.toggle();  // toggling the chosen one away is still a press, and it stays chosen
  EXPECT_EQ(presses, 2);
  EXPECT_TRUE(pill.isChecked());
}

// Scenario: after 下载 the focus jumped to the next card's button, which the busy button gave it
// as it was disabled. It stays; a Tab then moves on as usual.
TEST(LibraryButtons, APressedButtonKeepsTheFocusWhileItIsBusy) {
  QWidget window;
  auto* download = new StyledButton(StyledButton::Kind::primary, "下载", "card-a", &window);
  auto* next = new StyledButton(StyledButton::Kind::primary, "下载", "card-b", &window);
  window.show();
  QApplication::setActiveWindow(&window);
  download->setFocus();
  ASSERT_TRUE(download->hasFocus());
  download->setEnabled(false);
  EXPECT_TRUE(download->hasFocus())
      << "the focus went to "
      << qPrintable(QApplication::focusWidget() ? QApplication::focusWidget()->objectName()
                                                : "nothing");
  download->setEnabled(true);
  EXPECT_TRUE(download->hasFocus());
  QTest::keyClick(download, Qt::Key_Tab);
  EXPECT_TRUE(next->hasFocus());
}

// A picture from the cache arrives inside the grid's update; the grid told its owner that every
// picture was in while the other cards had not even been made.
TEST(LibraryGrid, PicturesCountAsInOnlyWhenEveryCardHasOne) {
  testing::TempFolder dir;
  QImage cover(64, 64, QImage::Format_ARGB32);
  cover.fill(Qt::white);
  for (const char* name : {"a", "b"}) {
    std::filesystem::create_directories(dir / name);
    ASSERT_TRUE(cover.save(QString::fromStdString((dir / name / "cover.png").string())));
  }
  const auto pet = [&](const char* id) {
    auto card = cardOf(id, false);
    card.pet.folder = dir / id;
    card.pet.cover = "cover.png";
    return card;
  };
  ImageLoader loader;
  {
    PetGrid warm(loader, {}, "warm", nullptr);
    warm.resize(1000, 400);
    warm.show();
    warm.setCards({pet("a")});
    QTRY_VERIFY(warm.picturesSettled());  // a's picture is now in the cache
  }
  std::vector<bool> heard;
  PetGrid* gridPointer = nullptr;
  PetGrid grid(
      loader,
      {.pictureSettled =
           [&] {
             heard.push_back(gridPointer->cards().size() == 2 && gridPointer->picturesSettled());
           }},
      "grid", nullptr);
  gridPointer = &grid;
  grid.resize(1000, 400);
  grid.show();
  grid.setCards({pet("a"), pet("b")});
  QTRY_VERIFY(grid.picturesSettled());
  ASSERT_FALSE(heard.empty());
  for (bool allIn : heard) EXPECT_TRUE(allIn) << "told before b's picture was in";
}

// A FIFO in the place of a picture held a worker for good, and the quit that waits for it.
TEST(LibraryPictures, WhatIsNotARegularFileIsRefusedWithoutWaiting) {
  testing::TempFolder dir;
  const auto fifo = dir / "card.jpg";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_TRUE(ImageLoader::decode(QString::fromStdString(fifo.string()), {100, 100},
                                  ImageLoader::Fit::fill, 0)
                  .isNull());
  EXPECT_TRUE(ImageLoader::decode(QString::fromStdString(dir.path().string()), {100, 100},
                                  ImageLoader::Fit::fill, 0)
                  .isNull());
}

}  // namespace
}  // namespace moxie::main_window
