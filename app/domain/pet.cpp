/*
 * Turns the text of a pet.json into a checked Pet and answers simple questions about pets: names,
 * labels, file paths and which actions loop. parsePet guards the nesting depth, parses the JSON
 * and then takes the fields one by one through the small checkers above it, so a Pet is returned
 * only when every check has passed. Each failure leaves as a PetFormatError, including those of
 * the JSON library. parsePet does not call requireUtf8, so a caller that wants its message must
 * run it first.
 */
#include "domain/pet.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <utility>

#include <nlohmann/json.hpp>

#include "domain/json_limits.h"

namespace moxie::domain {
namespace {

using Json = nlohmann::ordered_json;

// The size is part of the type: with a count larger than the rows, the array would end in empty
// pairs and labelFor would give an empty label for an empty key.
constexpr std::array<std::pair<std::string_view, std::string_view>, 13> kLabels = {{
    {"stand", "站立"},
    {"walk", "行走"},
    {"run", "跑步"},
    {"sleep", "睡觉"},
    {"feed", "喂食"},
    {"play", "玩耍"},
    {"spin", "转圈"},
    {"lick_paw", "舔爪子"},
    {"act_cute", "卖萌"},
    {"pet_head", "摸摸头"},
    {"act_coy", "撒娇"},
    {"dance", "跳舞"},
    {"talk", "说话"},
}};

// The position of a name is the numeric value of its Species, so the order must match the enum:
// "girl" sits at index 3 because Species::girl is 3. Reordering one without the other would
// silently swap species when reading and writing.
constexpr std::array<std::string_view, 6> kSpeciesNames = {"dog",  "cat", "other",
                                                           "girl", "boy", "anime"};
// Indexed by PetOrigin in the same way, so the order here follows that enum.
constexpr std::array<std::string_view, 3> kOriginNames = {"builtin", "custom", "paid"};

// Lower-case ASCII letters, digits and hyphens: "paid-ab12" passes, "Paid_1" fails on its capital
// and its underscore. Used for pet ids and voice ids alike.
bool isIdText(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
  });
}

// Action keys become file names in Pet::actionFile, so neither a dot nor a slash may get through;
// "lick_paw" passes, "walk2" does not.
bool isActionKey(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(),
                                      [](char c) { return (c >= 'a' && c <= 'z') || c == '_'; });
}

// Keeps the cover and card inside the pet's folder, as both are later joined to it. Two dots in a
// row are refused wherever they stand, so "a..png" fails as well as "../a.png".
bool isBareFileName(std::string_view name) {
  return !name.empty() && name.find('/') == std::string_view::npos &&
         name.find('\\') == std::string_view::npos && name.find("..") == std::string_view::npos;
}

// How a JSON value reads inside a message: strings as they are, containers in the familiar
// "[a, b]" and "{key: value}" forms.
std::string textOf(const Json& value) {
  // Recurses once per nesting level; parsePet limits the depth before parsing, which bounds the
  // recursion here.
  switch (value.type()) {
    case Json::value_t::string:
      return value.get<std::string>();
    case Json::value_t::array: {
      std::string text = "[";
      bool first = true;
      for (const auto& element : value) {
        if (!first) text += ", ";
        first = false;
        text += textOf(element);
      }
      return text + "]";
    }
    case Json::value_t::object: {
      std::string text = "{";
      bool first = true;
      for (const auto& [key, element] : value.items()) {
        if (!first) text += ", ";
        first = false;
        text += key + ": " + textOf(element);
      }
      return text + "}";
    }
    default:
      return value.dump();
  }
}

[[noreturn]] void missingOrWrongType(std::string_view key) {
  throw PetFormatError("pet.json \"" + std::string(key) + "\" is missing or has the wrong type");
}

// The type test is passed as a pointer to a Json member function, so one helper serves strings,
// arrays and integers. The returned reference points into `object` and lives only as long as it
// does.
const Json& required(const Json& object, const char* key, bool (Json::*isType)() const noexcept) {
  auto it = object.find(key);
  if (it == object.end() || !((*it).*isType)()) missingOrWrongType(key);
  return *it;
}

std::string requiredString(const Json& object, const char* key) {
  return required(object, key, &Json::is_string).get<std::string>();
}

