/*
 * Feeds pet definitions as JSON text to parsePet and checks either the Pet that results or the
 * exact message of the PetFormatError. Most cases start from one valid definition with a single
 * key changed or removed, which ties a message to one field. The text goes through a nesting
 * limit, then the JSON decoder, then the field checks, and the first failure ends it. The closing
 * tests call the nesting counter, the UTF-8 check and the action table directly.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "domain/json_limits.h"
#include "domain/pet.h"

namespace moxie::domain {
namespace {

using Json = nlohmann::ordered_json;

// Fills in every optional field as well, so that a test can remove one and see its default. The
// name is padded with spaces because parsePet is expected to keep them.
Json validPet() {
  return Json::parse(R"({
    "schema": 1, "id": "ragdoll-2", "name": " 布偶 ", "species": "cat", "origin": "builtin",
    "blurb": "软软的", "cover": "cover.png", "card": "card.jpg", "tags": ["温柔", "粘人"],
    "actions": ["stand", "walk", "lick_paw"], "walkFacing": "left",
    "voices": [{"id": "sweet", "name": "甜美"}, {"id": "calm-2", "name": "安静"}]})");
}

// Builds a fresh definition on each call, so changes don't carry over between cases. The key is
// replaced if present and added if not.
Json with(const char* key, Json value) {
  Json pet = validPet();
  pet[key] = std::move(value);
  return pet;
}

Json without(const char* key) {
  Json pet = validPet();
  pet.erase(key);
  return pet;
}

// Turns the outcome into a string that can be compared. Only PetFormatError is caught, so an
// exception of another type escapes and fails the test instead of passing for a refusal.
std::string errorOf(const std::string& text) {
  try {
    parsePet(text, "/pets/x");
  } catch (const PetFormatError& error) {
    return error.what();
  }
  // Matches none of the expected messages, so a definition that is accepted by mistake shows up
  // plainly in the failure.
  return "(parsed)";
}

// Writes the value out as text first, so these cases take the same path through the decoder as a
// real definition.
std::string errorOf(const Json& pet) {
  return errorOf(pet.dump());
}

TEST(ParsePet, ReadsEveryField) {
  const Pet pet = parsePet(validPet().dump(), "/pets/ragdoll");
  EXPECT_EQ(pet.id, "ragdoll-2");
  EXPECT_EQ(pet.name, " 布偶 ");  // kept as written
  EXPECT_EQ(pet.species, Species::cat);
  EXPECT_EQ(pet.origin, PetOrigin::builtin);
  EXPECT_EQ(pet.blurb, "软软的");
  EXPECT_EQ(pet.cover, "cover.png");
  EXPECT_EQ(pet.card, std::optional<std::string>("card.jpg"));
  EXPECT_EQ(pet.tags, (std::vector<std::string>{"温柔", "粘人"}));
  EXPECT_EQ(pet.actions, (std::vector<std::string>{"stand", "walk", "lick_paw"}));
  EXPECT_EQ(pet.walkFacing, Facing::left);
  EXPECT_EQ(pet.voices, (std::vector<PetVoice>{{"sweet", "甜美"}, {"calm-2", "安静"}}));
  // An action's file is its key with .mp4 added, inside the folder given as parsePet's second
  // argument. The cover and the card are joined to that folder under their own names.
  EXPECT_EQ(pet.actionFile("walk"), std::filesystem::path("/pets/ragdoll/walk.mp4"));
  EXPECT_EQ(pet.coverFile(), std::filesystem::path("/pets/ragdoll/cover.png"));
  EXPECT_EQ(pet.cardFile(), std::optional<std::filesystem::path>("/pets/ragdoll/card.jpg"));
}

TEST(ParsePet, OptionalFieldsDefault) {
  Json pet = validPet();
  for (const char* key : {"blurb", "card", "tags", "walkFacing", "voices"}) pet.erase(key);
  const Pet parsed = parsePet(pet.dump(), "/p");
  EXPECT_EQ(parsed.blurb, "");
  EXPECT_FALSE(parsed.card);
  EXPECT_FALSE(parsed.cardFile());
  EXPECT_TRUE(parsed.tags.empty());
  EXPECT_EQ(parsed.walkFacing, Facing::right);
  EXPECT_TRUE(parsed.voices.empty());

  // An explicit null counts as an absent key for these four fields. The required ones differ: a
  // null species is refused in the rejection cases.
  for (const char* key : {"card", "tags", "walkFacing", "voices"}) pet[key] = nullptr;
  pet["blurb"] = 42;  // not a string: empty, never an error
  const Pet nulls = parsePet(pet.dump(), "/p");
  EXPECT_EQ(nulls.blurb, "");
  EXPECT_FALSE(nulls.card);
  EXPECT_EQ(nulls.walkFacing, Facing::right);

  // A fourth tag is cut off rather than refused, and the first three keep their order.
  EXPECT_EQ(parsePet(with("tags", {"a", "b", "c", "d"}).dump(), "/p").tags,
            (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(parsePet(with("walkFacing", "right").dump(), "/p").walkFacing, Facing::right);
  EXPECT_EQ(parsePet(with("schema", Json::parse("1")).dump(), "/p").id, "ragdoll-2");
}

struct Rejection {
  Json pet;
  std::string message;
};

TEST(ParsePet, RejectsWithTheFirstFailingChecksMessage) {
  // The messages are compared whole. The schema must be an integer, so 1.0 counts as a wrong type
  // while 2 gets a message of its own. Two dots in a row are refused in a cover name even without
  // a slash. Ids allow digits and hyphens but no underscore, action keys the reverse. Faulty
  // values appear in a plain form without quotes, such as {name: 甜}. The bare braces in the first
  // voices case build an object, so the lists of voices are spelled with Json::array.
  const std::vector<Rejection> cases = {
      {Json::array(), "pet.json must be an object"},
      {"text", "pet.json must be an object"},
      {without("schema"), R"(pet.json "schema" is missing or has the wrong type)"},
      {with("schema", "1"), R"(pet.json "schema" is missing or has the wrong type)"},
      {with("schema", 1.0), R"(pet.json "schema" is missing or has the wrong type)"},
      {with("schema", 2), "pet.json schema must be 1"},
      {with("id", 7), R"(pet.json "id" is missing or has the wrong type)"},
      {with("id", "Ragdoll"), R"(bad pet id "Ragdoll")"},
      {with("id", ""), R"(bad pet id "")"},
      {with("id", "rag_doll"), R"(bad pet id "rag_doll")"},
      {without("name"), R"(pet.json "name" is missing or has the wrong type)"},
      {with("name", " \t\u3000 "), "pet name is empty"},
      {with("species", "dragon"), "unknown species"},
      {with("species", nullptr), R"(pet.json "species" is missing or has the wrong type)"},
      {with("origin", "Builtin"), "unknown origin"},
      {without("cover"), R"(pet.json "cover" is missing or has the wrong type)"},
      {with("cover", "img/cover.png"), R"(cover must be a bare file name, got "img/cover.png")"},
      {with("cover", "img\\cover.png"), R"(cover must be a bare file name, got "img\cover.png")"},
      {with("cover", "cover..png"), R"(cover must be a bare file name, got "cover..png")"},
      {with("cover", ""), R"(cover must be a bare file name, got "")"},
      {with("card", 5), R"(card must be a bare file name, got "5")"},
      {with("card", "../card.jpg"), R"(card must be a bare file name, got "../card.jpg")"},
      {with("tags", "cute"), "tags must be a list of words"},
      {with("tags", {"cute", "  "}), "tags must be a list of words"},
      {with("tags", {"cute", 3}), "tags must be a list of words"},
      {without("actions"), R"(pet.json "actions" is missing or has the wrong type)"},
      {with("actions", "stand"), R"(pet.json "actions" is missing or has the wrong type)"},
      {with("actions", {"walk"}), "actions must include stand"},
      {with("actions", {"stand", "walk", "stand"}), "duplicate action stand"},
      {with("actions", {"stand", "Walk"}), "bad action key Walk"},
      {with("actions", {"stand", "walk2"}), "bad action key walk2"},
      {with("actions", {"stand", 3}), "bad action key 3"},
      {with("walkFacing", "up"), "walkFacing must be left or right, got up"},
      {with("walkFacing", 1), "walkFacing must be left or right, got 1"},
      {with("voices", {{"id", "x"}}), "voices must be a list"},
      {with("voices", Json::array({Json{{"id", "Sweet"}, {"name", "甜"}}})),
       "bad voice id in {id: Sweet, name: 甜}"},
      {with("voices", Json::array({"sweet"})), "bad voice id in sweet"},
      {with("voices", Json::array({Json{{"name", "甜"}}})), "bad voice id in {name: 甜}"},
      {with("voices", Json::array({Json{{"id", "sweet"}, {"name", "   "}}})),
       "voice sweet has no name"},
      {with("voices", Json::array({Json{{"id", "sweet"}}})), "voice sweet has no name"},
      {with("voices",
            Json::array({Json{{"id", "a"}, {"name", "x"}}, Json{{"id", "a"}, {"name", "y"}}})),
       "duplicate voice a"},
  };
  for (const auto& c : cases) EXPECT_EQ(errorOf(c.pet), c.message) << c.pet.dump();

  // The order of the checks: a bad id is reported before a bad species.
  Json twoFaults = with("id", "X");
  twoFaults["species"] = "dragon";
  EXPECT_EQ(errorOf(twoFaults), R"(bad pet id "X")");
}

TEST(ParsePet, NotJsonCarriesTheDecodersMessage) {
  // The explicit std::string selects the overload taking raw text. A bare literal would convert
  // equally well to Json, and the call would be ambiguous.
  const auto message = errorOf(std::string("{\"schema\": 1,"));
  // rfind with position 0 tests for a prefix. What follows is the decoder's own wording, so only a
  // short phrase of it is looked for.
  EXPECT_EQ(message.rfind("pet.json is not JSON: ", 0), 0u) << message;
  EXPECT_NE(message.find("parse error"), std::string::npos) << message;
}

// A value nested 200,000 levels deep (about 400 KB) once overflowed the stack of the message
// builder and killed the process; such a definition is refused before it is decoded.
TEST(ParsePet, RefusesDeepNestingAnywhereBeforeDecoding) {
  // The brackets balance, so the text is valid JSON and depth is the only thing the decoder stage
  // can object to.
  const std::string deep = std::string(200'000, '[') + std::string(200'000, ']');
  // blurb is included because a wrong type there is otherwise ignored: the refusal depends on the
  // depth and not on the field that holds it.
  for (const char* key : {"walkFacing", "card", "actions", "voices", "blurb"}) {
    // This definition also lacks a name and other required keys, so getting the nesting message
    // shows that the limit is applied before the field checks.
    const auto text = R"({"schema": 1, "id": "p", ")" + std::string(key) + "\": " + deep + "}";
    EXPECT_EQ(errorOf(text), "pet.json is not JSON: nested more than 100 levels deep") << key;
  }
  // A hundred levels is still a definition, judged by its own rules.
  const std::string hundred =
      R"({"schema": 1, "id": "p", "name": "x", "species": "cat", "origin": "custom",)"
      R"( "cover": "c.png", "actions": ["stand"], "walkFacing": )" +
      std::string(99, '[') + std::string(99, ']') + "}";
  // The 99 lists plus the enclosing object make exactly 100 levels, which is allowed. Only the
  // start is compared, since the rest would spell out the nested value.
  EXPECT_EQ(errorOf(hundred).rfind("walkFacing must be left or right, got ", 0), 0u);
}

TEST(JsonLimits, CountsOnlyStructureOutsideStrings) {
  // tooDeep is expected only when the depth exceeds the limit, not when it equals it: three lists
  // with a limit of 2 are too deep, two are not. Objects and lists count alike, so an object in a
  // list in two objects makes 4, over a limit of 3. Closing brackets without an opening one must
  // not wrap the count round or raise it.
  const struct {
    std::string text;
    int limit;
    bool tooDeep;
  } cases[] = {
      {"[[]]", 2, false},
      {"[[[]]]", 2, true},
      {R"({"a": {"b": []}})", 3, false},
      {R"({"a": {"b": [{}]}})", 3, true},
      {R"(["[[[[", "\"[[[["])", 1, false},  // brackets and escaped quotes inside strings
      {R"(["\\", [[]]])", 2, true},         // an escaped backslash ends before the quote
      {"", 0, false},
      {"]]]][", 1, false},  // not JSON, but never deep
  };
  for (const auto& c : cases)
    EXPECT_EQ(nestsDeeperThan(c.text, c.limit), c.tooDeep) << c.text << " / " << c.limit;
}

TEST(RequireUtf8, RejectsMalformedSequences) {
  // Covers sequences of one, three and four bytes, all well formed.
  EXPECT_NO_THROW(requireUtf8("{\"name\": \"布偶 🐱\"}"));
  for (const std::string& bad : {std::string("\xff"), std::string("\xc0\xaf"),  // overlong "/"
                                 std::string("\xed\xa0\x80"),                   // a surrogate
                                 std::string("ab\xe5\xb8")}) {                  // cut short
    // The same exception type that parsePet throws, so one handler covers malformed bytes and a
    // malformed definition.
    EXPECT_THROW(requireUtf8(bad), PetFormatError);
  }
}

TEST(ActionTable, LabelsAndLooping) {
  EXPECT_EQ(labelFor("lick_paw"), "舔爪子");
  EXPECT_EQ(labelFor("act_coy"), "撒娇");
  // An action missing from the table is labelled with its own key, so a new action still has a
  // readable entry. As the last check shows, it also plays once instead of looping.
  EXPECT_EQ(labelFor("backflip"), "backflip");
  for (const char* looping : {"stand", "walk", "sleep"}) EXPECT_TRUE(isLooping(looping));
  for (const char* once : {"run", "feed", "talk", "backflip"}) EXPECT_FALSE(isLooping(once));
}

}  // namespace
}  // namespace moxie::domain
