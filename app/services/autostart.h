#pragma once

#include <filesystem>
#include <string>

#include "services/app_data.h"

namespace moxie::services {

// Starting with the user's session: the choice in autostart.json, and the freedesktop autostart
// entry "Moxie.desktop" that starts the program at its current path. Failures are logged on
// "moxie.autostart", never thrown.
class Autostart {
 public:
  // `entryFolder` is where session managers look for autostart entries.
  Autostart(std::filesystem::path appData, std::filesystem::path executable,
            std::filesystem::path entryFolder);

  // False without autostart.json, and for anything but {"enabled": true or false}.
  bool wanted() const;
  // Makes the entry follow the stored choice, so that a moved program is registered again.
  void apply() const;
  // Remembers the choice, then adds or removes the entry (even when remembering failed).
  void choose(bool on) const;

  const std::filesystem::path& entryFile() const { return m_entry; }

 private:
  void set(bool on) const;

  std::filesystem::path m_file;
  std::filesystem::path m_executable;
  std::filesystem::path m_entry;
};

// $XDG_CONFIG_HOME/autostart, or ~/.config/autostart; empty when neither is known.
std::filesystem::path autostartFolder(const EnvironmentLookup& lookup);

// The entry's text: `Exec=` holds the path quoted as the freedesktop entry format asks. Throws
// std::invalid_argument for a path no entry can be trusted to start: not absolute, not UTF-8, or
// holding a control character or a %.
std::string autostartEntry(const std::filesystem::path& executable);

}  // namespace moxie::services
