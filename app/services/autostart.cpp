#include "services/autostart.h"

#include <stdexcept>

#include <QByteArray>
#include <QString>

#include "services/json_document.h"
#include "services/log.h"

namespace moxie::services {

Autostart::Autostart(fs::path appData, fs::path executable, fs::path entryFolder)
    : m_file(appData / "autostart.json"),
      m_executable(std::move(executable)),
      m_entry(entryFolder.empty() ? fs::path() : entryFolder / "Moxie.desktop") {}

bool Autostart::wanted() const {
  try {
    const auto document = readJsonDocument(m_file);
    if (!document || !document->is_object()) return false;
    const auto enabled = document->find("enabled");
    return enabled != document->end() && enabled->is_boolean() && enabled->get<bool>();
  } catch (const std::exception&) {
    return false;  // an unreadable choice is no choice
  }
}

void Autostart::apply() const {
  set(wanted());
}

void Autostart::choose(bool on) const {
  try {
    writeJsonAtomic(m_file, Json{{"enabled", on}});
  } catch (const std::exception& error) {
    log::line(log::autostart(), std::string("saving autostart.json failed: ") + error.what());
  }
  set(on);
}

void Autostart::set(bool on) const {
  try {
    if (m_entry.empty()) throw std::runtime_error("no autostart folder (HOME is not set)");
    if (on) {
      writeFileAtomic(m_entry, autostartEntry(m_executable));
    } else {
      std::error_code error;
      fs::remove(m_entry, error);
      if (error) throw std::runtime_error(error.message());
    }
  } catch (const std::exception& error) {
    log::line(log::autostart(),
              std::string("autostart ") + (on ? "on" : "off") + " failed: " + error.what());
  }
}

fs::path autostartFolder(const EnvironmentLookup& lookup) {
  // Relative values are not places: they are ignored, as the base directory rules ask.
  if (auto config = lookup("XDG_CONFIG_HOME"); config && fs::path(*config).is_absolute())
    return fs::path(*config) / "autostart";
  if (auto home = lookup("HOME"); home && fs::path(*home).is_absolute())
    return fs::path(*home) / ".config" / "autostart";
  return {};
}

std::string autostartEntry(const fs::path& executable) {
  const std::string path = executable.string();
  if (!executable.is_absolute()) throw std::invalid_argument("the program's path is not absolute");
  // An entry is UTF-8 text; and launchers disagree on field codes inside quotes, so a path with
  // % cannot be written so that every one of them starts it.
  if (QString::fromUtf8(path).toUtf8() != QByteArray::fromStdString(path))
    throw std::invalid_argument("the program's path is not UTF-8");
  if (path.find('%') != std::string::npos)
    throw std::invalid_argument("the program's path holds a %");
  // Inside the quotes of an Exec value, ", `, $ and \ take a backslash; the value's own escaping
  // then doubles every backslash.
  std::string quoted = "\"";
  for (const char c : path) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
      throw std::invalid_argument("the program's path holds a control character");
    if (c == '"' || c == '`' || c == '$') {
      quoted += "\\\\";
      quoted += c;
    } else if (c == '\\') {
      quoted += "\\\\\\\\";
    } else {
      quoted += c;
    }
  }
  quoted += '"';
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Moxie\n"
         "Name[zh_CN]=萌栖\n"
         "Exec=" +
         quoted +
         "\n"
         "Terminal=false\n"
         "X-GNOME-Autostart-enabled=true\n";
}

}  // namespace moxie::services
