#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <QImage>
#include <QPointer>
#include <QTimer>
#include <QWidget>

#include "main_window/image_loader.h"
#include "main_window/library_widgets.h"
#include "main_window/main_window_model.h"

namespace moxie::main_window {

// What a card asks of the model.
struct CardActions {
  std::function<void(const std::string& petId)> adopt;
  std::function<void(const std::string& code)> download;
  std::function<void(const std::string& petId, std::optional<std::string> voice)> chooseVoice;
  // A card's picture arrived or cannot be had.
  std::function<void()> pictureSettled;
};

// One pet of a grid: its picture, name, tags or blurb, voice line and main button.
class PetCard : public QWidget {
 public:
  PetCard(ImageLoader& loader, CardActions actions, QWidget* parent);

  void setInputs(CardInputs inputs, bool voiceRow);
  const CardInputs& inputs() const { return m_inputs; }
  StyledButton& mainButton() { return *m_main; }
  StyledButton& voiceButton() { return *m_voice; }
  // The picture area inside the card, in the card's coordinates.
  QRectF pictureArea() const;
  // The round medallion inside the picture area that every pet's picture is shown in.
  QRectF medallion() const;
  // The picture is drawn, or there is none to draw.
  bool pictureSettled() const {
    return m_requested && (m_pictureKind == PictureKind::none || m_settled);
  }

 protected:
  void paintEvent(QPaintEvent*) override;
  void resizeEvent(QResizeEvent*) override;

 private:
  enum class PictureKind { none, card, cover };
  void layOut();
  void requestPicture();
  void openVoiceMenu();

  ImageLoader& m_loader;
  CardActions m_actions;
  CardInputs m_inputs;
  bool m_voiceRow = false;
  StyledButton* m_voice;
  StyledButton* m_main;
  // Why the last download failed, in place of the tags, right above the button that retries.
  QLabel* m_failure;
  PictureKind m_pictureKind = PictureKind::none;
  QString m_pictureKey;
  QImage m_picture;
  bool m_pictureFailed = false;
  bool m_settled = false;
  bool m_requested = false;
  // Held while the newest picture request is wanted; a newer one lets the older go undecoded.
  std::shared_ptr<char> m_pictureToken;
  // A resize asks for the picture at its new size once the size settles.
  QTimer m_resizeSettle;
};

// The grid of pet cards: columns by the available width, every card one height, gaps of 18, the
// entries' order kept. Cards are kept by pet id across updates, so focus and pictures stay.
class PetGrid : public QWidget {
 public:
  PetGrid(ImageLoader& loader, CardActions actions, QString id, QWidget* parent);

  // `before` and `after` are the controls that come before and after the cards in Tab order.
  void setCards(std::vector<CardInputs> cards, QWidget* before = nullptr, QWidget* after = nullptr);
  std::vector<PetCard*> cards() const;
  bool picturesSettled() const;

  // The height of one row of cards in a grid `width` wide.
  double rowHeight(int width) const;
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;
  QSize sizeHint() const override;

 protected:
  void resizeEvent(QResizeEvent*) override;

 private:
  void layOut();
  CardActions cardActions();

  ImageLoader& m_loader;
  CardActions m_actions;
  std::vector<std::string> m_order;
  std::map<std::string, QPointer<PetCard>> m_cards;
  bool m_anyVoice = false;
  bool m_updating = false;
};

}  // namespace moxie::main_window
