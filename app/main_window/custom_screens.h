#pragma once

#include <functional>
#include <map>
#include <memory>
#include <vector>

#include <QAbstractButton>
#include <QLabel>
#include <QLineEdit>
#include <QWidget>

#include "domain/custom_request.h"
#include "main_window/custom_form_model.h"
#include "main_window/library_widgets.h"

namespace moxie::main_window {

class PhotoTile;
class AddPhotoTile;
class PlanCard;

// The made-to-order form: name, species and photos. Owns its model; redraws on every change.
class CustomFormPage : public QWidget {
 public:
  CustomFormPage(CustomDeps deps, Launch launch,
                 std::function<void(const domain::CustomRequestInfo&)> onCreated,
                 std::function<void()> onBack, QWidget* parent);
  ~CustomFormPage() override;

  CustomFormModel& model() { return m_model; }

 private:
  void refresh();
  void refreshPhotos();
  static QCoro::Task<> submit(QPointer<CustomFormPage> page, CustomFormModel& model);

  CustomFormModel m_model;
  Launch m_launch;
  std::function<void(const domain::CustomRequestInfo&)> m_onCreated;
  uint64_t m_listener = 0;
  QLineEdit* m_name;
  QLabel* m_nameCount;
  QLabel* m_nameError;
  std::map<domain::Group, StyledButton*> m_groups;
  std::map<domain::Category, StyledButton*> m_categories;
  QLabel* m_speciesError;
  QWidget* m_strip;
  std::vector<PhotoTile*> m_tiles;
  AddPhotoTile* m_add;
  QLabel* m_error;
  StyledButton* m_next;
};

// The production plans for a new request. Owns its model.
class PlanPage : public QWidget {
 public:
  PlanPage(services::CustomService& service, domain::CustomRequestInfo request, Launch launch,
           std::function<void()> onDone, std::function<void()> onBack, QWidget* parent);
  ~PlanPage() override;

  PlanModel& model() { return m_model; }

 private:
  void refresh();
  // Confirms the plan, then leaves for the submitted screen unless the page went meanwhile.
  static QCoro::Task<> create(QPointer<PlanPage> page, PlanModel& model,
                              std::function<void()> onDone);

  PlanModel m_model;
  Launch m_launch;
  uint64_t m_listener = 0;
  QWidget* m_loading;
  QWidget* m_empty;
  QLabel* m_emptyText;
  QWidget* m_cardsBox;
  std::vector<PlanCard*> m_cards;
  std::vector<domain::CustomPlan> m_shownPlans;
  QWidget* m_chosenRow;
  QLabel* m_chosen;
  QLabel* m_error;
  StyledButton* m_create;
};

// The confirmation after a request was made.
class SubmittedPage : public QWidget {
 public:
  SubmittedPage(std::function<void()> onViewMine, QWidget* parent);
};

}  // namespace moxie::main_window
