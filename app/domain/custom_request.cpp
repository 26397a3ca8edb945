/*
 * Reads the server's replies about made-to-order pets: requests, upload tickets, plans and
 * finished deliveries, and words a request's progress for the lists. The readers share one policy:
 * a reply that is not a list gives an empty result, an entry without its required members is
 * skipped, and the rest keep their order. Optional members of the wrong type fall back to none,
 * zero or empty. The status functions work on the values read, and the one with a download share
 * hands over to the plain one when no download applies.
 */
#include "domain/custom_request.h"

#include <algorithm>
#include <cmath>

namespace moxie::domain {

using Json = nlohmann::ordered_json;

// The match is exact, capitals included; an unknown name gives none, and readCustomRequest then
// drops the request.
std::optional<CustomStatus> customStatusByName(std::string_view name) {
  if (name == "draft") return CustomStatus::draft;
  if (name == "paid") return CustomStatus::paid;
  if (name == "generating") return CustomStatus::generating;
  if (name == "review") return CustomStatus::review;
  if (name == "delivered") return CustomStatus::delivered;
  if (name == "failed") return CustomStatus::failed;
  return std::nullopt;
}

std::string labelOf(CustomStatus status) {
  switch (status) {
    case CustomStatus::draft:
      return "";
    case CustomStatus::paid:
      return "待生成";
    case CustomStatus::generating:
      return "生成中";
    case CustomStatus::review:
      return "审核中";
    case CustomStatus::delivered:
      return "已完成";
    case CustomStatus::failed:
      return "生成失败";
  }
  // Reached only for a value outside the enumerators, which is shown like a draft, without text.
  return "";
}

bool inProduction(CustomStatus status) {
  return status == CustomStatus::paid || status == CustomStatus::generating ||
         status == CustomStatus::review;
}

std::optional<CustomRequestInfo> readCustomRequest(const Json& entry) {
  if (!entry.is_object()) return std::nullopt;
  const auto text = [&](const char* key) -> std::optional<std::string> {
    const auto it = entry.find(key);
    if (it == entry.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  const auto integer = [&](const char* key) -> std::optional<int64_t> {
    const auto it = entry.find(key);
    if (it == entry.end() || !it->is_number_integer()) return std::nullopt;
    return it->get<int64_t>();
  };
  const auto id = integer("id");
  const auto name = text("name");
  const auto species = text("species");
  const auto status = text("status");
  // These four are required. An id sent as the string "12" is not a JSON integer, so that request
  // is dropped too.
  if (!id || !name || !species || !status) return std::nullopt;
  const auto kind = speciesByName(*species);
  const auto state = customStatusByName(*status);
  if (!kind || !state) return std::nullopt;

  CustomRequestInfo request{.id = *id, .name = *name, .species = *kind, .status = *state};
  request.planCode = text("plan_code");
  request.planName = text("plan_name");
  request.coverUrl = text("cover_url");
  // A malformed pet id does not cost the user the request: the request is kept and only its
  // `petId` stays unset.
  if (auto petId = text("pet_id"); petId && isCustomPetId(*petId)) request.petId = std::move(petId);
  request.stage = text("stage");
  request.stageDone = integer("stage_done");
  request.stageTotal = integer("stage_total");
  return request;
}

std::vector<CustomRequestInfo> readCustomRequests(const Json& data) {
  std::vector<CustomRequestInfo> requests;
  if (!data.is_array()) return requests;
  for (const auto& entry : data)
    if (auto request = readCustomRequest(entry)) requests.push_back(std::move(*request));
  return requests;
}

bool isCustomPetId(std::string_view id) {
  constexpr std::string_view prefix = "custom-";
  // With the seven characters of the prefix this admits 8 to 64 in all, so "custom-" alone fails.
  // The length test also keeps the iterator arithmetic below within the string.
  if (id.size() <= prefix.size() || id.size() > prefix.size() + 57 || !id.starts_with(prefix))
    return false;
  return std::all_of(id.begin() + prefix.size(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
  });
}

namespace {

std::optional<std::string> textAt(const Json& entry, const char* key) {
  const auto it = entry.find(key);
  if (it == entry.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Unlike the optional members of a request, a missing or wrongly typed number here cannot be told
// from a real 0.
int64_t integerAt(const Json& entry, const char* key) {
  const auto it = entry.find(key);
  return it != entry.end() && it->is_number_integer() ? it->get<int64_t>() : 0;
}

std::vector<std::string> textsAt(const Json& entry, const char* key) {
  std::vector<std::string> texts;
  const auto it = entry.find(key);
  if (it == entry.end() || !it->is_array()) return texts;
  for (const auto& item : *it)
    if (item.is_string()) texts.push_back(item.get<std::string>());
  return texts;
}

}  // namespace

std::vector<UploadTicket> readUploadTickets(const Json& data) {
  std::vector<UploadTicket> tickets;
  if (!data.is_array()) return tickets;
  for (const auto& entry : data) {
    if (!entry.is_object()) continue;
    const auto key = textAt(entry, "key");
    const auto url = textAt(entry, "url");
    const auto fields = entry.find("fields");
    // The fields must be an object, but an empty one is accepted and gives a ticket without form
    // fields.
    if (!key || !url || fields == entry.end() || !fields->is_object()) continue;
    UploadTicket ticket{.key = *key, .url = *url};
    // A field name goes between quotes in a part's header: one that could end it is refused.
    bool usable = true;
    for (const auto& [name, value] : fields->items()) {
      if (name.find_first_of("\"\r\n") != std::string::npos) usable = false;
      // Text is taken as it is because dump would put quotes round it; the number 5 becomes "5"
      // and true becomes "true".
      ticket.fields.emplace_back(name, value.is_string() ? value.get<std::string>() : value.dump());
    }
    // One bad field name drops the whole ticket, so a form is not sent with a field left out. The
    // other tickets still count.
    if (usable) tickets.push_back(std::move(ticket));
  }
  return tickets;
}

std::vector<CustomPlan> readCustomPlans(const Json& data) {
  std::vector<CustomPlan> plans;
  if (!data.is_array()) return plans;
  for (const auto& entry : data) {
    if (!entry.is_object()) continue;
    const auto code = textAt(entry, "code");
    const auto name = textAt(entry, "name");
    if (!code || !name) continue;
    CustomPlan plan{.code = *code, .name = *name};
    plan.subtitle = textAt(entry, "subtitle").value_or("");
    // An empty badge is treated as none, so `badge` holds a value only when there is something to
    // show.
    if (auto badge = textAt(entry, "badge"); badge && !badge->empty()) plan.badge = *badge;
    plan.tags = textsAt(entry, "tags");
    plan.features = textsAt(entry, "features");
    plan.featureCount = integerAt(entry, "feature_count");
    plan.fidelity = integerAt(entry, "fidelity");
    plan.revisions = integerAt(entry, "revisions");
    // Comparing an optional with text is false when it is empty, so a missing icon or an unknown
    // name gives the standard one.
    plan.icon = textAt(entry, "icon") == "pro" ? CustomPlan::Icon::pro : CustomPlan::Icon::standard;
    plans.push_back(std::move(plan));
  }
  return plans;
}

std::vector<CustomDelivery> readCustomDeliveries(const Json& data) {
  std::vector<CustomDelivery> deliveries;
  if (!data.is_array()) return deliveries;
  for (const auto& entry : data) {
    if (!entry.is_object()) continue;
    const auto id = entry.find("id");
    const auto petId = textAt(entry, "pet_id");
    const auto name = textAt(entry, "name");
    // The pet id is required here and must have the made-to-order form, whereas a request merely
    // goes without it.
    if (id == entry.end() || !id->is_number_integer() || !petId || !isCustomPetId(*petId) || !name)
      continue;
    deliveries.push_back({.id = id->get<int64_t>(), .petId = *petId, .name = *name});
  }
  return deliveries;
}

std::string statusText(const CustomRequestInfo& request) {
  const int64_t total = request.stageTotal.value_or(0);
  // The inner max keeps the upper bound from falling below 0, since clamp needs its bounds in
  // order. With 12 done of 8 the text reads "8/8".
  const int64_t done =
      std::clamp<int64_t>(request.stageDone.value_or(0), 0, std::max<int64_t>(total, 0));
  const auto progress = std::to_string(done) + "/" + std::to_string(total);
  // Progress is shown only while generating, with a positive total and a stage known here;
  // otherwise the plain label "生成中" comes from labelOf at the end.
  if (request.status == CustomStatus::generating && total > 0 && request.stage == "refs")
    return "生成中（参考图 " + progress + "）";
  if (request.status == CustomStatus::generating && total > 0 && request.stage == "video")
    return "生成中（动作 " + progress + "）";
  // The lists show this longer text for a failure, so it must be answered before labelOf, which
  // has only the short one.
  if (request.status == CustomStatus::failed) return "生成失败（我们会联系你处理或退款）";
  return labelOf(request.status);
}

std::string statusText(const CustomRequestInfo& request, std::optional<double> fetching) {
  // A download share counts only for a delivered request; in another state it is ignored.
  if (request.status != CustomStatus::delivered || !fetching) return statusText(request);
  // The share is held to 0 to 1 before rounding, so 0.456 shows 46% and 1.2 shows 100%.
  const auto percent = static_cast<int>(std::lround(std::clamp(*fetching, 0.0, 1.0) * 100));
  return "下载中 " + std::to_string(percent) + "%";
}

}  // namespace moxie::domain
