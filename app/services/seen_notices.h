#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "services/json_document.h"

namespace moxie::services {

// seen_notices.json: the made-to-order pets whose "made" notice the user has seen, so that it is
// not shown again, here or (through synchronisation) on another computer. Read at construction,
// saved on every addition. Pet window thread only.
class SeenNotices {
 public:
  // A malformed document is quarantined on "moxie.custom" and nothing counts as seen; one that
  // cannot be read at all is logged, left in place and read again before the next save.
  explicit SeenNotices(const std::filesystem::path& folder);

  const std::vector<std::string>& readyPetIds() const { return m_ready; }
  // Adds the ids not seen yet, in their order, and saves; false when none was new. Throws when
  // the save fails: the ids stay seen in memory.
  bool add(const std::vector<std::string>& petIds);

  // The ids of a document; FormatError names what is wrong.
  static std::vector<std::string> decode(const Json& document);

 private:
  std::filesystem::path m_file;
  std::vector<std::string> m_ready;
  bool m_unread = false;
};

}  // namespace moxie::services
