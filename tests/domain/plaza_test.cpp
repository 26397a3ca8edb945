// The library window's pure rules: the discover grid, the pet grid's sizes, the card's main button,
// and the server records it shows (catalog, made-to-order requests, the account's sync line).
#include <gtest/gtest.h>

#include "domain/account_view.h"
#include "domain/catalog_character.h"
#include "domain/custom_request.h"
#include "domain/plaza.h"
#include "local_zone.h"

namespace moxie::domain {

// Failures show the button and the catalog entry as text.
void PrintTo(const MainButton& button, std::ostream* out) {
  *out << "{\"" << button.label << "\", action " << static_cast<int>(button.action)
       << (button.spinner ? ", spinner}" : "}");
}

// The dump is the entry's own JSON form, so a mismatch in a list comparison prints the fields by
// name and shows an absent card as null.
void PrintTo(const CatalogCharacter& character, std::ostream* out) {
  *out << character.toJson().dump();
}

namespace {

using Action = MainButton::Action;
using Strings = std::vector<std::string>;

// ---- Pet grid ----

TEST(PetGrid, ColumnsAreTheWidthOver220BetweenTwoAndSix) {
  // The count is the width divided by 220, rounded down, then held between 2 and 6. 659 gives 2.99
  // and so 2, 660 gives exactly 3, and 1540 gives 7, which is cut to 6. Width 0 still gives 2
  // columns.
  const struct {
    double width;
    int columns;
  } cases[] = {{0, 2},    {300, 2},  {439, 2},  {440, 2},  {659, 2},  {660, 3},
               {1000, 4}, {1319, 5}, {1320, 6}, {1540, 6}, {1600, 6}, {5000, 6}};
  for (const auto& c : cases) EXPECT_EQ(gridColumns(c.width), c.columns) << c.width;
}

TEST(PetGrid, CardHeightFollowsTheCardWidthAndGrowsByTheVoiceLine) {
  // Widths chosen so that every card is 131 or 246 wide: (246 - 16) / 1.15 = 200.
  const struct {
    // Take 774: three columns leave two gaps of 18, so a card is (774 - 36) / 3 = 246 wide. The
    // picture part is (246 - 16) / 1.15 = 200, and a fixed 138 below it makes 338. At 280 the card
    // is 131 wide, which gives 100 + 138 = 238.
    double width;
    int columns;
    double height;
  } cases[] = {{280, 2, 238}, {774, 3, 338}, {1038, 4, 338}, {1302, 5, 338}, {1566, 6, 338}};
  for (const auto& c : cases) {
    // The heights below use the listed column count, so this first proves that the grid would pick
    // the same count at that width. A mismatch ends the test, since the heights would then
    // describe a layout that is not used.
    ASSERT_EQ(gridColumns(c.width), c.columns) << c.width;
    EXPECT_NEAR(cardHeight(c.width, c.columns, false), c.height, 1e-9) << c.width;
    // The voice line adds a flat 30 that does not depend on the card's width.
    EXPECT_NEAR(cardHeight(c.width, c.columns, true), c.height + 30, 1e-9) << c.width;
  }
  // The gaps lie between the cards and not at the edges: (1000 - 3 * 18) / 4 = 236.5.
  EXPECT_NEAR(cardWidth(1000, 4), 236.5, 1e-9);  // three gaps of 18 between four cards
}

// ---- The card ----

TEST(PetCard, MainButtonIsTheFirstRowThatHolds) {
  using enum CardStatus;
  const auto available = DownloadState::available;
  const auto downloading = DownloadState::downloading;
  const auto installed = DownloadState::installed;
  // Each row gives the inputs of mainButtonFor and the button expected from them. The rows run
  // from the strongest rule to the weakest: download state, then files, preparation, companion,
  // and last the two offers to adopt.
  const struct {
    // No value means that the pet is not a catalog character. An installed character falls through
    // to its status just as such a pet does, which is why both kinds appear in the later rows.
    std::optional<DownloadState> download;
    // A fraction from 0 to 1 that counts while downloading. It is rounded to a whole percent, so
    // 0.999 already reads 100% although the download is still running.
    double progress;
    CardStatus status;
    // The species picks the pronoun in the two adopting labels: 它 for animals, TA for girl, boy
    // and anime. The other labels are the same for both kinds.
    Species species;
    // The third value is the spinner, which is off when left out. The preparing row is the one
    // that sets it.
    MainButton button;
  } cases[] = {
      // A catalog character not installed reads as missing files; the download rows come first.
      {available, 0, missing, Species::cat, {"下载", Action::download}},
      {downloading, 0.37, missing, Species::girl, {"下载中 37%", Action::none}},
      {downloading, 0, missing, Species::dog, {"下载中 0%", Action::none}},
      {downloading, 0.999, missing, Species::dog, {"下载中 100%", Action::none}},
      {std::nullopt, 0, missing, Species::dog, {"素材缺失", Action::none}},
      {installed, 0, preparing, Species::cat, {"正在准备…", Action::none, true}},
      {std::nullopt, 0, companion, Species::boy, {"陪伴中", Action::none}},
      {std::nullopt, 0, switchable, Species::girl, {"换TA陪我", Action::adopt}},
      {std::nullopt, 0, switchable, Species::boy, {"换TA陪我", Action::adopt}},
      {installed, 0, switchable, Species::anime, {"换TA陪我", Action::adopt}},
      {std::nullopt, 0, switchable, Species::cat, {"换它陪我", Action::adopt}},
      {std::nullopt, 0, switchable, Species::other, {"换它陪我", Action::adopt}},
      {std::nullopt, 0, adoptable, Species::cat, {"带它回家", Action::adopt}},
      {installed, 0, adoptable, Species::anime, {"带TA回家", Action::adopt}},
  };
  for (const auto& c : cases) {
    const auto button = mainButtonFor(c.download, c.progress, c.status, c.species);
    EXPECT_EQ(button, c.button) << c.button.label;
    // Whether the button can be pressed follows from its action: none means disabled. The label
    // alone does not tell, as 下载 can be pressed and 下载中 cannot.
    EXPECT_EQ(button.enabled(), c.button.action != Action::none) << c.button.label;
  }
}

TEST(PetCard, VoiceLineAndDimmingLeaveOutCatalogCharactersStillToInstall) {
  Pet voiced;
  // One voice is enough for the line to show. The Pet{} check further down has none, and so gets
  // no line even though nothing else hides it.
  voiced.voices = {{"sweet", "甜美"}};
  const std::optional<DownloadState> notCatalog;
  // In both states the character is not on this computer yet. Its status reads as missing, but
  // that is the normal state of something on offer, so the picture keeps its full colour.
  for (const auto state : {DownloadState::available, DownloadState::downloading}) {
    EXPECT_FALSE(showsVoiceLine(voiced, state));
    EXPECT_FALSE(dimsPicture(CardStatus::missing, state));
  }
  EXPECT_TRUE(showsVoiceLine(voiced, DownloadState::installed));
  EXPECT_TRUE(showsVoiceLine(voiced, notCatalog));
  EXPECT_FALSE(showsVoiceLine(Pet{}, notCatalog));

  // For a pet that should be here, missing means that its files are really absent, so it is
  // dimmed. An installed catalog character is treated the same way.
  EXPECT_TRUE(dimsPicture(CardStatus::missing, notCatalog));
  EXPECT_TRUE(dimsPicture(CardStatus::missing, DownloadState::installed));
  EXPECT_FALSE(dimsPicture(CardStatus::adoptable, notCatalog));
}

// ---- The discover grid ----

Pet petOf(const std::string& id, Species species, PetOrigin origin) {
  // The name repeats the id, and the folder is made from it. A catalog placeholder has no such
  // folder, so a test can tell a scanned pet from a placeholder with the same id.
  Pet pet;
  pet.id = id;
  pet.name = id;
  pet.species = species;
  pet.origin = origin;
  pet.folder = "/pets/" + id;
  return pet;
}

// The prefix keeps the name different from the code, so mixing up the two would show. The fields
// not set here keep their defaults, which means no card, tags, voices or actions.
CatalogCharacter characterOf(const std::string& code, Species species) {
  return {.code = code, .name = "名" + code, .species = species};
}

// "I:" + id for an installed pet, "R:" + id for a catalog character's placeholder.
Strings shown(const std::vector<PlazaEntry>& entries) {
  Strings result;
  // Remote entries carry a pet too, with an id built from the catalog code, so both kinds can be
  // listed through entry.pet.id.
  for (const auto& entry : entries)
    result.push_back((entry.isRemote() ? "R:" : "I:") + entry.pet.id);
  return result;
}

// One library holding the combinations that matter for the grid: offered or not, complete or not,
// downloading or not. The order of pets and of catalog is part of the data, since the expected
// lists depend on it.
struct Shelf {
  std::vector<Pet> pets = {
      petOf("builtin-shiba", Species::dog, PetOrigin::builtin),
      petOf("paid-mochi", Species::cat, PetOrigin::paid),  // offered and complete
      petOf("custom-bun", Species::cat, PetOrigin::custom),
      petOf("paid-old", Species::dog, PetOrigin::paid),    // no longer offered, complete
      petOf("paid-gone", Species::cat, PetOrigin::paid),   // no longer offered, incomplete
      petOf("paid-lumi", Species::girl, PetOrigin::paid),  // offered and complete
      petOf("paid-fox", Species::other, PetOrigin::paid),  // offered, files incomplete
      petOf("paid-rex", Species::dog, PetOrigin::paid),    // offered, complete, downloading again
      petOf("paid-relic", Species::dog, PetOrigin::paid),  // not offered, downloading
      petOf("builtin-xiaoya", Species::girl, PetOrigin::builtin),
  };
  // Ids of the pets whose files are all there. paid-gone and paid-fox are left out on purpose: the
  // first has no catalog entry to fall back on, the second has one.
  std::set<std::string> complete = {"builtin-shiba", "paid-mochi", "custom-bun", "paid-old",
                                    "paid-lumi",     "paid-rex",   "paid-relic", "builtin-xiaoya"};
  // This order differs from the order of the same pets above, so the results show which of the two
  // lists decides. kiko and cleo have no installed pet at all.
  std::vector<CatalogCharacter> catalog = {
      characterOf("rex", Species::dog),    characterOf("mochi", Species::cat),
      characterOf("lumi", Species::girl),  characterOf("fox", Species::other),
      characterOf("kiko", Species::anime), characterOf("cleo", Species::cat),
  };
  // Keyed by catalog code, not by pet id: "rex" here belongs to the pet "paid-rex". A code in this
  // map counts as downloading.
  std::map<std::string, double> progress = {{"rex", 0.5}, {"relic", 0.2}};

