#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QImage>

#include <qcoro/qcorotask.h>

#include "domain/custom_request.h"
#include "domain/library.h"
#include "main_window/photo_prep.h"
#include "services/custom_service.h"

namespace moxie::main_window {

// What the made-to-order screens are given.
struct CustomDeps {
  services::CustomService& service;
  services::OssUploader& uploader;
  // The chosen files in the dialog's order, none when cancelled; throws when the choice cannot be
  // had.
  std::function<QCoro::Task<std::vector<PickedFile>>()> pickPhotosFromDisk;
  // Reads and prepares one file off the GUI thread; throws PhotoPrepError.
  std::function<QCoro::Task<PreparedPhoto>(PickedFile)> prepPhotoInBackground;
};

// A photo on the form: prepared, and once uploaded, its storage key.
struct FormPhoto {
  std::string bytes;
  QImage preview;
  std::optional<std::string> key;
  bool failed = false;
};

// Observable list of listeners shared by the two models.
class Listeners {
 public:
  uint64_t listen(std::function<void()> listener) {
    m_listeners.emplace(++m_last, std::move(listener));
    return m_last;
  }
  void forget(uint64_t id) { m_listeners.erase(id); }
  void notify() const {
    const auto listeners = m_listeners;
    for (const auto& [id, listener] : listeners)
      if (m_listeners.contains(id)) listener();
  }

 private:
  std::map<uint64_t, std::function<void()>> m_listeners;
  uint64_t m_last = 0;
};

// The made-to-order form: name, species and up to three photos, submitted as a request. A
// submission that stops part-way keeps every photo, its key and the name, so the next press goes
// on where it stopped. Its tasks stop touching it once it is gone.
class CustomFormModel {
 public:
  explicit CustomFormModel(CustomDeps deps) : m_deps(std::move(deps)) {}
  CustomFormModel(const CustomFormModel&) = delete;
  CustomFormModel& operator=(const CustomFormModel&) = delete;

  uint64_t listen(std::function<void()> listener) {
    return m_listeners.listen(std::move(listener));
  }
  void forget(uint64_t id) { m_listeners.forget(id); }

  const std::string& name() const { return m_name; }
  domain::Category category() const { return m_category; }
  domain::Group group() const { return domain::groupOf(m_category); }
  std::vector<FormPhoto> photos() const { return m_photos; }
  int photoCount() const { return int(m_photos.size()); }
  int nameLength() const;
  std::optional<std::string> nameError() const;
  const std::optional<std::string>& speciesError() const { return m_speciesError; }
  const std::optional<std::string>& error() const { return m_error; }
  const std::optional<std::string>& progress() const { return m_progress; }
  bool submitting() const { return m_submitting; }
  bool picking() const { return m_picking; }
  bool canSubmit() const;

  void setName(std::string text);
  void setGroup(domain::Group group);
  void setCategory(domain::Category category);
  QCoro::Task<> addPhotos();
  void removePhoto(int index);
  // The request made, or none when the submission stopped (the reason is on the form). Once a
  // request is made, submitting the unchanged form again gives that request, not a new one.
  QCoro::Task<std::optional<domain::CustomRequestInfo>> submit();

 private:
  void notify() { m_listeners.notify(); }
  // Ends a submission that stopped.
  void stopSubmitting(std::optional<std::string> error);

  CustomDeps m_deps;
  Listeners m_listeners;
  std::string m_name;
  domain::Category m_category = domain::Category::cat;
  std::vector<FormPhoto> m_photos;
  std::optional<std::string> m_nameError;
  std::optional<std::string> m_speciesError;
  std::optional<std::string> m_error;
  std::optional<std::string> m_progress;
  bool m_submitting = false;
  bool m_picking = false;
  std::optional<domain::CustomRequestInfo> m_created;
  std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

// The plan screen's state: the server's plans and the one chosen.
class PlanModel {
 public:
  PlanModel(services::CustomService& service, domain::CustomRequestInfo request)
      : m_service(service), m_request(std::move(request)) {}
  PlanModel(const PlanModel&) = delete;
  PlanModel& operator=(const PlanModel&) = delete;

  uint64_t listen(std::function<void()> listener) {
    return m_listeners.listen(std::move(listener));
  }
  void forget(uint64_t id) { m_listeners.forget(id); }

  const domain::CustomRequestInfo& request() const { return m_request; }
  const std::vector<domain::CustomPlan>& plans() const { return m_plans; }
  const std::optional<std::string>& selectedCode() const { return m_selected; }
  const domain::CustomPlan* selected() const;
  bool loading() const { return m_loading; }
  bool busy() const { return m_busy; }
  const std::optional<std::string>& error() const { return m_error; }

  QCoro::Task<> load();
  void select(const std::string& code);
  // Confirms the request with the selected plan; true once the server has it, false with the
  // error set (or when busy, or with no plan selected).
  QCoro::Task<bool> create();

 private:
  services::CustomService& m_service;
  domain::CustomRequestInfo m_request;
  Listeners m_listeners;
  std::vector<domain::CustomPlan> m_plans;
  std::optional<std::string> m_selected;
  bool m_loading = false;
  bool m_busy = false;
  std::optional<std::string> m_error;
  std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

}  // namespace moxie::main_window
