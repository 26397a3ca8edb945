#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace moxie::server {

// Makes a complete pet from a photo, as production delivers it: the photo's subject cut out
// (GrabCut) and animated with a motion and props of its own for each action over pure green, every
// clip H.264 in MP4 at 720 × 720 and 24 frames a second, the cut-out on a backdrop as the cover.
// People get dance and act_coy, animals feed, play and act_cute. Writes into `folder` (created);
// throws std::runtime_error when the photo cannot be read or a file written. Takes seconds: run
// it off any thread that answers requests.
void makePetFromPhoto(const std::filesystem::path& photo, const std::filesystem::path& folder,
                      const std::string& petId, const std::string& name,
                      const std::string& species);

// The actions a made pet of `species` has.
std::vector<std::string> madeActions(const std::string& species);

}  // namespace moxie::server
