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
// The readable requests of a list, in its order; anything but a list reads as none.
std::vector<CustomRequestInfo> readCustomRequests(const nlohmann::ordered_json& data);

// "custom-" and 1 to 57 of a-z, 0-9 and "-".
bool isCustomPetId(std::string_view id);

// One permission to upload one photo: POST the form fields, in order, and the file to `url`.
struct UploadTicket {
  std::string key;
  std::string url;
  std::vector<std::pair<std::string, std::string>> fields;
  friend bool operator==(const UploadTicket&, const UploadTicket&) = default;
};
// The valid tickets of a list; field values that are not text are kept as their JSON text.
std::vector<UploadTicket> readUploadTickets(const nlohmann::ordered_json& data);

// A way of producing the pet, chosen on the plan screen.
struct CustomPlan {
  enum class Icon { standard, pro };
  std::string code;
  std::string name;
  std::string subtitle;
  std::optional<std::string> badge;
  std::vector<std::string> tags;
  std::vector<std::string> features;
  int64_t featureCount = 0;
  int64_t fidelity = 0;
  int64_t revisions = 0;
  Icon icon = Icon::standard;
  friend bool operator==(const CustomPlan&, const CustomPlan&) = default;
};
std::vector<CustomPlan> readCustomPlans(const nlohmann::ordered_json& data);

// A finished pet waiting for this account.
struct CustomDelivery {
  int64_t id = 0;
  std::string petId;
  std::string name;
  friend bool operator==(const CustomDelivery&, const CustomDelivery&) = default;
};
std::vector<CustomDelivery> readCustomDeliveries(const nlohmann::ordered_json& data);
// What the lists show for the request's progress.
std::string statusText(const CustomRequestInfo& request);
// The same, while the delivered pet is being fetched to this computer (`fetching`, 0 to 1): the
// download's progress as a card shows it.
std::string statusText(const CustomRequestInfo& request, std::optional<double> fetching);

}  // namespace moxie::domain
