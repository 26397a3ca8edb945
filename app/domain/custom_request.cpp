#include "domain/custom_request.h"

#include <algorithm>
#include <regex>

namespace moxie::domain {

using Json = nlohmann::ordered_json;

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
  if (!id || !name || !species || !status) return std::nullopt;
  const auto kind = speciesByName(*species);
  const auto state = customStatusByName(*status);
  if (!kind || !state) return std::nullopt;

  static const std::regex kPetId("^custom-[a-z0-9-]{1,57}$");
  CustomRequestInfo request{.id = *id, .name = *name, .species = *kind, .status = *state};
  request.planCode = text("plan_code");
  request.planName = text("plan_name");
  request.coverUrl = text("cover_url");
  if (auto petId = text("pet_id"); petId && std::regex_match(*petId, kPetId))
    request.petId = std::move(petId);
  request.stage = text("stage");
  request.stageDone = integer("stage_done");
  request.stageTotal = integer("stage_total");
  return request;
}

std::string statusText(const CustomRequestInfo& request) {
  const int64_t total = request.stageTotal.value_or(0);
  const int64_t done =
      std::clamp<int64_t>(request.stageDone.value_or(0), 0, std::max<int64_t>(total, 0));
  const auto progress = std::to_string(done) + "/" + std::to_string(total);
  if (request.status == CustomStatus::generating && total > 0 && request.stage == "refs")
    return "生成中（参考图 " + progress + "）";
  if (request.status == CustomStatus::generating && total > 0 && request.stage == "video")
    return "生成中（动作 " + progress + "）";
  if (request.status == CustomStatus::failed) return "生成失败（我们会联系你处理或退款）";
  return labelOf(request.status);
}

}  // namespace moxie::domain
