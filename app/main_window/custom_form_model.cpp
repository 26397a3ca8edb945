/*
 * Holds the state of the made-to-order form and of the plan choice, and runs their server calls as
 * coroutines. Changes end in a notification, from which the screens redraw. Each coroutine takes a
 * weak reference to m_alive before its first wait and tests it after every wait, since the model
 * may be destroyed while the coroutine is suspended. The form produces a request; the plan model
 * confirms one with the selected plan.
 */
#include "main_window/custom_form_model.h"

#include <algorithm>

#include "domain/custom_form.h"
#include "services/pet_bridges.h"

namespace moxie::main_window {

using domain::Category;
using domain::Group;

int CustomFormModel::nameLength() const {
  return domain::nameLength(m_name);
}

std::optional<std::string> CustomFormModel::nameError() const {
  return domain::nameErrorFor(m_name, m_nameError);
}

// submit() begins with this same test, so the button's state and the call agree.
bool CustomFormModel::canSubmit() const {
  return !m_submitting && !m_picking && domain::nameAccepted(m_name) && !m_photos.empty();
}

void CustomFormModel::setName(std::string text) {
  // A request already made carries the old name, so it is dropped; setting the same text again
  // keeps it.
  if (text != m_name) m_created.reset();
  m_name = std::move(text);
  m_nameError.reset();
  notify();
}

void CustomFormModel::setGroup(Group group) {
  // Pressing the current group must not reset the category to the group's first one.
  if (group == this->group()) return;
  const auto first = domain::firstOpenCategory(group);
  if (!first) return;
  m_category = *first;
  m_created.reset();
  m_speciesError.reset();
  notify();
}

void CustomFormModel::setCategory(Category category) {
  // Refusing categories without a species here is what lets submit() dereference
  // speciesOf(m_category).
  if (!domain::openForCustom(category) || !domain::speciesOf(category)) return;
  if (category != m_category) m_created.reset();
  m_category = category;
  m_speciesError.reset();
  notify();
}

QCoro::Task<> CustomFormModel::addPhotos() {
  if (m_submitting || m_picking) co_return;
  const std::weak_ptr<bool> alive = m_alive;
  m_error.reset();
  if (m_photos.size() >= size_t(domain::kMaxCustomPhotos)) {
    m_error = "最多 3 张照片";
    notify();
    co_return;
  }
  // Set before the dialog opens, so a second press returns at the first check.
  m_picking = true;
  notify();
  std::vector<PickedFile> files;
  try {
    files = co_await m_deps.pickPhotosFromDisk();
  } catch (const std::exception&) {
    if (alive.expired()) co_return;
    m_error = "无法读取所选文件";
    m_picking = false;
    notify();
    co_return;
  }
  if (alive.expired()) co_return;
  // With 2 photos held and 2 picked, one place is free: the message is set and the loop stops once
  // 3 are held. A file that fails takes no place, so the next one is tried. The check above keeps
  // this unsigned subtraction from wrapping.
  if (files.size() > domain::kMaxCustomPhotos - m_photos.size()) m_error = "最多 3 张照片";
  for (auto& file : files) {
    if (m_photos.size() >= size_t(domain::kMaxCustomPhotos)) break;
    // Copied first, because the file is moved away before a failure can name it.
    const std::string name = file.name;
    try {
      auto prepared = co_await m_deps.prepPhotoInBackground(std::move(file));
      if (alive.expired()) co_return;
      m_photos.push_back(
          {.bytes = std::move(prepared.jpeg), .preview = std::move(prepared.preview)});
    } catch (const PhotoTooLarge&) {
      if (alive.expired()) co_return;
      m_error = "图片太大，请换一张：" + name;
    } catch (const std::exception&) {
      if (alive.expired()) co_return;
      m_error = "无法读取图片：" + name;
    }
    notify();
  }
  m_picking = false;
  notify();
}

void CustomFormModel::removePhoto(int index) {
  if (m_submitting || index < 0 || index >= int(m_photos.size())) return;
  m_photos.erase(m_photos.begin() + index);
  m_created.reset();
  notify();
}

// Without an argument m_error stays as it is, so a message set just before the call survives.
void CustomFormModel::stopSubmitting(std::optional<std::string> error) {
  if (error) m_error = std::move(error);
  m_progress.reset();
  m_submitting = false;
  notify();
}

QCoro::Task<std::optional<domain::CustomRequestInfo>> CustomFormModel::submit() {
  if (!canSubmit()) co_return std::nullopt;
  // Back from the plans with nothing changed, the same order goes on: never a second one.
  if (m_created) co_return std::optional<domain::CustomRequestInfo>(*m_created);
  const std::weak_ptr<bool> alive = m_alive;
  m_submitting = true;
  m_error.reset();
  m_nameError.reset();
  m_speciesError.reset();
  notify();
  try {
    // With photos 1 and 3 lacking keys this holds 0 and 2: two tickets are asked for, and progress
    // reads 1/3, then 3/3. The indices stay valid across the waits because adding and removing
    // photos are refused while m_submitting is set.
    std::vector<size_t> missing;
    for (size_t i = 0; i < m_photos.size(); ++i)
      if (!m_photos[i].key) missing.push_back(i);
    if (!missing.empty()) {
      const auto tickets = co_await m_deps.service.tickets(int(missing.size()));
      if (alive.expired()) co_return std::nullopt;
      for (size_t n = 0; n < missing.size(); ++n) {
        const size_t index = missing[n];
        const std::string position = std::to_string(index + 1);
        m_progress = "正在上传 " + position + "/" + std::to_string(m_photos.size());
        m_photos[index].failed = false;
        notify();
        try {
          co_await m_deps.uploader.upload(tickets[n], m_photos[index].bytes);
        } catch (const services::InsecureAddress&) {
          // Pressing again gets the same address: the photo is not to blame and stays as it is.
          if (alive.expired()) co_return std::nullopt;
          stopSubmitting(services::kInsecureUploadMessage);
          co_return std::nullopt;
        } catch (const services::OssUploadFailed&) {
          if (alive.expired()) co_return std::nullopt;
          m_photos[index].failed = true;
          stopSubmitting("第 " + position + " 张上传失败，请重试");
          co_return std::nullopt;
        }
        if (alive.expired()) co_return std::nullopt;
        // Stored as soon as each upload ends, so a retry after a later failure skips this photo.
        m_photos[index].key = tickets[n].key;
      }
    }
    m_progress = "正在提交…";
    notify();
    std::vector<std::string> keys;
    for (const auto& photo : m_photos) keys.push_back(*photo.key);
    auto request = co_await m_deps.service.create(domain::trimmedName(m_name), std::move(keys),
                                                  *domain::speciesOf(m_category));
    if (alive.expired()) co_return std::nullopt;
    m_created = request;
    stopSubmitting(std::nullopt);
    co_return request;
  } catch (const services::CustomFailure& failure) {
    if (alive.expired()) co_return std::nullopt;
    const auto& field = failure.field();
    if (field == "name") {
      m_nameError = failure.message();
    } else if (field == "species") {
      m_speciesError = failure.message();
    } else {
      // Keys the server would not take are uploaded again next time.
      if (field == "photo_keys")
        for (auto& photo : m_photos) photo.key.reset();
      m_error = failure.message();
    }
    stopSubmitting(std::nullopt);
    co_return std::nullopt;
  } catch (const std::exception&) {
    // Unlocks the form first, then lets the unexpected error go on to whoever awaits the task.
    if (!alive.expired()) stopSubmitting(services::kFailedMessage);
    throw;
  }
}

const domain::CustomPlan* PlanModel::selected() const {
  // The pointer leads into m_plans and is good only until load() replaces the list. A code that is
  // not in the list gives null, as no choice does.
  if (!m_selected) return nullptr;
  const auto it = std::find_if(m_plans.begin(), m_plans.end(),
                               [&](const auto& plan) { return plan.code == *m_selected; });
  return it == m_plans.end() ? nullptr : &*it;
}

QCoro::Task<bool> PlanModel::create() {
  if (m_busy || !selected()) co_return false;
  const std::weak_ptr<bool> alive = m_alive;
  m_busy = true;
  m_error.reset();
  m_listeners.notify();
  // Kept outside the model until the check after the try, which covers both failure paths in one
  // place.
  std::optional<std::string> error;
  try {
    auto confirmed = co_await m_service.confirm(m_request.id, *m_selected);
    if (alive.expired()) co_return false;
    m_request = std::move(confirmed);
  } catch (const services::CustomFailure& failure) {
    error = failure.message();
  } catch (const std::exception&) {
    error = services::kFailedMessage;
  }
  if (alive.expired()) co_return false;
  m_busy = false;
  m_error = error;
  m_listeners.notify();
  co_return !error;
}

QCoro::Task<> PlanModel::load() {
  const std::weak_ptr<bool> alive = m_alive;
  m_loading = true;
  m_error.reset();
  m_listeners.notify();
  try {
    auto plans = co_await m_service.plans();
    if (alive.expired()) co_return;
    m_plans = std::move(plans);
    // A choice still on the new list is kept. Otherwise the request's own plan is taken if listed:
    // with plans a and b, a request for b selects b, and one for an unlisted code selects a, the
    // first.
    if (!selected()) {
      const auto known = [&](const std::optional<std::string>& code) {
        return code && std::any_of(m_plans.begin(), m_plans.end(),
                                   [&](const auto& plan) { return plan.code == *code; });
      };
      if (known(m_request.planCode))
        m_selected = m_request.planCode;
      else if (!m_plans.empty())
        m_selected = m_plans.front().code;
      else
        m_selected.reset();
    }
  } catch (const services::CustomFailure& failure) {
    if (alive.expired()) co_return;
    m_error = failure.message();
  } catch (const std::exception&) {
    if (!alive.expired()) {
      m_loading = false;
      m_error = services::kFailedMessage;
      m_listeners.notify();
    }
    throw;
  }
  m_loading = false;
  m_listeners.notify();
}

void PlanModel::select(const std::string& code) {
  // The choice holds still while create() is confirming it.
  if (m_busy) return;
  m_selected = code;
  m_listeners.notify();
}

}  // namespace moxie::main_window
