/*
 * Loads a folder of ready-made pets into memory and describes them as JSON. The constructor parses
 * each sub-folder's pet.json and has petFiles hash what lies below it; a folder that fails is
 * logged and skipped while the others load. After that, find, entry and assets work from memory
 * alone, so a file changed on disk later keeps its old size and hash in the answers.
 */
#include "server/catalog.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>

#include <QCryptographicHash>
#include <QFile>

namespace moxie::server {
namespace {

namespace fs = std::filesystem;

std::string fileSha256(const fs::path& file) {
  QFile in(QString::fromStdString(file.string()));
  if (!in.open(QIODevice::ReadOnly)) throw std::runtime_error("cannot read " + file.string());
  QCryptographicHash hash(QCryptographicHash::Sha256);
  // Reads the file in pieces rather than loading it whole; a read that fails midway throws, so no
  // hash of a partial file gets out.
  if (!hash.addData(&in)) throw std::runtime_error("cannot read " + file.string());
  return hash.result().toHex().toStdString();
}

}  // namespace

std::vector<PetFile> petFiles(const fs::path& folder) {
  std::vector<PetFile> files;
  for (const auto& item : fs::recursive_directory_iterator(folder)) {
    // is_regular_file follows links, so a link to a file passes it and needs the second test.
    if (!item.is_regular_file() || item.is_symlink()) continue;
    const auto relative = fs::relative(item.path(), folder).generic_string();
    files.push_back({relative, item.file_size(), fileSha256(item.path())});
  }
  // Directory iteration has no set order; sorting keeps the list the same from run to run.
  std::sort(files.begin(), files.end(),
            [](const PetFile& a, const PetFile& b) { return a.path < b.path; });
  return files;
}

nlohmann::json assetsJson(const std::string& petId, const std::vector<PetFile>& files,
                          const std::string& prefix) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& file : files)
    list.push_back({{"path", file.path},
                    {"bytes", file.bytes},
                    {"sha256", file.sha256},
                    {"url", prefix + "/" + file.path}});
  return {{"pet_id", petId}, {"files", list}};
}

Catalog::Catalog(const fs::path& folder) : m_folder(folder) {
  std::error_code error;
  // With the error code, a missing folder gives an empty catalog instead of an exception.
  if (!fs::is_directory(folder, error)) return;
  // The code goes into urls unescaped, so only these characters pass: cat_2 does, Cat and my-cat
  // do not.
  static const std::regex code("^[a-z0-9_]+$");
  for (const auto& item : fs::directory_iterator(folder)) {
    const std::string name = item.path().filename().string();
    if (!item.is_directory() || item.is_symlink() || !std::regex_match(name, code)) continue;
    try {
      std::ifstream in(item.path() / "pet.json", std::ios::binary);
      std::stringstream text;
      text << in.rdbuf();
      auto pet = domain::parsePet(text.str(), item.path());
      if (pet.id != "paid-" + name || pet.origin != domain::PetOrigin::paid)
        throw std::runtime_error("its id is not paid-" + name + " or it is not paid");
      // petFiles throws on an unreadable file before push_back runs, so no half-filled character
      // is kept.
      m_characters.push_back({name, std::move(pet), petFiles(item.path())});
    } catch (const std::exception& failure) {
      std::fprintf(stderr, "moxie.server: catalog %s left out: %s\n", name.c_str(), failure.what());
    }
  }
  std::sort(m_characters.begin(), m_characters.end(),
            [](const Character& a, const Character& b) { return a.code < b.code; });
}

// The pointer leads into m_characters, which no method changes after construction.
const Catalog::Character* Catalog::find(const std::string& code) const {
  for (const auto& character : m_characters)
    if (character.code == code) return &character;
  return nullptr;
}

nlohmann::json Catalog::entry(const Character& character, const std::string& base) {
  const auto& pet = character.pet;
  nlohmann::json voices = nlohmann::json::array();
  for (const auto& voice : pet.voices) voices.push_back({{"id", voice.id}, {"name", voice.name}});
  nlohmann::json entry{{"code", character.code},
                       {"name", pet.name},
                       {"species", std::string(domain::nameOf(pet.species))},
                       {"blurb", pet.blurb},
                       {"tags", pet.tags},
                       {"voices", voices},
                       {"actions", pet.actions},
                       {"card_url", nullptr}};
  // Code cat with card a.png gives base + /files/catalog/cat/a.png; without a card the key stays,
  // as null.
  if (pet.card) entry["card_url"] = base + kCatalogFiles + "/" + character.code + "/" + *pet.card;
  return entry;
}

nlohmann::json Catalog::assets(const Character& character, const std::string& base) {
  return assetsJson(character.pet.id, character.files, base + kCatalogFiles + "/" + character.code);
}

}  // namespace moxie::server
