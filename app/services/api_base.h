#pragma once

#include <string>

#include "services/app_data.h"

namespace moxie::services {

// Where the app's server is unless MOXIE_API_BASE says otherwise: a build setting
// (MOXIE_DEFAULT_API_BASE), by default the reference server on this machine.
std::string defaultApiBase();

// MOXIE_API_BASE with the white space around it trimmed, or the default when that leaves
// nothing; without trailing slashes, so that paths ("/api/...") are appended as they are.
std::string apiBaseFrom(const EnvironmentLookup& lookup);

}  // namespace moxie::services
