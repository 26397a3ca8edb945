/*
 * Gives the installation a lasting identifier and greets the server until it is reached.
 * DeviceIdentity::id() treats an empty m_id as not yet loaded: the first call reads device.json or
 * falls back to uuidV4(), and later calls return the cached text. greetServer() shares no state
 * with it and simply repeats the given call.
 */
#include "services/device_identity.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <regex>

#include <QRandomGenerator>

#include "moxie/platform/async.h"
#include "services/json_document.h"
#include "services/log.h"

namespace moxie::services {

std::string uuidV4(const std::function<void(std::array<uint8_t, 16>&)>& fill) {
  std::array<uint8_t, 16> bytes{};
  if (fill) {
    fill(bytes);
  } else {
    std::array<quint32, 4> words{};
    QRandomGenerator::system()->fillRange(words.data(), words.size());
    std::memcpy(bytes.data(), words.data(), bytes.size());
  }
  // The high half becomes version 4 and the low half stays random: 0xAB turns into 0x4B.
  bytes[6] = uint8_t((bytes[6] & 0x0F) | 0x40);
  // The top two bits become binary 10, the UUID variant: 0xFF turns into 0xBF.
  bytes[8] = uint8_t((bytes[8] & 0x3F) | 0x80);
  std::string text;
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
    char pair[3];
    std::snprintf(pair, sizeof pair, "%02x", bytes[i]);
    text += pair;
  }
  return text;
}

const std::string& DeviceIdentity::id() {
  if (!m_id.empty()) return m_id;
  static const std::regex kForm(
      "^[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}$");
  const auto file = m_appData / "device.json";
  try {
    if (const auto document = readJsonDocument(file)) {
      const auto id = document->is_object() ? document->find("deviceId") : document->end();
      if (!document->is_object() || document->value("schema", Json()) != 1 ||
          id == document->end() || !id->is_string() ||
          !std::regex_match(id->get<std::string>(), kForm))
        throw FormatError("bad deviceId");
      m_id = id->get<std::string>();
      // Upper-case digits are accepted but lowered in memory; the file itself is not rewritten.
      std::transform(m_id.begin(), m_id.end(), m_id.begin(),
                     [](unsigned char c) { return char(std::tolower(c)); });
      return m_id;
    }
  } catch (const ReadError& error) {
    // Unreadable is not damaged: left as it is, and this run uses an identifier of its own.
    log::line(log::device(), std::string("device.json unreadable (") + error.what() + ")");
    m_id = uuidV4();
    return m_id;
  } catch (const std::exception& error) {
    quarantine(file, log::device(), error.what());
  }
  m_id = uuidV4();
  try {
    writeJsonAtomic(file, Json{{"schema", 1}, {"deviceId", m_id}});
  } catch (const std::exception& error) {
    // Not fatal: the new identifier stays in m_id and serves for this run.
    log::line(log::device(), std::string("device.json save failed: ") + error.what());
  }
  return m_id;
}

QCoro::Task<> greetServer(const platform::Scope& scope,
                          std::function<QCoro::Task<ApiResult>()> hello) {
  // Just ApiOffline repeats the loop; another kind of result ends it, errors included.
  while (std::holds_alternative<ApiOffline>(co_await hello()))
    co_await platform::sleepFor(scope, kGreetAgain);
}

}  // namespace moxie::services
