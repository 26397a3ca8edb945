// The pets shipped with the program: each is read as the app reads it, is complete, speaks for
// every action, and its clips and recordings are what the app can play.
#include <fstream>

#include <gtest/gtest.h>

#include "services/pet_library.h"
#include "video_probe.h"

namespace moxie {
namespace {

namespace fs = std::filesystem;
using domain::Pet;

const fs::path kBuiltinRoot = MOXIE_BUILTIN_PETS;

// The second root is a path expected to be absent, so the tests see the shipped folder and no pets
// installed on the machine.
std::vector<Pet> shipped() {
  return services::PetLibrary(kBuiltinRoot, "/nonexistent").scan();
}

// Reads up to four bytes as a little-endian number, low byte first: 80 BB 00 00 gives 128 + 187 *
// 256 = 48000. The cast to uint8_t keeps a byte of 0x80 or more from being sign-extended into the
// higher bits. The caller must keep at + bytes within the buffer.
uint32_t le(const std::vector<char>& b, size_t at, int bytes) {
  uint32_t v = 0;
  for (int i = 0; i < bytes; ++i) v |= uint32_t(uint8_t(b[at + i])) << (8 * i);
  return v;
}

// A RIFF/WAVE file of 16-bit mono PCM whose data chunk holds at least a tenth of a second.
::testing::AssertionResult isPlayablePcm(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::vector<char> b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // 44 bytes is the plain header: 12 for RIFF, 24 for the fmt chunk and 8 for the data chunk's id
  // and size. Testing the size first keeps the two tag reads inside the buffer.
  if (b.size() < 44 || std::string(b.data(), 4) != "RIFF" || std::string(b.data() + 8, 4) != "WAVE")
    return ::testing::AssertionFailure() << file << " is not RIFF/WAVE";
  uint32_t rate = 0, bits = 0;
  // Walks the chunks after the 12-byte RIFF header, since others may stand before the data; each
  // opens with a four-byte id and a four-byte size.
  for (size_t at = 12; at + 8 <= b.size();) {
    const std::string id(b.data() + at, 4);
    const uint32_t size = le(b, at + 4, 4);
    if (id == "fmt ") {
      if (le(b, at + 8, 2) != 1) return ::testing::AssertionFailure() << file << " is not PCM";
      if (le(b, at + 10, 2) != 1) return ::testing::AssertionFailure() << file << " is not mono";
      rate = le(b, at + 12, 4);
      bits = le(b, at + 22, 2);
    } else if (id == "data") {
      // A rate still at 0 means no fmt chunk came before the data.
      if (rate == 0 || bits != 16) return ::testing::AssertionFailure() << file << " format";
      if (at + 8 + size > b.size()) return ::testing::AssertionFailure() << file << " is cut";
      // One second of 16-bit mono takes rate * 2 bytes, so at 24000 Hz a recording needs at least
      // 4800.
      if (size < rate * 2 / 10) return ::testing::AssertionFailure() << file << " is too short";
      return ::testing::AssertionSuccess();
    }
    // Chunks are padded to an even length that their size leaves out: a size of 5 moves on by 8 +
    // 5 + 1 = 14 bytes.
    at += 8 + size + (size & 1);
  }
  return ::testing::AssertionFailure() << file << " has no data chunk";
}

TEST(BuiltinPets, TheThreeCharactersAreListedAsShipped) {
  const auto pets = shipped();
  // Stops here on a wrong count, as the checks below index the list and rely on its order.
  ASSERT_EQ(pets.size(), 3u);
  EXPECT_EQ(pets[0].id, "builtin-ragdoll");
  EXPECT_EQ(pets[0].name, "布偶");
  EXPECT_EQ(pets[0].species, domain::Species::cat);
  EXPECT_EQ(pets[0].walkFacing, domain::Facing::right);
  EXPECT_EQ(pets[1].id, "builtin-shiba");
  EXPECT_EQ(pets[1].species, domain::Species::dog);
  EXPECT_EQ(pets[2].id, "builtin-xiaoya");
  EXPECT_EQ(pets[2].name, "小雅");
  EXPECT_EQ(pets[2].species, domain::Species::girl);
  EXPECT_EQ(pets[2].walkFacing, domain::Facing::left);
  ASSERT_TRUE(pets[2].cardFile());
  EXPECT_TRUE(fs::exists(*pets[2].cardFile()));
  for (const auto& pet : pets) {
    EXPECT_EQ(pet.origin, domain::PetOrigin::builtin) << pet.id;
    EXPECT_FALSE(pet.blurb.empty()) << pet.id;
    EXPECT_FALSE(pet.tags.empty()) << pet.id;
    EXPECT_LE(pet.tags.size(), 3u) << pet.id;
  }
}

TEST(BuiltinPets, EachIsCompleteWithTheActionsItsKindNeeds) {
  const std::vector<std::string> animal = {"stand", "walk",     "sleep",    "feed",     "play",
                                           "spin",  "lick_paw", "act_cute", "pet_head", "run"};
  const std::vector<std::string> girl = {"stand", "walk", "sleep",   "act_coy",
                                         "dance", "talk", "pet_head"};
  for (const auto& pet : shipped()) {
    EXPECT_TRUE(services::isComplete(pet)) << pet.id;
    const auto& needed = pet.species == domain::Species::girl ? girl : animal;
    for (const auto& action : needed) EXPECT_TRUE(pet.hasAction(action)) << pet.id << " " << action;
  }
}

TEST(BuiltinPets, ClipsAre720SquareH264At24FramesForTwoToFourSeconds) {
  for (const auto& pet : shipped()) {
    for (const auto& action : pet.actions) {
      const auto info = videokit::probeVideo(pet.actionFile(action));
      ASSERT_TRUE(info) << pet.id << " " << action;
      EXPECT_EQ(info->codec, "h264") << pet.id << " " << action;
      EXPECT_GE(info->width, 720) << pet.id << " " << action;
      EXPECT_EQ(info->width, info->height) << pet.id << " " << action;
      EXPECT_NEAR(info->framesPerSecond, 24, 0.01) << pet.id << " " << action;
      // At 24 frames a second, 48 to 96 frames are the two to four seconds.
      EXPECT_GE(info->frameCount, 48) << pet.id << " " << action;
      EXPECT_LE(info->frameCount, 96) << pet.id << " " << action;
    }
  }
}

TEST(BuiltinPets, EveryActionHasPlayableRecordingsInEveryVoice) {
  for (const auto& pet : shipped()) {
    // Without this check a pet with no voices would pass, as the loop below would not run.
    ASSERT_FALSE(pet.voices.empty()) << pet.id;
    for (const auto& voice : pet.voices) {
      for (const auto& action : pet.actions) {
        const auto lines = services::voiceLines(pet, voice.id, action);
        EXPECT_FALSE(lines.empty()) << pet.id << " " << voice.id << " " << action;
        for (const auto& line : lines) EXPECT_TRUE(isPlayablePcm(line));
      }
    }
  }
}

}  // namespace
}  // namespace moxie
