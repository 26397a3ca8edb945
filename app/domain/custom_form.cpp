/*
 * Holds the rules of the made-to-order form: how a name is trimmed and counted, which categories
 * are open, how large a photo is prepared and how the upload body is laid out. The name functions
 * build on one another: codePointAt steps through the UTF-8, trimmedName cuts the ends, nameLength
 * counts what is left, and the two name checks compare that count with the limit. Nothing here
 * keeps state or sends anything.
 */
#include "domain/custom_form.h"

#include <cmath>

#include "domain/plaza.h"

namespace moxie::domain {

namespace {

// One code point at `at`, with its length; a malformed sequence is one byte long.
std::pair<char32_t, size_t> codePointAt(std::string_view text, size_t at) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  // The lead byte's high bits give the length: 110 means two bytes, 1110 three, 11110 four. Other
  // bytes from 0x80 up cannot start a sequence and give 0.
  size_t length = lead < 0x80           ? 1
                  : (lead >> 5) == 0x6  ? 2
                  : (lead >> 4) == 0xe  ? 3
                  : (lead >> 3) == 0x1e ? 4
                                        : 0;
  // The length returned is at least 1 even for a bad or cut-off sequence, so loops that step by it
  // always end.
  if (length == 0 || at + length > text.size()) return {lead, 1};
  char32_t point = length == 1 ? lead : lead & (0x7f >> length);
  for (size_t i = 1; i < length; ++i) {
    if ((byte(at + i) & 0xc0) != 0x80) return {lead, 1};
    // Each following byte adds six bits. For E5 90 8D the lead keeps 5, then 0x150, then 0x540D,
    // which is "名".
    point = (point << 6) | (byte(at + i) & 0x3f);
  }
  return {point, length};
}

bool isWhiteSpace(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f ||
         c == 0x3000 || c == 0xfeff;
}

}  // namespace

std::string trimmedName(std::string_view text) {
  size_t begin = 0, end = 0;
  bool seen = false;
  for (size_t at = 0; at < text.size();) {
    const auto [point, length] = codePointAt(text, at);
    if (!isWhiteSpace(point)) {
      if (!seen) begin = at;
      seen = true;
      // `end` moves past each visible character, so it finishes after the last one and white space
      // inside the name stays.
      end = at + length;
    }
    at += length;
  }
  return seen ? std::string(text.substr(begin, end - begin)) : std::string();
}

int nameLength(std::string_view text) {
  const std::string name = trimmedName(text);
  int count = 0;
  for (size_t at = 0; at < name.size(); at += codePointAt(name, at).second) ++count;
  return count;
}

std::optional<std::string> nameErrorFor(std::string_view text,
                                        const std::optional<std::string>& serverError) {
  // An empty name draws no message here; nameAccepted is what turns it down.
  if (nameLength(text) > kMaxCustomName) return "名字最多 8 个字";
  return serverError;
}

bool nameAccepted(std::string_view text) {
  const int length = nameLength(text);
  return length >= 1 && length <= kMaxCustomName;
}

bool openForCustom(Category category) {
  return category == Category::cat || category == Category::dog;
}

std::optional<Category> firstOpenCategory(Group group) {
  // The category must also map to a species; one that is open but has none is passed over.
  for (const Category category : categoriesOf(group))
    if (speciesOf(category) && openForCustom(category)) return category;
  return std::nullopt;
}

bool openForCustom(Group group) {
  return firstOpenCategory(group).has_value();
}

std::pair<int, int> preparedSize(int width, int height) {
  if (width <= kMaxPreparedSide && height <= kMaxPreparedSide) return {width, height};
  const auto scaled = [](int side, int longer) {
    // The floor of 1 keeps a very thin photo from losing a side: 10000 by 1 would round to 2048 by
    // 0. An ordinary 4032 by 3024 becomes 2048 by 1536.
    return std::max(1, int(std::lround(double(side) * kMaxPreparedSide / longer)));
  };
  if (width < height) return {scaled(width, height), kMaxPreparedSide};
  return {kMaxPreparedSide, scaled(height, width)};
}

std::string multipartBoundary(uint32_t random, int64_t micros) {
  return "moxie" + std::to_string(random) + std::to_string(micros);
}

std::string multipartBody(const std::string& boundary,
                          const std::vector<std::pair<std::string, std::string>>& fields,
                          std::string_view jpeg) {
  std::string body;
  // The extra 512 bytes are only room for the headers and fields; the string still grows if they
  // need more.
  body.reserve(jpeg.size() + 512);
  for (const auto& [name, value] : fields) {
    body += "--" + boundary + "\r\n";
    body += "Content-Disposition: form-data; name=\"" + name + "\"\r\n\r\n";
    body += value + "\r\n";
  }
  body += "--" + boundary + "\r\n";
  body += "Content-Disposition: form-data; name=\"file\"; filename=\"photo.jpg\"\r\n";
  body += "Content-Type: image/jpeg\r\n\r\n";
  body += jpeg;
  // The CR LF before the dashes belongs to the delimiter, not to the photo, and the two dashes
  // after the boundary mark the end of the form.
  body += "\r\n--" + boundary + "--\r\n";
  return body;
}

}  // namespace moxie::domain
