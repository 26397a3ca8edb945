#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "domain/pet.h"

namespace moxie::domain {

// Where a made-to-order request stands on the server.
enum class CustomStatus { draft, paid, generating, review, delivered, failed };

std::optional<CustomStatus> customStatusByName(std::string_view name);
// "待生成", "生成中", "审核中", "已完成", "生成失败"; empty for a draft.
std::string labelOf(CustomStatus status);
// Paid, generating or under review: the list is worth reloading.
bool inProduction(CustomStatus status);

struct CustomRequestInfo {
  int64_t id = 0;
  std::string name;
  Species species = Species::other;
  CustomStatus status = CustomStatus::draft;
  std::optional<std::string> planCode;
  std::optional<std::string> planName;
  std::optional<std::string> coverUrl;
  std::optional<std::string> petId;
  std::optional<std::string> stage;
  std::optional<int64_t> stageDone;
  std::optional<int64_t> stageTotal;
  friend bool operator==(const CustomRequestInfo&, const CustomRequestInfo&) = default;
};

// None when a required member is missing or wrong; optional members of a wrong type read as none.
std::optional<CustomRequestInfo> readCustomRequest(const nlohmann::ordered_json& entry);
// What the lists show for the request's progress.
std::string statusText(const CustomRequestInfo& request);

}  // namespace moxie::domain
