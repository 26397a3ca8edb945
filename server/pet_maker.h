#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace moxie::server {

// Makes a complete pet from a photo, as production would deliver it: the photo cut out with a
// soft round mask and animated for each action over pure green, every clip H.264 in MP4, the
// cut-out as the cover. People get dance and act_coy, animals feed, play and act_cute. Writes into
// `folder` (created); throws std::runtime_error when the photo cannot be read or a file written.
void makePetFromPhoto(const std::filesystem::path& photo, const std::filesystem::path& folder,
                      const std::string& petId, const std::string& name,
                      const std::string& species);

// The actions a made pet of `species` has.
std::vector<std::string> madeActions(const std::string& species);

}  // namespace moxie::server
