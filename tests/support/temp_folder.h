#pragma once

#include <filesystem>
#include <string>

#include <QTemporaryDir>

namespace moxie::testing {

// A fresh folder removed with everything in it when the test ends.
class TempFolder {
 public:
  TempFolder() : m_dir() {}
  std::filesystem::path path() const { return m_dir.path().toStdString(); }
  std::filesystem::path operator/(const std::string& name) const { return path() / name; }

 private:
  QTemporaryDir m_dir;
};

std::string readText(const std::filesystem::path& file);
void writeText(const std::filesystem::path& file, const std::string& text);

}  // namespace moxie::testing