// Decodes one UTF-8 sequence at `i`; returns the code point, or -1 for a malformed sequence.
int32_t decodeAt(std::string_view bytes, size_t& i) {
  const auto byte = [&](size_t k) { return static_cast<uint8_t>(bytes[k]); };
  const uint8_t lead = byte(i);
  int length;
  int32_t point;
  if (lead < 0x80) {
    ++i;
    return lead;
  } else if ((lead & 0xE0) == 0xC0) {
    length = 2;
    point = lead & 0x1F;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3;
    point = lead & 0x0F;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4;
    point = lead & 0x07;
  } else {
    return -1;
  }
  // Checked before the continuation bytes are read, so a sequence cut off at the end of the text
  // is malformed and not read past.
  if (i + length > bytes.size()) return -1;
  for (int k = 1; k < length; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return -1;
    point = (point << 6) | (byte(i + k) & 0x3F);
  }
  // The smallest code point that needs each length, indexed by length. C0 80 decodes to 0, below
  // the 0x80 that two bytes require, so this overlong form is refused.
  static constexpr int32_t kMinimum[] = {0, 0, 0x80, 0x800, 0x10000};
  if (point < kMinimum[length] || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF))
    return -1;
  i += length;
  return point;
}

// U+FEFF counts as a space here, while the zero-width space U+200B lies just outside the 0x2000 to
// 0x200A range and does not.
bool isSpace(int32_t point) {
  return (point >= 0x09 && point <= 0x0D) || point == 0x20 || point == 0x85 || point == 0xA0 ||
         point == 0x1680 || (point >= 0x2000 && point <= 0x200A) || point == 0x2028 ||
         point == 0x2029 || point == 0x202F || point == 0x205F || point == 0x3000 ||
         point == 0xFEFF;
}

}  // namespace

// Indexes the table without a range check, so `species` must be one of the declared enumerators.
std::string_view nameOf(Species species) {
  return kSpeciesNames[static_cast<size_t>(species)];
}
std::string_view nameOf(PetOrigin origin) {
  return kOriginNames[static_cast<size_t>(origin)];
}
std::string_view nameOf(Facing facing) {
  return facing == Facing::left ? "left" : "right";
}

// The reverse of nameOf: the index found is the enum value. Matching is exact, so "Dog" gives
// nothing.
std::optional<Species> speciesByName(std::string_view name) {
  for (size_t i = 0; i < kSpeciesNames.size(); ++i)
    if (kSpeciesNames[i] == name) return static_cast<Species>(i);
  return std::nullopt;
}

std::optional<PetOrigin> originByName(std::string_view name) {
  for (size_t i = 0; i < kOriginNames.size(); ++i)
    if (kOriginNames[i] == name) return static_cast<PetOrigin>(i);
  return std::nullopt;
}

// Builds the path only: "walk" gives walk.mp4 in the pet's folder, whether or not the pet lists
// that action or the file exists.
std::filesystem::path Pet::actionFile(std::string_view action) const {
  return folder / (std::string(action) + ".mp4");
}

std::optional<std::filesystem::path> Pet::cardFile() const {
  if (!card) return std::nullopt;
  return folder / *card;
}

bool Pet::hasAction(std::string_view action) const {
  return std::find(actions.begin(), actions.end(), action) != actions.end();
}

void requireUtf8(std::string_view bytes) {
  for (size_t i = 0; i < bytes.size();) {
    if (decodeAt(bytes, i) < 0) throw PetFormatError("pet.json is not valid UTF-8");
  }
}

// A malformed sequence counts as visible text and ends the loop, which matters because decodeAt
// would not advance past it.
bool isBlank(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    const int32_t point = decodeAt(text, i);
    if (point < 0 || !isSpace(point)) return false;
  }
  return true;
}

