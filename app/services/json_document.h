#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <QLoggingCategory>

#include <nlohmann/json.hpp>

namespace moxie::services {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// The largest document the app reads; anything bigger is not one of its documents.
inline constexpr size_t kMaxDocumentBytes = 16 * 1024 * 1024;

// A file that exists but could not be read (permissions, an I/O error, no descriptors left):
// nothing is known about its content, so it must be left as it is.
class ReadError : public std::runtime_error {
 public:
  explicit ReadError(const std::string& what) : std::runtime_error(what) {}
};

// A document that was read and cannot be used (including one that is not a regular file or is too
// large to be a document); the message names what is wrong.
class FormatError : public std::runtime_error {
 public:
  explicit FormatError(const std::string& what) : std::runtime_error(what) {}
};

// Writes `document` as compact UTF-8 JSON to a fresh temporary file beside `file` (readable by the
// owner only), flushes it to disk, renames it over `file` and flushes the folder. Missing folders
// are created readable by the owner only. A reader sees the old or the new document, never a part;
// two writers never mix their bytes. Throws std::runtime_error on any failure; the previous
// document is then untouched and no temporary file is left.
void writeJsonAtomic(const fs::path& file, const Json& document);

// Writes raw bytes the same atomic way.
void writeFileAtomic(const fs::path& file, const std::string& bytes);

// Puts a finished file that someone else wrote at `temp` in place as `file`: flushes it to disk,
// renames it and flushes the folder, so that after a crash `file` is complete or absent. Throws
// std::runtime_error on failure (`temp` is then left where it is).
void renameIntoPlace(const fs::path& temp, const fs::path& file);

// Creates `folder` and every missing folder above it readable by the owner only. Throws
// std::runtime_error on failure.
void createPrivateFolders(const fs::path& folder);

// Reads a whole regular file of at most `limit` bytes without blocking on pipes or devices. Throws
// ReadError when it cannot be opened or read, FormatError when it is not a regular file or is
// larger than `limit`.
std::string readFileBytes(const fs::path& file, size_t limit = kMaxDocumentBytes);

// The SHA-256 of a whole regular file, read in pieces, as lowercase hexadecimal. Throws ReadError
// when it cannot be read, FormatError when it is not a regular file.
std::string sha256OfFile(const fs::path& file);

// Decodes JSON text; throws FormatError when it is not JSON or nests too deeply.
Json parseJsonDocument(std::string_view text);

// Reads and decodes a JSON document. Empty when the file does not exist; ReadError and FormatError
// as above. The caller checks the top-level type and the fields.
std::optional<Json> readJsonDocument(const fs::path& file);

// Sets an unreadable document aside as file + ".bad" (replacing an older one) and logs why on
// `category`. Never throws.
void quarantine(const fs::path& file, const QLoggingCategory& category, const std::string& error);

}  // namespace moxie::services
