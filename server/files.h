#pragma once

#include <filesystem>
#include <string>

namespace moxie::server {

// What the server writes in its data folder is its owner's alone, whatever the umask: files 0600,
// folders 0700. The data folder itself keeps what its operator gave it.

// Makes `folder` and the parents it lacks, each 0700; folders already there are left as they are.
// Throws std::filesystem::filesystem_error.
void makePrivateFolders(const std::filesystem::path& folder);

// Writes `bytes` to a new file (never one already there, nor through a link), 0600, flushed to
// disk. A failed write removes what it began. Throws std::runtime_error.
void writeNewPrivateFile(const std::filesystem::path& file, const std::string& bytes);

// Makes every file below `folder` 0600 and every folder 0700, `folder` included; links are left.
void makePrivate(const std::filesystem::path& folder);

}  // namespace moxie::server
