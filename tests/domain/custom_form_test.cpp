// The made-to-order form's rules and the server records it reads: names, open categories, the
// prepared photo's size, the form upload's bytes, tickets, plans and deliveries.
#include <gtest/gtest.h>

#include "domain/custom_form.h"
#include "domain/custom_request.h"

namespace moxie::domain {
namespace {

using Json = nlohmann::ordered_json;

// nameLength trims first and then counts code points, not bytes: the two animal emoji are eight
// bytes of UTF-8 but count as 2, and "Mochi 2" counts 7 because its inner space stays. Eight is
// the longest accepted length.
TEST(CustomForm, NamesCountCodePointsOfTheTrimmedText) {
  struct Case {
    std::string text;
    int length;
    bool accepted;
    // Empty for a blank name even though accepted is false there: a name of length 0 is refused
    // without a message, so only a name that is too long brings its own error text.
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {"小明", 2, true, std::nullopt},
      {"一二三四五六七八", 8, true, std::nullopt},
      {"一二三四五六七八九", 9, false, "名字最多 8 个字"},
      {"   ", 0, false, std::nullopt},
      {"", 0, false, std::nullopt},
      // Ideographic and no-break spaces are trimmed like any other.
      {"\u3000 小明\u00a0\t", 2, true, std::nullopt},
      {"Mochi 2", 7, true, std::nullopt},
      {"🐱🐶", 2, true, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(nameLength(c.text), c.length);
    EXPECT_EQ(nameAccepted(c.text), c.accepted);
    EXPECT_EQ(nameErrorFor(c.text, std::nullopt), c.error);
  }
  EXPECT_EQ(trimmedName("\u3000 小明 "), "小明");
  // A good name still shows the error handed in as the second argument, so a refusal from
  // elsewhere can reach the same field.
  EXPECT_EQ(nameErrorFor("小明", "名字已被占用"), "名字已被占用");
}

TEST(CustomForm, OnlyCatsAndDogsAreOpen) {
  EXPECT_TRUE(openForCustom(Category::cat));
  EXPECT_TRUE(openForCustom(Category::dog));
  // allPets is closed although the pets group is open: the group stands for its single categories,
  // and the collective category itself can't be ordered.
  for (const Category closed : {Category::other, Category::boy, Category::girl, Category::anime,
                                Category::allPets, Category::allPeople})
    EXPECT_FALSE(openForCustom(closed)) << static_cast<int>(closed);
  EXPECT_TRUE(openForCustom(Group::pets));
  EXPECT_FALSE(openForCustom(Group::people));
  // Dog is the first open one, although cat is open too, so the order of the categories matters
  // here. A group with nothing open gives no value.
  EXPECT_EQ(firstOpenCategory(Group::pets), Category::dog);
  EXPECT_EQ(firstOpenCategory(Group::people), std::nullopt);
}

TEST(CustomForm, PhotosArePreparedAtMost2048OnTheLongerSide) {
  struct Case {
    int width, height, preparedWidth, preparedHeight;
  };
  // The longer side is brought down to 2048 and the other by the same ratio: 3000 x 4000 gives
  // 3000 * 2048 / 4000 = 1536. Results are rounded, not cut off: 100 * 2048 / 2049 is 99.95 and
  // gives 100, and 3 * 2048 / 10000 is 0.61 and gives 1, so no side becomes 0. An 800 x 600 photo
  // is never enlarged.
  const Case cases[] = {
      {3000, 4000, 1536, 2048}, {2048, 2048, 2048, 2048}, {4000, 4000, 2048, 2048},
      {4000, 3000, 2048, 1536}, {800, 600, 800, 600},     {10000, 3, 2048, 1},
      {2049, 100, 2048, 100},
  };
  for (const auto& c : cases)
    EXPECT_EQ(preparedSize(c.width, c.height), std::make_pair(c.preparedWidth, c.preparedHeight))
        << c.width << " x " << c.height;
}

TEST(CustomForm, TheFormUploadIsExactlyItsFieldsThenThePhoto) {
  // The boundary is a fixed word followed by both numbers in decimal with nothing between them.
  // The first is the largest unsigned 32-bit value, which would show up as negative if it passed
  // through a signed int.
  const std::string boundary = multipartBoundary(4294967295u, 1765000000123456);
  EXPECT_EQ(boundary, "moxie42949672951765000000123456");
  // These nine bytes hold a line break followed by two dashes, the way a boundary line begins, so
  // the comparison shows that the photo is copied byte for byte, without escaping.
  const std::string jpeg("\xff\xd8\xff\r\n--\xff\xd9", 9);
  const std::string expected =
      "--B\r\n"
      "Content-Disposition: form-data; name=\"key\"\r\n"
      "\r\n"
      "uploads/1/a.jpg\r\n"
      "--B\r\n"
      "Content-Disposition: form-data; name=\"policy\"\r\n"
      "\r\n"
      "签名\r\n"
      "--B\r\n"
      "Content-Disposition: form-data; name=\"file\"; filename=\"photo.jpg\"\r\n"
      "Content-Type: image/jpeg\r\n"
      "\r\n" +
      jpeg +
      "\r\n"
      "--B--\r\n";
  // The fields come in the order given and the file part comes last. The final boundary alone
  // carries two extra dashes, which mark the end of the body.
  EXPECT_EQ(multipartBody("B", {{"key", "uploads/1/a.jpg"}, {"policy", "签名"}}, jpeg), expected);
}

TEST(CustomRecords, TicketsPlansAndDeliveriesSkipWhatDoesNotRead) {
  // Only k1 reads. The others fail on fields that are a list, a field name holding a quote or a
  // line break, which would alter the header multipartBody writes around it, a key that is a
  // number or absent, and an entry that isn't an object.
  const auto tickets = readUploadTickets(Json::parse(R"([
    {"key": "k1", "url": "http://s/upload", "fields": {"z": "1", "a": 2, "n": null, "o": {"x": true}}},
    {"key": "k2", "url": "http://s/upload", "fields": []},
    {"key": "k4", "url": "http://s/upload", "fields": {"a\"; filename=\"x": "1"}},
    {"key": "k5", "url": "http://s/upload", "fields": {"a\r\nX-Evil: 1": "1"}},
    {"key": 3, "url": "http://s/upload", "fields": {}},
    {"url": "http://s/upload", "fields": {}},
    "ticket"
  ])"));
  ASSERT_EQ(tickets.size(), 1u);
  EXPECT_EQ(tickets[0].key, "k1");
  using Fields = std::vector<std::pair<std::string, std::string>>;
  // z stays before a because the JSON type keeps insertion order. A value that isn't a string
  // becomes its JSON text, so null turns into the word null.
  EXPECT_EQ(tickets[0].fields,
            (Fields{{"z", "1"}, {"a", "2"}, {"n", "null"}, {"o", R"({"x":true})"}}))
      << "in the server's order, every value as text";
  EXPECT_TRUE(readUploadTickets(Json::parse(R"({"key": "k"})")).empty());

  const auto plans = readCustomPlans(Json::parse(R"([
    {"code": "pro", "name": "高级版", "subtitle": "更像", "badge": "推荐", "tags": ["快", 1, "真"],
     "features": ["语音"], "feature_count": 12, "fidelity": 95, "revisions": 3, "icon": "pro"},
    {"code": "std", "name": "标准版", "subtitle": 5, "badge": "", "tags": "x",
     "feature_count": "8", "icon": "gold"},
    {"code": "bad"},
    7
  ])"));
  ASSERT_EQ(plans.size(), 2u);
  // The number among the tags is dropped by itself, and the words around it keep their order.
  EXPECT_EQ(plans[0], (CustomPlan{.code = "pro",
                                  .name = "高级版",
                                  .subtitle = "更像",
                                  .badge = "推荐",
                                  .tags = {"快", "真"},
                                  .features = {"语音"},
                                  .featureCount = 12,
                                  .fidelity = 95,
                                  .revisions = 3,
                                  .icon = CustomPlan::Icon::pro}));
  // Beyond code and name a plan is lenient: a numeric subtitle, tags given as a word, a count
  // given as text and an unknown icon all leave the member at its default instead of dropping the
  // plan.
  EXPECT_EQ(plans[1], (CustomPlan{.code = "std", .name = "标准版"}));

  const auto deliveries = readCustomDeliveries(Json::parse(R"([
    {"id": 4, "pet_id": "custom-4-abc", "name": "团子"},
    {"id": 5, "pet_id": "custom-../x", "name": "坏"},
    {"id": 6, "pet_id": "paid-snow", "name": "别人的"},
    {"id": "7", "pet_id": "custom-7", "name": "字"},
    {"id": 8, "pet_id": "custom-8"}
  ])"));
  // The pet id must pass the made-to-order form, which rules out the second and third entries. The
  // fourth has its id as text and the last has no name.
  EXPECT_EQ(deliveries, (std::vector<CustomDelivery>{{4, "custom-4-abc", "团子"}}));
  EXPECT_TRUE(readCustomDeliveries(Json::parse(R"({"id": 4})")).empty());
}

TEST(CustomRecords, ARequestWithAnUnknownStatusIsLeftOutOfTheList) {
  const auto requests = readCustomRequests(Json::parse(R"([
    {"id": 1, "name": "甲", "species": "cat", "status": "paid"},
    {"id": 2, "name": "乙", "species": "cat", "status": "unknown"},
    {"id": 3, "name": "丙", "species": "dog", "status": "delivered", "pet_id": "custom-3-ff"}
  ])"));
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].id, 1);
  EXPECT_EQ(requests[1].petId, "custom-3-ff");
  EXPECT_TRUE(readCustomRequests(Json::parse(R"({"id": 1})")).empty());
  // The prefix has 7 characters, so 57 more make 64, the longest id accepted. At least one
  // character must follow the prefix, and capitals are refused.
  EXPECT_TRUE(isCustomPetId("custom-" + std::string(57, 'a')));
  EXPECT_FALSE(isCustomPetId("custom-" + std::string(58, 'a')));
  EXPECT_FALSE(isCustomPetId("custom-"));
  EXPECT_FALSE(isCustomPetId("custom-A"));
}

}  // namespace
}  // namespace moxie::domain
