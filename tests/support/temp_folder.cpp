/*
 * Reads and writes whole files as raw bytes, so line endings and zero bytes survive; writing
 * creates missing parent folders and replaces earlier content.
 */
#include "temp_folder.h"

#include <fstream>
#include <sstream>

namespace moxie::testing {

std::string readText(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void writeText(const std::filesystem::path& file, const std::string& text) {
  std::filesystem::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << text;
}

}  // namespace moxie::testing