  // cardOf is not given here, so the grid must also be built without a lookup for cached cards.
  LibraryView view() const { return {pets, complete, catalog, progress}; }
};

TEST(PlazaPets, LocalPetsThenTheCatalogThenInstalledPetsNoLongerOffered) {
  const Shelf shelf;
  // In allPets, the built-in and custom pets come first in scan order. The catalog follows in its
  // own order: rex is a placeholder while it downloads, mochi is installed, fox is incomplete and
  // cleo was never fetched. paid-old ends the list. paid-gone is left out as incomplete and
  // paid-relic as still downloading, with no catalog entry to stand in for either.
  const struct {
    Category category;
    Strings entries;
  } cases[] = {
      {Category::allPets,
       {"I:builtin-shiba", "I:custom-bun", "R:paid-rex", "I:paid-mochi", "R:paid-fox",
        "R:paid-cleo", "I:paid-old"}},
      {Category::dog, {"I:builtin-shiba", "R:paid-rex", "I:paid-old"}},
      {Category::cat, {"I:custom-bun", "I:paid-mochi", "R:paid-cleo"}},
      {Category::other, {"R:paid-fox"}},
      {Category::allPeople, {"I:builtin-xiaoya", "I:paid-lumi", "R:paid-kiko"}},
      {Category::girl, {"I:builtin-xiaoya", "I:paid-lumi"}},
      {Category::anime, {"R:paid-kiko"}},
      {Category::boy, {}},
  };
  // The boy row expects an empty list: a category without pets is a valid result and not an error.
  for (const auto& c : cases)
    EXPECT_EQ(shown(plazaPets(shelf.view(), c.category)), c.entries) << labelOf(c.category);

  // The installed entry is the scanned pet itself, not a placeholder.
  const auto cats = plazaPets(shelf.view(), Category::cat);
  // Index 1 is paid-mochi, right after custom-bun. The folder is set by petOf and by nothing in
  // the catalog, so it proves where the entry came from.
  EXPECT_EQ(cats[1].pet.folder, "/pets/paid-mochi");
}

TEST(PlazaPets, DownloadStateOfACatalogCode) {
  const Shelf shelf;
  // The running download is looked at first, then whether the installed copy is complete, and the
  // rest is available. relic and gone are not in the catalog, which shows that the state does not
  // depend on being offered.
  const struct {
    const char* code;
    DownloadState state;
  } cases[] = {{"rex", DownloadState::downloading},  // an older copy installed does not count
               {"relic", DownloadState::downloading}, {"mochi", DownloadState::installed},
               {"fox", DownloadState::available},  // installed but incomplete
               {"kiko", DownloadState::available},    {"gone", DownloadState::available}};
  for (const auto& c : cases) EXPECT_EQ(downloadStateOf(shelf.view(), c.code), c.state) << c.code;
}

TEST(PlazaPets, CodeOnlyForPaidPetsNamedAfterTheirCode) {
  // Both conditions are needed: the paid origin and the "paid-" prefix. What follows the prefix is
  // the code.
  EXPECT_EQ(codeOf(petOf("paid-mochi", Species::cat, PetOrigin::paid)), "mochi");
  // A bare prefix gives an empty code, which is not the same as no code. A caller that tests just
  // for a value will get "" here.
  EXPECT_EQ(codeOf(petOf("paid-", Species::cat, PetOrigin::paid)), "");
  EXPECT_EQ(codeOf(petOf("paid-mochi", Species::cat, PetOrigin::custom)), std::nullopt);
  EXPECT_EQ(codeOf(petOf("mochi", Species::cat, PetOrigin::paid)), std::nullopt);
}

TEST(PlazaPets, PlaceholderCarriesTheCatalogEntryAndItsCachedCard) {
  Shelf shelf;
  // Without installed pets both catalog characters must come out as placeholders, so the entries
  // below can be addressed by index.
  shelf.pets.clear();
  // The entry is filled in completely, with four tags, voices and actions, to show which of these
  // reach the placeholder pet and which stay behind in the catalog record.
  shelf.catalog = {{.code = "kiko",
                    .name = "琪琪",
                    .species = Species::anime,
                    .blurb = "爱笑",
                    .tags = {"a", "b", "c", "d"},
                    .voices = {{"v", "声"}},
                    .actions = {"stand", "wave"},
                    .cardUrl = "https://cdn/kiko.jpg"},
                   characterOf("cleo", Species::anime)};
  // Taken after the shelf was changed, so that the view shows the new pets and catalog. The copy
  // is not const because the card lookup is added next.
  auto view = shelf.view();
  // Asked by catalog code and not by pet id. No value means that the card has not been cached yet,
  // as for cleo.
  view.cardOf = [](const std::string& code) -> std::optional<std::filesystem::path> {
    if (code == "kiko") return "/cache/cards/kiko.jpg";
    return std::nullopt;
  };
  const auto entries = plazaPets(view, Category::anime);
  // The lines below index into the list, so a wrong size has to stop the test here.
  ASSERT_EQ(entries.size(), 2u);
  const Pet& pet = entries[0].pet;
  // The whole catalog entry travels along in remote, including what the placeholder pet leaves
  // out.
  EXPECT_EQ(entries[0].remote, shelf.catalog[0]);
  EXPECT_EQ(pet.id, "paid-kiko");
  EXPECT_EQ(pet.name, "琪琪");
  EXPECT_EQ(pet.species, Species::anime);
  EXPECT_EQ(pet.origin, PetOrigin::paid);
  EXPECT_EQ(pet.blurb, "爱笑");
  // The placeholder keeps the first three tags; the fourth, "d", is dropped.
  EXPECT_EQ(pet.tags, (Strings{"a", "b", "c"}));
  // Voices and actions are not copied, as the character cannot speak or move before it is
  // installed. They can still be read from remote.
  EXPECT_TRUE(pet.voices.empty());
  EXPECT_TRUE(pet.actions.empty());
  EXPECT_EQ(pet.walkFacing, Facing::right);
  // The picture is the cached file that the lookup returned, not the card's URL.
  EXPECT_EQ(pet.cardFile(), std::filesystem::path("/cache/cards/kiko.jpg"));
  EXPECT_EQ(entries[1].pet.cardFile(), std::nullopt);
}

TEST(PlazaPets, LabelsAndCategoriesOfTheGroups) {
  // The order matters as well as the content: the group's catch-all category comes first, and
  // firstCategoryOf relies on being given that one.
  EXPECT_EQ(categoriesOf(Group::pets),
            (std::vector{Category::allPets, Category::dog, Category::cat, Category::other}));
  EXPECT_EQ(categoriesOf(Group::people),
            (std::vector{Category::allPeople, Category::boy, Category::girl, Category::anime}));
  EXPECT_EQ(firstCategoryOf(Group::people), Category::allPeople);
  EXPECT_EQ(labelOf(Group::pets), "宠物");
  EXPECT_EQ(labelOf(Group::people), "人物");
  const struct {
    Species species;
    const char* label;
  } species[] = {{Species::dog, "狗狗"}, {Species::cat, "猫咪"},  {Species::other, "其他宠物"},
                 {Species::boy, "男生"}, {Species::girl, "女生"}, {Species::anime, "二次元"}};
  for (const auto& s : species) EXPECT_EQ(speciesLabel(s.species), s.label);
}

// ---- Catalog records ----

TEST(Catalog, ReadsEveryFieldAndSkipsBadItems) {
  // The first entry has a bad item in each list: a number among the tags, voices with a numeric id
  // or no name, a null action. Those items go and their neighbours stay. In the second entry whole
  // optional fields have the wrong type, and they read as empty without costing the entry.
  const auto catalog = readCatalog(Json::parse(R"([
    {"code": "mochi_2", "name": "麻薯", "species": "cat", "blurb": "软软的",
     "tags": ["粘人", 1, "安静"],
     "voices": [{"id": "sweet", "name": "甜美"}, {"id": 2, "name": "x"}, "v", {"id": "y"}],
     "actions": ["stand", null, "walk"], "card_url": "https://cdn/mochi.jpg", "extra": 1},
    {"code": "bare", "name": "小白", "species": "dog", "blurb": 5, "tags": "粘人",
     "voices": {}, "card_url": ""},
    {"code": "nocard", "name": "无图", "species": "anime", "card_url": null}
  ])"));
  const std::vector<CatalogCharacter> expected = {
      {.code = "mochi_2",
       .name = "麻薯",
       .species = Species::cat,
       .blurb = "软软的",
       .tags = {"粘人", "安静"},
       .voices = {{"sweet", "甜美"}},
       .actions = {"stand", "walk"},
       .cardUrl = "https://cdn/mochi.jpg"},
      {.code = "bare", .name = "小白", .species = Species::dog},
      {.code = "nocard", .name = "无图", .species = Species::anime},
  };
  EXPECT_EQ(catalog, expected);
  // What the cache keeps reads back the same.
  EXPECT_EQ(readCatalog(Json::parse(catalogToJson(expected).dump())), expected);
  // An absent card is written as an explicit null and not left out, and an empty card_url was read
  // as absent too.
  EXPECT_EQ(expected[1].toJson()["card_url"], nullptr);
}

TEST(Catalog, EntriesBreakingARequiredRuleAreDropped) {
  // The three required members and nothing else. Each bad entry differs from this one in a single
  // point, so its rejection can be put down to that point.
  const Json good = {{"code", "ok"}, {"name", "好"}, {"species", "dog"}};
  const auto with = [&](const char* key, Json value) {
    Json entry = good;
    entry[key] = std::move(value);
    return entry;
  };
  const auto without = [&](const char* key) {
    Json entry = good;
    entry.erase(key);
    return entry;
  };
  // A code may not be empty or hold capitals or hyphens, while the underscore and digit of mochi_2
  // above are fine. A name needs more than white space, and the full-width space U+3000 counts as
  // white space. Species names must match exactly, including case.
  const Json bad[] = {
      with("code", "Mochi"),
      with("code", "mo-chi"),
      with("code", ""),
      with("code", 7),
      without("code"),
      with("name", "   "),
      with("name", "\u3000"),
      with("name", 1),
      without("name"),
      with("species", "fox"),
      with("species", "Dog"),
      without("species"),
      "mochi",
      Json::array({good}),
  };
  for (const auto& entry : bad) {
    // A bad entry gives no value and no exception, which is what lets the list reader skip it and
    // go on.
    EXPECT_EQ(readCatalogCharacter(entry), std::nullopt) << entry.dump();
    // The rest of the list stays.
    EXPECT_EQ(readCatalog(Json::array({entry, good})).size(), 1u) << entry.dump();
  }
  // Json("[]") is a JSON string holding two characters, not an empty list. Like the object, the
  // null and the number it gives an empty catalog.
  for (const Json& notAList : {Json::object({{"0", good}}), Json("[]"), Json(nullptr), Json(3)})
    EXPECT_TRUE(readCatalog(notAList).empty()) << notAList.dump();
}

// ---- Made-to-order requests ----

TEST(CustomRequest, ReadsRequiredAndOptionalMembers) {
  const auto full = readCustomRequest(Json::parse(R"({
    "id": 12, "name": "团团", "species": "cat", "status": "generating",
    "plan_code": "pro", "plan_name": "专业版", "cover_url": "https://cdn/c.jpg",
    "pet_id": "custom-12-abc", "stage": "refs", "stage_done": 2, "stage_total": 5})"));
  // The whole record is compared, so a member put into the wrong field would show as well as one
  // that was lost.
  EXPECT_EQ(full, (CustomRequestInfo{.id = 12,
                                     .name = "团团",
                                     .species = Species::cat,
                                     .status = CustomStatus::generating,
                                     .planCode = "pro",
                                     .planName = "专业版",
                                     .coverUrl = "https://cdn/c.jpg",
                                     .petId = "custom-12-abc",
                                     .stage = "refs",
                                     .stageDone = 2,
                                     .stageTotal = 5}));

  // Optional members of a wrong type read as none.
  const auto loose = readCustomRequest(Json::parse(R"({
    "id": 3, "name": "", "species": "girl", "status": "draft", "plan_code": 1,
    "plan_name": null, "cover_url": [], "pet_id": 5, "stage": false, "stage_done": 1.5,
    "stage_total": "5"})"));
  // An empty name is accepted here, unlike in the catalog. Name and status are not listed because
  // the expected values, "" and draft, are their defaults. 1.5 and "5" are not integers, so both
  // stage counters stay empty.
  EXPECT_EQ(loose, (CustomRequestInfo{.id = 3, .species = Species::girl}));

  const Json good = {{"id", 1}, {"name", "a"}, {"species", "dog"}, {"status", "paid"}};
  const auto with = [&](const char* key, Json value) {
    Json entry = good;
    entry[key] = std::move(value);
    return entry;
  };
  // Required members are strict: one of the wrong type or with an unknown word discards the whole
  // request. Status words are matched exactly, so "Paid" is refused where "paid" is read.
  for (const Json& bad :
       {with("id", "1"), with("id", 1.5), with("name", nullptr), with("species", "fox"),
        with("status", "unknown"), with("status", "Paid"), Json::array({good})})
    EXPECT_EQ(readCustomRequest(bad), std::nullopt) << bad.dump();
  // Proves that the unchanged entry is readable, so each refusal above comes from the one member
  // that was altered.
  ASSERT_TRUE(readCustomRequest(good).has_value());
}

TEST(CustomRequest, PetIdKeptOnlyForAMadeToOrderPet) {
  // After "custom-" come 1 to 57 lower-case letters, digits or hyphens. The prefix has 7
  // characters, so the longest id kept has 7 + 57 = 64 and one of 65 is refused. The id is not
  // trimmed: a leading space makes it invalid.
  const struct {
    std::string petId;
    bool kept;
  } cases[] = {{"custom-abc-123", true},
               {"custom-" + std::string(57, 'a'), true},
               {"custom-" + std::string(58, 'a'), false},
               {"custom-", false},
               {"custom-Abc", false},
               {"custom-a_b", false},
               {"paid-abc", false},
               {" custom-abc", false}};
  for (const auto& c : cases) {
    const Json entry = {
        {"id", 1}, {"name", "a"}, {"species", "dog"}, {"status", "delivered"}, {"pet_id", c.petId}};
    const auto request = readCustomRequest(entry);
    // An unusable pet id does not cost the request, which is still read, just without the id.
    ASSERT_TRUE(request.has_value());
    EXPECT_EQ(request->petId, c.kept ? std::optional(c.petId) : std::nullopt) << c.petId;
  }
}

TEST(CustomRequest, StatusTextShowsTheGenerationStage) {
  using enum CustomStatus;
  const auto request = [](CustomStatus status, std::optional<std::string> stage,
                          std::optional<int64_t> done, std::optional<int64_t> total) {
    return CustomRequestInfo{
        .status = status, .stage = stage, .stageDone = done, .stageTotal = total};
  };
  // The count is held between 0 and the total, so 7 of 5 shows 5/5 and -2 of 4 shows 0/4, and no
  // count shows as 0. Without a positive total or a known stage the brackets disappear. Statuses
  // other than generating ignore the stage, and a draft has no text.
  const struct {
    CustomRequestInfo request;
    const char* text;
  } cases[] = {
      {request(generating, "refs", 2, 5), "生成中（参考图 2/5）"},
      {request(generating, "video", 3, 8), "生成中（动作 3/8）"},
      {request(generating, "video", 7, 5), "生成中（动作 5/5）"},
      {request(generating, "refs", -2, 4), "生成中（参考图 0/4）"},
      {request(generating, "refs", std::nullopt, 3), "生成中（参考图 0/3）"},
      {request(generating, "video", 2, 0), "生成中"},
      {request(generating, "refs", 1, std::nullopt), "生成中"},
      {request(generating, std::nullopt, 1, 3), "生成中"},
      {request(generating, "upscale", 1, 3), "生成中"},
      {request(review, "video", 1, 3), "审核中"},
      {request(paid, std::nullopt, std::nullopt, std::nullopt), "待生成"},
      {request(delivered, std::nullopt, std::nullopt, std::nullopt), "已完成"},
      {request(failed, "video", 1, 3), "生成失败（我们会联系你处理或退款）"},
      {request(draft, std::nullopt, std::nullopt, std::nullopt), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(statusText(c.request), c.text) << c.text;
  // A delivered pet being fetched to this computer shows its download; nothing else does.
  EXPECT_EQ(statusText(request(delivered, std::nullopt, std::nullopt, std::nullopt), 0.374),
            "下载中 37%");
  // Without a progress value there is no download to show, and the ordinary delivered text
  // returns.
  EXPECT_EQ(statusText(request(delivered, std::nullopt, std::nullopt, std::nullopt), std::nullopt),
            "已完成");
  EXPECT_EQ(statusText(request(review, "video", 1, 3), 0.5), "审核中");

  // The two loops together split the statuses used here: a request counts as in production from
  // payment until it is delivered or has failed.
  for (const auto status : {paid, generating, review}) EXPECT_TRUE(inProduction(status));
  for (const auto status : {draft, delivered, failed}) EXPECT_FALSE(inProduction(status));
}

// ---- The account ----

TEST(AccountView, SyncLineInLocalTime) {
  // Sets the local time zone for this scope, so the expected clock times do not depend on the
  // machine running the test.
  testing::LocalZone zone;
  // The 999 milliseconds put each moment at the very end of its second. With second 59 that is as
  // close as possible to the next minute, and the line must still not round up.
  const auto at = [](int month, int day, int hour, int minute, int second) {
    return toMillis(testing::localTime(2024, month, day, hour, minute, second, 999));
  };
  const int64_t morning = at(3, 5, 9, 7, 59);
  // A running sync wins over the time of the last one, and no time at all reads as not yet synced.
  // The second row would jump to 01-01 00:00 if the moment were rounded.
  const struct {
    AccountView view;
    const char* line;
  } cases[] = {
      {{.phoneMasked = "138****0000", .lastSyncAt = morning}, "上次同步：03-05 09:07"},
      {{.phoneMasked = "138****0000", .lastSyncAt = at(12, 31, 23, 59, 59)},
       "上次同步：12-31 23:59"},
      {{.phoneMasked = "138****0000"}, "尚未同步"},
      {{.phoneMasked = "138****0000", .lastSyncAt = morning, .syncing = true}, "同步中…"},
  };
  for (const auto& c : cases) EXPECT_EQ(syncLine(c.view), c.line) << c.line;

  // The same moment an hour west; a moment just before 1970 stays on its own minute.
  testing::LocalZone utc("UTC0");
  // morning is a fixed instant worked out in the first zone, so changing the zone alters the text
  // and not the moment.
  EXPECT_EQ(syncLine({.lastSyncAt = morning}), "上次同步：03-05 08:07");
  // One millisecond before the epoch must be rounded down to its minute. Rounding towards zero
  // would give 01-01 00:00.
  EXPECT_EQ(syncLine({.lastSyncAt = -1}), "上次同步：12-31 23:59");
}

TEST(AccountView, ChannelFormIsLenient) {
  const AccountView view{.phoneMasked = "138****0000", .name = "小明", .lastSyncAt = 42};
  // Compares the text, so the order of the keys and their spelling are fixed too.
  EXPECT_EQ(view.toJson().dump(),
            R"({"phoneMasked":"138****0000","name":"小明","lastSyncAt":42,"syncing":false})");
  EXPECT_EQ(AccountView::fromJson(view.toJson()), view);
  EXPECT_TRUE(view.signedIn());
  EXPECT_EQ(AccountView().toJson().dump(),
            R"({"phoneMasked":null,"name":null,"lastSyncAt":null,"syncing":false})");

  const auto read = AccountView::fromJson(
      Json::parse(R"({"phoneMasked":1,"name":"n","lastSyncAt":1.5,"syncing":"true"})"));
  // Each member is read by itself: a value of the wrong type counts as none, the string "true"
  // does not count as true, and the valid name survives.
  EXPECT_EQ(read, (AccountView{.name = "n"}));
  // Being signed in depends on the masked phone number. A name alone is not enough.
  EXPECT_FALSE(read.signedIn());
  EXPECT_TRUE(AccountView::fromJson(Json::parse(R"({"syncing":true})")).syncing);
  // Anything that is not an object reads as the signed-out default instead of failing.
  EXPECT_EQ(AccountView::fromJson(Json::array()), AccountView());
}

}  // namespace
}  // namespace moxie::domain
