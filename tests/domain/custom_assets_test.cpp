// Delivered file lists: the path rule and the reading rules, with hostile entries.
#include <gtest/gtest.h>

#include "domain/custom_assets.h"

namespace moxie::domain {
namespace {

using Json = nlohmann::ordered_json;

// Device names such as con, lpt1 and com9 are refused in either case, judged by the part before
// the first dot: "Com9.tar.gz" fails on "Com9", while "con1.json" and "aux_1.png" pass because the
// whole part must match.
TEST(AssetPaths, OnlyPathsThatStayInsideThePetFolderAnywhere) {
  // The 200 and 201 character entries pin the length limit from both sides. The NUL entry passes
  // its length of 3 explicitly; built from the bare literal it would shrink to "a" and no longer
  // test an embedded NUL.
  const std::pair<std::string, bool> cases[] = {
      {"pet.json", true},
      {"voices/sweet/feed-1.wav", true},
      {"aux_1.png", true},
      {"con1.json", true},
      {"_a.b-c", true},
      {std::string(200, 'a'), true},
      {std::string(201, 'a'), false},
      {"", false},
      {"../x", false},
      {"a/../x", false},
      {"a//b", false},
      {"a/.", false},
      {".", false},
      {"/etc/passwd", false},
      {"a\\b", false},
      {"con.png", false},
      {"CON", false},
      {"LPT1", false},
      {"Com9.tar.gz", false},
      {"x.PART", false},
      {"x.part", false},
      {"stand.mp4.", false},
      {".hidden", false},
      {"-dash", false},
      {std::string("a\0b", 3), false},
      {"caf\xc3\xa9.png", false},  // é
      {"p\xd0\xb5t.json", false},  // a Cyrillic е that looks like e
      {"a b.png", false},
  };
  for (const auto& [path, safe] : cases) EXPECT_EQ(isSafeAssetPath(path), safe) << path;
}

// Builds an entry that is valid in each field, so a test can spoil one field and know what caused
// the rejection. The digest is upper case to exercise the lower-casing.
Json file(const std::string& path) {
  return {{"path", path},
          {"bytes", 3},
          {"sha256", std::string(64, 'A')},
          {"url", "https://cdn.example.com/" + path}};
}

TEST(Deliveries, AnyUnusablePartRejectsTheWholeDelivery) {
  const Json good = {{"pet_id", "paid-snow"}, {"files", {file("pet.json"), file("img/a.png")}}};
  const auto read = readCustomAssets(good);
  // Must stop the test here on failure, since the lines below dereference the result.
  ASSERT_TRUE(read);
  EXPECT_EQ(read->petId, "paid-snow");
  EXPECT_EQ(read->files[0].sha256, std::string(64, 'a')) << "digests are lower-cased";
  EXPECT_EQ(read->files[1].path, "img/a.png");
  EXPECT_TRUE(readCustomAssets({{"pet_id", "custom-1a2b"}, {"files", {file("pet.json")}}}));

  // Keeps the pet id valid, so a rejection can only come from the file list.
  const auto with = [&](Json files) { return Json{{"pet_id", "paid-snow"}, {"files", files}}; };
  Json badSize = file("a.png");
  // A negative number read straight into an unsigned type would wrap to a huge size instead of
  // failing.
  badSize["bytes"] = -1;
  Json badDigest = file("a.png");
  badDigest["sha256"] = "abc";
  Json badUrl = file("a.png");
  badUrl["url"] = "file:///etc/passwd";
  Json noHost = file("a.png");
  noHost["url"] = "https:///x";
  // Bad entries sit beside a valid pet.json, otherwise its absence would reject the list and hide
  // the rule under test. "IMG" clashes with "img/a.png" because a case-insensitive disk cannot
  // hold both a file and a folder of that name.
  const std::pair<const char*, Json> cases[] = {
      {"not an object", Json::array()},
      {"a pet id of another kind", {{"pet_id", "builtin-ragdoll"}, {"files", {file("pet.json")}}}},
      {"an id that climbs out", {{"pet_id", "paid-../x"}, {"files", {file("pet.json")}}}},
      {"no files", with(Json::array())},
      {"no pet.json", with({file("a.png")})},
      {"Pet.json and pet.json", with({file("pet.json"), file("Pet.json")})},
      {"a file that is also a folder", with({file("pet.json"), file("img"), file("img/a.png")})},
      {"a folder named in another case", with({file("pet.json"), file("IMG"), file("img/a.png")})},
      {"an unsafe path", with({file("pet.json"), file("../a.png")})},
      {"a negative size", with({file("pet.json"), badSize})},
      {"a short digest", with({file("pet.json"), badDigest})},
      {"a file address", with({file("pet.json"), badUrl})},
      {"no host", with({file("pet.json"), noHost})},
  };
  for (const auto& [what, reply] : cases) EXPECT_FALSE(readCustomAssets(reply)) << what;
}

}  // namespace
}  // namespace moxie::domain
