/*
 * Checks the server's description of a delivered pet before it is used as a list of files.
 * readCustomAssets tests the pet id, passes each item through readAsset, and then checks the paths
 * against each other. The result is all or nothing: one unusable file refuses the whole delivery.
 * Paths are compared in lower case throughout, so names that differ only in case count as the same
 * file.
 */
#include "domain/custom_assets.h"

#include <algorithm>
#include <cctype>
#include <regex>
#include <set>

namespace moxie::domain {

namespace {

// ASCII only, whatever the locale says.
std::string lower(std::string_view text) {
  std::string result(text);
  for (char& c : result)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return result;
}

bool isSafeSegment(const std::string& segment) {
  // The first-character rule below also refuses "." and "..", which keeps a path from climbing out
  // of its folder.
  if (segment.empty() || segment.back() == '.') return false;
  const unsigned char first = static_cast<unsigned char>(segment.front());
  if (!(std::isalnum(first) || first == '_')) return false;
  // isalnum follows the C locale and may accept bytes from 0x80 up, so those are refused
  // separately.
  for (unsigned char c : segment)
    if (!(std::isalnum(c) || c == '_' || c == '.' || c == '-') || c >= 0x80) return false;
  static const std::regex kDevice("^(con|prn|aux|nul|com[1-9]|lpt[1-9])$");
  // The stem ends at the first dot, so "con.tar.gz" is tested as "con" and refused, while
  // "console.png" gives "console" and passes.
  const std::string stem = lower(segment.substr(0, segment.find('.')));
  return !std::regex_match(stem, kDevice);
}

bool isHttpUrl(const std::string& url) {
  // scheme://host[...]: a host of at least one character that is not a separator.
  static const std::regex kUrl(
      "^(https?)://([^/?#@\\s]+@)?[^/?#:@\\s\\[]+(:[0-9]{1,5})?([/?#].*)?$", std::regex::icase);
  static const std::regex kIpv6("^(https?)://\\[[0-9A-Fa-f:.]+\\](:[0-9]{1,5})?([/?#].*)?$",
                                std::regex::icase);
  return std::regex_match(url, kUrl) || std::regex_match(url, kIpv6);
}

std::optional<CustomAsset> readAsset(const nlohmann::ordered_json& item) {
  if (!item.is_object()) return std::nullopt;
  const auto path = item.find("path");
  const auto bytes = item.find("bytes");
  const auto sha = item.find("sha256");
  const auto url = item.find("url");
  if (path == item.end() || !path->is_string() || !isSafeAssetPath(path->get<std::string>()))
    return std::nullopt;
  if (bytes == item.end() || !bytes->is_number_integer() || bytes->get<int64_t>() < 0)
    return std::nullopt;
  if (sha == item.end() || !sha->is_string()) return std::nullopt;
  static const std::regex kSha("^[0-9a-f]{64}$");
  // Lowering comes before the match, so a digest sent in capitals is accepted and stored in lower
  // case.
  std::string digest = lower(sha->get<std::string>());
  if (!std::regex_match(digest, kSha)) return std::nullopt;
  if (url == item.end() || !url->is_string() || !isHttpUrl(url->get<std::string>()))
    return std::nullopt;
  return CustomAsset{path->get<std::string>(), bytes->get<int64_t>(), std::move(digest),
                     url->get<std::string>()};
}

}  // namespace

bool isSafeAssetPath(std::string_view path) {
  if (path.empty() || path.size() > 200) return false;
  const std::string lowered = lower(path);
  if (lowered.size() >= 5 && lowered.ends_with(".part")) return false;
  size_t start = 0;
  while (true) {
    // Each round takes the text up to the next slash. A leading, trailing or doubled slash yields
    // an empty segment, which isSafeSegment refuses; "a//b" fails on its second round.
    const size_t slash = path.find('/', start);
    const std::string segment(
        path.substr(start, slash == std::string_view::npos ? slash : slash - start));
    if (!isSafeSegment(segment)) return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

std::vector<std::string> keptNamesOf(std::string_view path) {
  std::vector<std::string> names;
  const std::string lowered = lower(path);
  // Each slash closes one leading folder, so the names run from the shortest to the full path,
  // which is always last. readCustomAssets relies on that order.
  for (size_t slash = lowered.find('/'); slash != std::string::npos;
       slash = lowered.find('/', slash + 1))
    names.push_back(lowered.substr(0, slash));
  names.push_back(lowered);
  return names;
}

std::optional<CustomAssets> readCustomAssets(const nlohmann::ordered_json& reply) {
  if (!reply.is_object()) return std::nullopt;
  const auto petId = reply.find("pet_id");
  if (petId == reply.end() || !petId->is_string()) return std::nullopt;
  static const std::regex kCustom("^custom-[a-z0-9-]{1,57}$");
  static const std::regex kPaid("^paid-[a-z0-9_]{1,57}$");
  const std::string id = petId->get<std::string>();
  if (!std::regex_match(id, kCustom) && !std::regex_match(id, kPaid)) return std::nullopt;
  const auto files = reply.find("files");
  if (files == reply.end() || !files->is_array() || files->empty()) return std::nullopt;

  CustomAssets assets{.petId = id};
  std::set<std::string> paths;
  for (const auto& item : *files) {
    auto asset = readAsset(item);
    // insert reports false when the lower-case path is already there, so "a/B.png" after "a/b.png"
    // refuses the delivery.
    if (!asset || !paths.insert(lower(asset->path)).second) return std::nullopt;
    assets.files.push_back(std::move(*asset));
  }
  if (!paths.contains("pet.json")) return std::nullopt;
  for (const auto& path : paths) {
    const auto names = keptNamesOf(path);
    // The loop stops before the last name because that is the path itself, which is always in the
    // set. With files "a" and "a/b.png", the second gives the folder "a", which is also a file, so
    // both could not exist on disk.
    for (size_t i = 0; i + 1 < names.size(); ++i)
      if (paths.contains(names[i])) return std::nullopt;
  }
  return assets;
}

std::string noticeOf(DeliveryRefusal refusal) {
  switch (refusal) {
    case DeliveryRefusal::insecureAddress:
      return "下载地址不安全，已停止下载";
    case DeliveryRefusal::tooLarge:
      return "文件过大，已停止下载";
  }
  // Reached only for a value outside the enumerators; the switch has no default.
  return "下载失败，请重试";
}

}  // namespace moxie::domain
