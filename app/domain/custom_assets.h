#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace moxie::domain {

// One file of a delivered pet: where it goes in the pet folder, its exact size and digest, and
// where to fetch it.
struct CustomAsset {
  std::string path;  // "/" between segments; passes isSafeAssetPath
  int64_t bytes = 0;
  std::string sha256;  // lower-case hexadecimal
  std::string url;     // http or https with a host
  friend bool operator==(const CustomAsset&, const CustomAsset&) = default;
};

// A whole delivery: the pet it makes and its files, in the server's order.
struct CustomAssets {
  std::string petId;
  std::vector<CustomAsset> files;
  friend bool operator==(const CustomAssets&, const CustomAssets&) = default;
};

// A relative path that can only name a file inside the pet folder on any platform: 1 to 200
// characters, not ending in ".part", segments of letters, digits, "_", "." and "-" that start
// with a letter, digit or "_" and do not end with ".", and no Windows device name (con, prn, aux,
// nul, com1-9, lpt1-9) in any case and with any extension.
bool isSafeAssetPath(std::string_view path);

// The delivery as the server sent it, or none when anything about it is unusable: a pet id that is
// neither a made-to-order nor a catalog id, no files, a bad file, two paths equal in lower case,
// no "pet.json", or a path that is also a folder of another.
std::optional<CustomAssets> readCustomAssets(const nlohmann::ordered_json& reply);

// Every leading folder of a path and the path itself, in lower case: a/b/c.png gives a, a/b and
// a/b/c.png.
std::vector<std::string> keptNamesOf(std::string_view path);

// Why a delivery is refused before anything of it is fetched; asking again gets the same list,
// so trying again cannot help. `insecureAddress`: a plain http address under an https API base;
// `tooLarge`: sizes past what a pet may hold.
enum class DeliveryRefusal { insecureAddress, tooLarge };

// What the library tells the user about a refused delivery.
std::string noticeOf(DeliveryRefusal refusal);

}  // namespace moxie::domain
