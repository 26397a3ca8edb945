#pragma once

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

#include <QLoggingCategory>

#include <nlohmann/json.hpp>

namespace moxie::services {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// A document that exists but cannot be used; the message names what is wrong.
class FormatError : public std::runtime_error {
 public:
  explicit FormatError(const std::string& what) : std::runtime_error(what) {}
};

// Writes `document` as compact UTF-8 JSON to file + ".tmp", flushes it to disk and renames it over
// `file`, creating the parent folders first. A reader sees the old or the new document, never a
// part. Throws std::runtime_error on any failure; the previous document is then untouched.
void writeJsonAtomic(const fs::path& file, const Json& document);

// Writes raw bytes the same atomic way.
void writeFileAtomic(const fs::path& file, const std::string& bytes);

// Reads a whole file; throws std::runtime_error when it cannot be read.
std::string readFileBytes(const fs::path& file);

// Reads and decodes a JSON document. Empty when the file does not exist; throws FormatError when it
// cannot be read or is not JSON. The caller checks the top-level type and the fields.
std::optional<Json> readJsonDocument(const fs::path& file);

// Sets an unreadable document aside as file + ".bad" (replacing an older one) and logs why on
// `category`. Never throws.
void quarantine(const fs::path& file, const QLoggingCategory& category, const std::string& error);

}  // namespace moxie::services