// The order of the checks decides which message a file with several mistakes gets, so moving a
// check changes what is reported.
Pet parsePet(std::string_view text, const std::filesystem::path& folder) {
  if (nestsDeeperThan(text))
    throw PetFormatError("pet.json is not JSON: " + std::string(kTooDeepMessage));
  Json root;
  try {
    root = Json::parse(text);
  } catch (const Json::exception& error) {
    throw PetFormatError(std::string("pet.json is not JSON: ") + error.what());
  }
  if (!root.is_object()) throw PetFormatError("pet.json must be an object");

  // A schema of 1.0 is a floating-point number in JSON and is refused as the wrong type; 2 passes
  // the type test and fails the comparison.
  if (required(root, "schema", &Json::is_number_integer) != 1)
    throw PetFormatError("pet.json schema must be 1");

  Pet pet;
  pet.folder = folder;
  pet.id = requiredString(root, "id");
  if (!isIdText(pet.id)) throw PetFormatError("bad pet id \"" + pet.id + "\"");

  pet.name = requiredString(root, "name");
  if (isBlank(pet.name)) throw PetFormatError("pet name is empty");

  auto species = speciesByName(requiredString(root, "species"));
  if (!species) throw PetFormatError("unknown species");
  pet.species = *species;

  auto origin = originByName(requiredString(root, "origin"));
  if (!origin) throw PetFormatError("unknown origin");
  pet.origin = *origin;

  // The one field whose wrong type is ignored: a blurb that is not a string leaves the text empty
  // and raises no error.
  if (auto blurb = root.find("blurb"); blurb != root.end() && blurb->is_string())
    pet.blurb = blurb->get<std::string>();

  pet.cover = requiredString(root, "cover");
  if (!isBareFileName(pet.cover))
    throw PetFormatError("cover must be a bare file name, got \"" + pet.cover + "\"");

  // An explicit null means the same as leaving the key out, here and for tags, walkFacing and
  // voices.
  if (auto card = root.find("card"); card != root.end() && !card->is_null()) {
    if (!card->is_string() || !isBareFileName(card->get<std::string>()))
      throw PetFormatError("card must be a bare file name, got \"" + textOf(*card) + "\"");
    pet.card = card->get<std::string>();
  }

  if (auto tags = root.find("tags"); tags != root.end() && !tags->is_null()) {
    if (!tags->is_array()) throw PetFormatError("tags must be a list of words");
    for (const auto& tag : *tags) {
      if (!tag.is_string() || isBlank(tag.get<std::string>()))
        throw PetFormatError("tags must be a list of words");
      // Tags beyond the third are dropped but still checked, so a blank fifth tag rejects the
      // whole file.
      if (pet.tags.size() < 3) pet.tags.push_back(tag.get<std::string>());
    }
  }

  for (const auto& element : required(root, "actions", &Json::is_array)) {
    if (!element.is_string() || !isActionKey(element.get<std::string>()))
      throw PetFormatError("bad action key " + textOf(element));
    const auto key = element.get<std::string>();
    // pet.actions holds just the keys accepted so far, which makes hasAction a duplicate test at
    // this point.
    if (pet.hasAction(key)) throw PetFormatError("duplicate action " + key);
    pet.actions.push_back(key);
  }
  if (!pet.hasAction("stand")) throw PetFormatError("actions must include stand");

  // The Pet starts out facing right, so "right" needs no assignment and only has to be told apart
  // from bad values.
  if (auto facing = root.find("walkFacing"); facing != root.end() && !facing->is_null()) {
    if (*facing == "left")
      pet.walkFacing = Facing::left;
    else if (*facing != "right")
      throw PetFormatError("walkFacing must be left or right, got " + textOf(*facing));
  }

  if (auto voices = root.find("voices"); voices != root.end() && !voices->is_null()) {
    if (!voices->is_array()) throw PetFormatError("voices must be a list");
    for (const auto& element : *voices) {
      // find is called on objects only; other elements get end(), and the test below rejects them
      // before `id` is dereferenced.
      auto id = element.is_object() ? element.find("id") : element.end();
      if (!element.is_object() || id == element.end() || !id->is_string() ||
          !isIdText(id->get<std::string>()))
        throw PetFormatError("bad voice id in " + textOf(element));
      // Created before the name is checked so that the next error can say which voice lacks one.
      PetVoice voice{id->get<std::string>(), {}};
      auto name = element.find("name");
      if (name == element.end() || !name->is_string() || isBlank(name->get<std::string>()))
        throw PetFormatError("voice " + voice.id + " has no name");
      voice.name = name->get<std::string>();
      if (std::any_of(pet.voices.begin(), pet.voices.end(),
                      [&](const PetVoice& v) { return v.id == voice.id; }))
        throw PetFormatError("duplicate voice " + voice.id);
      pet.voices.push_back(std::move(voice));
    }
  }
  return pet;
}

std::string labelFor(std::string_view action) {
  for (const auto& [key, label] : kLabels)
    if (key == action) return std::string(label);
  return std::string(action);
}

bool isLooping(std::string_view action) {
  return action == "stand" || action == "walk" || action == "sleep";
}

}  // namespace moxie::domain
