#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "domain/library.h"

namespace moxie::domain {

// The made-to-order form's rules.
inline constexpr int kMaxCustomName = 8;
inline constexpr int kMaxCustomPhotos = 3;
inline constexpr int kMaxPreparedSide = 2048;

// The text without leading and trailing white space (Unicode's, the ideographic space included).
std::string trimmedName(std::string_view text);
// Unicode code points of the trimmed text; malformed UTF-8 counts one per byte.
int nameLength(std::string_view text);
// "名字最多 8 个字" for a name that is too long, else the server's complaint about it.
std::optional<std::string> nameErrorFor(std::string_view text,
                                        const std::optional<std::string>& serverError);
bool nameAccepted(std::string_view text);

// Only cats and dogs are made to order for now; a group is open when one of its categories is.
bool openForCustom(Category category);
bool openForCustom(Group group);
// The open category a group switches to, if any.
std::optional<Category> firstOpenCategory(Group group);

// The size a photo is prepared at: unchanged when both sides fit 2048, else the longer side
// (the width for a square) becomes 2048 and the other keeps the proportions.
std::pair<int, int> preparedSize(int width, int height);

// "moxie" + the random number + the time in microseconds, both in decimal.
std::string multipartBoundary(uint32_t random, int64_t micros);
// The form upload: every field, then the file part "photo.jpg", lines ended by CR LF.
std::string multipartBody(const std::string& boundary,
                          const std::vector<std::pair<std::string, std::string>>& fields,
                          std::string_view jpeg);

}  // namespace moxie::domain
