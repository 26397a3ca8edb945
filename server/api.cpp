#include "server/api.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>
#include <regex>
#include <set>
#include <stdexcept>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <unistd.h>

#include <QCryptographicHash>
#include <QMessageAuthenticationCode>
#include <QRandomGenerator>
#include <QString>

#include <nlohmann/json.hpp>
#include "domain/json_limits.h"
#include "domain/pet.h"
#include "server/files.h"
#include "server/http_server.h"
#include "server/production.h"
#include "server/sync_merge.h"

namespace moxie::server {
namespace {

using Json = nlohmann::json;

constexpr int64_t kCodeLifeMs = 5 * 60 * 1000;
constexpr int64_t kResendAfterMs = 60 * 1000;
constexpr int64_t kHourMs = 60 * 60 * 1000;
constexpr int64_t kDayMs = 24 * kHourMs;
constexpr int kCodesPerHour = 5;
constexpr int kGuesses = 5;
// Writers of one user's document that may come first before a sync gives up.
constexpr int kSyncRounds = 50;

// A refusal with its envelope code, HTTP status and data.
struct Refusal : std::runtime_error {
  Refusal(int status, int code, const std::string& message, Json data = nullptr)
      : std::runtime_error(message), status(status), code(code), data(std::move(data)) {}
  int status;
  int code;
  Json data;
};

Refusal badRequest(const std::string& message, const std::string& field = {}) {
  return Refusal(400, 4000, message, field.empty() ? Json(nullptr) : Json{{"field", field}});
}

// Too many requests, to be tried again after `waitMs`.
Refusal tooMany(int code, const std::string& message, int64_t waitMs) {
  return Refusal(429, code, message,
                 Json{{"retry_after", std::max<int64_t>(1, (waitMs + 999) / 1000)}});
}

void reply(httplib::Response& res, int status, int code, const std::string& message,
           const Json& data) {
  res.status = status;
  res.set_content(Json{{"code", code}, {"message", message}, {"data", data}}.dump(),
                  "application/json; charset=utf-8");
}

void ok(httplib::Response& res, const Json& data = nullptr) {
  reply(res, 200, 0, "", data);
}

Json bodyOf(const httplib::Request& req) {
  if (req.body.size() > kMaxBody) throw Refusal(413, 4130, "请求内容过大");
  // Writing and copying a document recurse: nothing deeper than the app itself reads.
  if (domain::nestsDeeperThan(req.body)) throw badRequest("请求内容嵌套过深");
  Json body;
  try {
    body = Json::parse(req.body);
  } catch (const Json::exception&) {
    throw badRequest("请求格式不正确");
  }
  if (!body.is_object()) throw badRequest("请求格式不正确");
  return body;
}

std::string text(const Json& body, const char* key, bool required = true) {
  const auto it = body.find(key);
  if (it == body.end() || it->is_null()) {
    if (required) throw badRequest(std::string("缺少字段 ") + key, key);
    return {};
  }
  if (!it->is_string()) throw badRequest(std::string("字段类型错误 ") + key, key);
  // PostgreSQL would end the text at a NUL, so two values could be stored as one.
  if (it->get_ref<const std::string&>().find('\0') != std::string::npos)
    throw badRequest(std::string("字段含有无效字符 ") + key, key);
  return it->get<std::string>();
}

// At most `bytes` bytes, cut between characters: what is stored stays valid UTF-8, which
// PostgreSQL insists on.
std::string cut(const std::string& text, size_t bytes) {
  if (text.size() <= bytes) return text;
  while (bytes > 0 && (static_cast<unsigned char>(text[bytes]) & 0xC0) == 0x80) --bytes;
  return text.substr(0, bytes);
}

bool sameText(const std::string& a, const std::string& b) {
  // Compared in full whatever differs first.
  if (a.size() != b.size()) return false;
  unsigned char difference = 0;
  for (size_t i = 0; i < a.size(); ++i) difference |= static_cast<unsigned char>(a[i] ^ b[i]);
  return difference == 0;
}

// Keyed, so that a copy of the database alone cannot try the million codes against it.
std::string codeHash(const std::string& secret, const std::string& phone, const std::string& code) {
  return hmacHex(secret, phone + ":" + code);
}

Json userJson(const User& user) {
  return Json{{"id", user.id}, {"name", user.name}, {"phone_masked", maskPhone(user.phone)}};
}

std::optional<std::string> bearer(const httplib::Request& req) {
  const auto header = req.get_header_value("Authorization");
  static const std::string prefix = "Bearer ";
  if (header.size() <= prefix.size() || header.compare(0, prefix.size(), prefix) != 0)
    return std::nullopt;
  return header.substr(prefix.size());
}

Json plans() {
  return Json::array({{{"code", "standard"},
                       {"name", "标准定制"},
                       {"subtitle", "照着你的照片，做一只会动的小伙伴"},
                       {"badge", nullptr},
                       {"tags", {"经典"}},
                       {"features", {"站立、行走、睡觉等基础动作", "一轮修改"}},
                       {"feature_count", 6},
                       {"fidelity", 85},
                       {"revisions", 1},
                       {"icon", "standard"}},
                      {{"code", "pro"},
                       {"name", "精致定制"},
                       {"subtitle", "更像、更灵动，动作更多"},
                       {"badge", "推荐"},
                       {"tags", {"高还原", "更多动作"}},
                       {"features", {"全部动作与语音", "三轮修改"}},
                       {"feature_count", 12},
                       {"fidelity", 95},
                       {"revisions", 3},
                       {"icon", "pro"}}});
}

Json requestJson(const CustomRequest& request) {
  const auto optionalText = [](const std::string& text) {
    return text.empty() ? Json(nullptr) : Json(text);
  };
  Json record{{"id", request.id},
              {"name", request.name},
              {"species", request.species},
              {"status", request.status},
              {"plan_code", optionalText(request.planCode)},
              {"plan_name", request.planCode.empty()    ? Json(nullptr)
                            : request.planCode == "pro" ? Json("精致定制")
                                                        : Json("标准定制")},
              {"cover_url", nullptr},
              {"pet_id", optionalText(request.petId)},
              {"stage", optionalText(request.stage)},
              {"stage_done", request.stage.empty() ? Json(nullptr) : Json(request.stageDone)},
              {"stage_total", request.stage.empty() ? Json(nullptr) : Json(request.stageTotal)}};
  return record;
}

std::string trimmed(const std::string& text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

// A host as a URL writes it: an IPv6 address in brackets, an IPv4 one mapped into IPv6 plain.
std::string urlHost(std::string host) {
  if (host.rfind("::ffff:", 0) == 0 && host.find('.') != std::string::npos) host = host.substr(7);
  return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

// Whether a Host header names this machine: a loopback name or address, the address the server
// listens on, or the one this connection reached; with a valid port if any.
bool namesThisMachine(const std::string& header, const std::string& bind,
                      const std::string& local) {
  static const std::regex form(
      R"(^(\[[0-9A-Fa-f:.]{2,45}\]|[A-Za-z0-9.-]{1,253})(:([0-9]{1,5}))?$)");
  std::smatch parts;
  if (!std::regex_match(header, parts, form)) return false;
  if (parts[3].matched) {
    const long port = std::stol(parts[3].str());
    if (port < 1 || port > 65535) return false;
  }
  std::string host = parts[1].str();
  std::transform(host.begin(), host.end(), host.begin(), ::tolower);
  if (host == "localhost" || host == urlHost(bind) || host == urlHost(local)) return true;
  in_addr v4{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (host.front() == '[' &&
      ::inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), &v6) == 1)
    return IN6_IS_ADDR_LOOPBACK(&v6) || (IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127);
  return false;
}

// Paths are the caller's: control characters never reach the log.
std::string printable(const std::string& text) {
  std::string result;
  for (const char c : text.substr(0, 200))
    result += (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) ? '?' : c;
  return result;
}

}  // namespace

std::string sha256Hex(const std::string& bytes) {
  return QCryptographicHash::hash(QByteArray::fromStdString(bytes), QCryptographicHash::Sha256)
      .toHex()
      .toStdString();
}

std::string randomHex(size_t count) {
  QByteArray bytes(static_cast<qsizetype>(count), 0);
  for (auto& byte : bytes) byte = static_cast<char>(QRandomGenerator::system()->bounded(256));
  return bytes.toHex().toStdString();
}

std::string randomCode() {
  char text[8];
  std::snprintf(text, sizeof text, "%06u", QRandomGenerator::system()->bounded(1'000'000u));
  return text;
}

std::string hmacHex(const std::string& secret, const std::string& message) {
  return QMessageAuthenticationCode::hash(QByteArray::fromStdString(message),
                                          QByteArray::fromStdString(secret),
                                          QCryptographicHash::Sha256)
      .toHex()
      .toStdString();
}

std::string secretIn(const std::filesystem::path& file) {
  const auto stored = [&file]() -> std::optional<std::string> {
    std::ifstream in(file);
    std::string secret;
    if (in >> secret && secret.size() == 64) return secret;
    return std::nullopt;
  };
  if (auto secret = stored()) return *secret;
  // Servers sharing the folder may start together: they take turns on a lock beside the file, so
  // the first makes it (or replaces one damaged by hand) and every other reads that one. Without
  // it, a server moving a damaged file aside could move another server's new one.
  const std::string lockFile = file.string() + ".lock";
  const int lock = ::open(lockFile.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600);
  if (lock < 0) throw std::runtime_error("cannot open " + lockFile + ": " + std::strerror(errno));
  const struct Closed {
    int fd;
    ~Closed() { ::close(fd); }  // and so unlocked
  } closed{lock};
  while (::flock(lock, LOCK_EX) != 0)
    if (errno != EINTR)
      throw std::runtime_error("cannot lock " + lockFile + ": " + std::strerror(errno));
  if (auto secret = stored()) return *secret;
  const std::string secret = randomHex(32);
  const auto temporary = file.string() + "." + randomHex(8) + ".tmp";
  writeNewPrivateFile(temporary, secret + "\n");
  // One damaged by hand is kept aside for its owner to look at.
  std::error_code ignored;
  std::filesystem::rename(file, file.string() + ".damaged", ignored);
  std::filesystem::rename(temporary, file);
  return secret;
}

std::string maskPhone(const std::string& phone) {
  if (phone.size() >= 7) return phone.substr(0, 3) + "****" + phone.substr(phone.size() - 4);
  return "****" + (phone.size() >= 2 ? phone.substr(phone.size() - 2) : std::string());
}

Api::Api(Inputs inputs)
    : m_inputs(std::move(inputs)),
      m_eventsByAddress(m_inputs.limits.eventsPerAddressHour, kHourMs),
      m_hellosByAddress(m_inputs.limits.hellosPerAddressHour, kHourMs),
      m_hellosByDevice(m_inputs.limits.hellosPerDeviceHour, kHourMs),
      m_ticketsByUser(m_inputs.limits.uploadTicketsPerUserHour, kHourMs) {}

std::string Api::base(const httplib::Request& req) const {
  if (!m_inputs.publicUrl.empty()) return m_inputs.publicUrl;
  const std::string host = req.get_header_value("Host");
  if (namesThisMachine(host, m_inputs.bind, req.local_addr)) return "http://" + host;
  // Any other name could be another machine's: the address the server is reached at instead.
  const bool anyAddress = m_inputs.bind.empty() || m_inputs.bind == "0.0.0.0" ||
                          m_inputs.bind == "::" || m_inputs.bind == "[::]";
  return "http://" + urlHost(anyAddress ? req.local_addr : m_inputs.bind) + ":" +
         std::to_string(req.local_port);
}

void Api::sweep() {
  const int64_t now = m_inputs.now();
  const auto daysAgo = [now](int64_t days) { return days > 0 ? now - days * kDayMs : 0; };
  const Swept swept = m_inputs.storage.sweep(
      {.eventsMs = daysAgo(m_inputs.limits.eventDays), .sendsMs = now - kDayMs, .codesMs = now});
  if (swept.events + swept.devices > 0)
    std::fprintf(stderr, "moxie.server: swept %lld events and %lld devices\n",
                 static_cast<long long>(swept.events), static_cast<long long>(swept.devices));
}

void Api::mount(httplib::Server& server) {
  // Photos may be larger than JSON bodies; every JSON handler holds its own body to kMaxBody.
  server.set_payload_max_length(kMaxPhoto + 64 * 1024);
  // Every refusal, thrown or not, in the envelope.
  const auto guarded = [](auto handler) {
    return [handler](const httplib::Request& req, httplib::Response& res) {
      try {
        handler(req, res);
      } catch (const Refusal& refusal) {
        reply(res, refusal.status, refusal.code, refusal.what(), refusal.data);
      } catch (const std::exception& error) {
        std::fprintf(stderr, "moxie.server: %s %s failed: %s\n", req.method.c_str(),
                     printable(req.path).c_str(), error.what());
        reply(res, 500, 5000, "服务器内部错误", nullptr);
      }
    };
  };
  const auto signedIn = [this](const httplib::Request& req) {
    const auto token = bearer(req);
    if (!token) throw Refusal(401, 1003, "登录已过期，请重新登录");
    const int64_t now = m_inputs.now();
    // The recorded use may be a step older than the last: a token lapses only once it has
    // certainly gone unused for the whole time, never sooner.
    const int64_t idleDays = m_inputs.limits.tokenIdleDays;
    const int64_t unusedBefore = idleDays > 0 ? now - idleDays * kDayMs - kTokenUseStepMs
                                              : std::numeric_limits<int64_t>::min();
    auto user = m_inputs.storage.userForToken(sha256Hex(*token), now, unusedBefore);
    // A lapsed token is answered as an unknown one.
    if (!user) throw Refusal(401, 1003, "登录已过期，请重新登录");
    return *user;
  };

  server.Post("/api/moxie/device/hello", guarded([this](const auto& req, auto& res) {
                const Json body = bodyOf(req);
                const std::string device = text(body, "device_id");
                if (device.empty() || device.size() > 64)
                  throw badRequest("设备标识无效", "device_id");
                const int64_t now = m_inputs.now();
                // The address first: devices are made up at will, and each would cost a bucket.
                if (const auto wait = m_hellosByAddress.take(addressKey(req.remote_addr), 1, now))
                  throw tooMany(4293, "请求过于频繁，请稍后再试", *wait);
                if (const auto wait = m_hellosByDevice.take(device, 1, now))
                  throw tooMany(4294, "该设备请求过于频繁，请稍后再试", *wait);
                m_inputs.storage.putDevice(device, cut(text(body, "os", false), 200),
                                           cut(text(body, "app_version", false), 40),
                                           m_inputs.now());
                ok(res);
              }));

  server.Post(
      "/api/moxie/sms/send", guarded([this](const auto& req, auto& res) {
        const Json body = bodyOf(req);
        const std::string phone = text(body, "phone");
        static const std::regex mobile("^1[3-9][0-9]{9}$");
        if (!std::regex_match(phone, mobile))
          throw Refusal(400, 4001, "手机号格式不正确", Json{{"field", "phone"}});
        // The limits are checked and the code stored and counted as one step, on every server.
        const int64_t now = m_inputs.now();
        const Limits& limits = m_inputs.limits;
        // The first of the counted codes leaves the hour then.
        const auto untilFree = [now](const SentCount& sent) {
          return sent.firstAtMs + kHourMs - now;
        };
        std::optional<Refusal> refusal;
        std::string code, hash;
        m_inputs.storage.decideSmsCode(
            phone, SmsSending{now - kHourMs + 1, addressKey(req.remote_addr)},
            [&](const SmsState& state) {
              if (state.code && now - state.code->sentAtMs < kResendAfterMs) {
                const int64_t wait = (kResendAfterMs - (now - state.code->sentAtMs) + 999) / 1000;
                refusal =
                    Refusal(400, 4002, "验证码已发送，请稍后再试", Json{{"retry_after", wait}});
                return SmsChange{};
              }
              if (state.toPhone.count >= kCodesPerHour) {
                refusal = tooMany(4290, "操作太频繁，请稍后再试", untilFree(state.toPhone));
                return SmsChange{};
              }
              if (limits.smsPerAddressHour > 0 &&
                  state.fromAddress.count >= limits.smsPerAddressHour) {
                refusal = tooMany(4291, "此网络获取验证码太频繁，请稍后再试",
                                  untilFree(state.fromAddress));
                return SmsChange{};
              }
              if (limits.smsPerHour > 0 && state.overall.count >= limits.smsPerHour) {
                refusal = tooMany(4292, "验证码发送繁忙，请稍后再试", untilFree(state.overall));
                return SmsChange{};
              }
              code = randomCode();
              hash = codeHash(m_inputs.smsSecret, phone, code);
              return SmsChange{SmsChange::Kind::send, {hash, now, now + kCodeLifeMs, 0}};
            });
        if (refusal) throw *refusal;
        // Texted only once the code is stored and counted: a text never goes out for a code the
        // server does not hold, nor uncounted.
        try {
          m_inputs.sms.send(phone, code);
        } catch (const std::exception& error) {
          std::fprintf(stderr, "moxie.server: a sign-in code was not sent: %s\n", error.what());
          // It never reached the phone: dropped, so asking again needs no wait; it still counts,
          // since a gateway may fail after sending.
          m_inputs.storage.decideSmsCode(phone, std::nullopt, [&hash](const SmsState& state) {
            return state.code && state.code->codeHash == hash
                       ? SmsChange{SmsChange::Kind::remove, {}}
                       : SmsChange{};
          });
          throw Refusal(502, 5020, "验证码发送失败，请稍后再试");
        }
        ok(res, Json{{"retry_after", kResendAfterMs / 1000}});
      }));

  server.Post("/api/moxie/auth/login", guarded([this](const auto& req, auto& res) {
                const Json body = bodyOf(req);
                const std::string phone = text(body, "phone");
                const std::string code = text(body, "code");
                const std::string device = text(body, "device_id");
                text(body, "device_name", false);
                // A guess is judged and counted as one step: five guesses, however concurrent and
                // on whichever server.
                const int64_t now = m_inputs.now();
                std::optional<Refusal> refusal;
                m_inputs.storage.decideSmsCode(phone, std::nullopt, [&](const SmsState& state) {
                  if (!state.code || now >= state.code->expiresAtMs) {
                    // A new code may be asked for at once: the one there was is gone.
                    refusal = Refusal(400, 4003, "验证码已失效，请重新获取",
                                      Json{{"field", "code"}, {"retry_after", 0}});
                    return SmsChange{};
                  }
                  if (sameText(codeHash(m_inputs.smsSecret, phone, code), state.code->codeHash))
                    return SmsChange{SmsChange::Kind::remove, {}};
                  SmsCode counted = *state.code;
                  if (++counted.failures >= kGuesses) {
                    refusal = Refusal(400, 4005, "验证码错误次数过多，请重新获取",
                                      Json{{"field", "code"}, {"retry_after", 0}});
                    return SmsChange{SmsChange::Kind::remove, {}};
                  }
                  refusal = Refusal(400, 4004, "验证码错误", Json{{"field", "code"}});
                  return SmsChange{SmsChange::Kind::update, counted};
                });
                if (refusal) throw *refusal;
                const User user = m_inputs.storage.userForPhone(phone, now);
                const std::string token = randomHex(32);
                m_inputs.storage.putToken(sha256Hex(token), user.id, cut(device, 64), now);
                ok(res, Json{{"token", token}, {"user", userJson(user)}});
              }));

  server.Post("/api/moxie/auth/logout", guarded([this, signedIn](const auto& req, auto& res) {
                signedIn(req);
                m_inputs.storage.revokeToken(sha256Hex(*bearer(req)));
                ok(res);
              }));

  server.Get("/api/moxie/characters", guarded([this](const auto& req, auto& res) {
               Json list = Json::array();
               for (const auto& character : m_inputs.catalog.characters())
                 list.push_back(Catalog::entry(character, base(req)));
               ok(res, list);
             }));

  server.Get(R"(/api/moxie/characters/([a-z0-9_]+)/assets)",
             guarded([this](const auto& req, auto& res) {
               const auto* character = m_inputs.catalog.find(req.matches[1].str());
               if (!character) throw Refusal(404, 4041, "角色不存在");
               ok(res, Catalog::assets(*character, base(req)));
             }));
  // The files themselves, with their lengths and byte ranges; nothing outside the folder.
  if (!m_inputs.catalog.folder().empty())
    server.set_mount_point(kCatalogFiles, m_inputs.catalog.folder().string());

  server.Get("/api/moxie/custom/plans", guarded([](const auto&, auto& res) { ok(res, plans()); }));

  server.Post(
      "/api/moxie/custom/upload-tickets", guarded([this, signedIn](const auto& req, auto& res) {
        const User user = signedIn(req);
        const Json body = bodyOf(req);
        const auto count = body.find("count");
        if (count == body.end() || !count->is_number_integer() || *count < 1 || *count > 3)
          throw badRequest("count 必须是 1 到 3", "count");
        if (const auto wait = m_ticketsByUser.take(std::to_string(user.id), count->get<int64_t>(),
                                                   m_inputs.now()))
          throw tooMany(4295, "上传太频繁，请稍后再试", *wait);
        const std::string expires = std::to_string(m_inputs.now() + kTicketLifeMs);
        const std::string limit = std::to_string(kMaxPhoto);
        Json tickets = Json::array();
        for (int i = 0; i < count->get<int>(); ++i) {
          const std::string key =
              "uploads/" + std::to_string(user.id) + "/" + randomHex(16) + ".jpg";
          tickets.push_back({{"key", key},
                             {"url", base(req) + "/upload"},
                             {"fields",
                              {{"key", key},
                               {"expires", expires},
                               {"max_bytes", limit},
                               {"signature", hmacHex(m_inputs.ticketSecret,
                                                     key + "\n" + expires + "\n" + limit)}}}});
        }
        ok(res, tickets);
      }));

  // The object store's form upload: signed fields, then the file. Each key takes one JPEG.
  server.Post("/upload", guarded([this](const auto& req, auto& res) {
                const auto field = [&req](const char* name) {
                  if (!req.has_file(name))
                    throw Refusal(400, 4000, std::string("缺少字段 ") + name);
                  return req.get_file_value(name).content;
                };
                const std::string key = field("key"), expires = field("expires"),
                                  limit = field("max_bytes"), signature = field("signature");
                if (!sameText(hmacHex(m_inputs.ticketSecret, key + "\n" + expires + "\n" + limit),
                              signature))
                  throw Refusal(403, 4031, "上传凭证无效");
                static const std::regex keyForm("^uploads/([0-9]+)/[0-9a-f]{32}\\.jpg$");
                std::smatch parts;
                if (!std::regex_match(key, parts, keyForm))
                  throw Refusal(403, 4031, "上传凭证无效");
                if (std::stoll(expires) < m_inputs.now())
                  throw Refusal(403, 4032, "上传凭证已过期");
                const std::string photo = field("file");
                if (static_cast<int64_t>(photo.size()) > std::stoll(limit))
                  throw Refusal(413, 4131, "图片太大");
                // A JPEG begins with its start-of-image marker and ends with its end marker.
                if (photo.size() < 4 || photo.compare(0, 3, "\xFF\xD8\xFF") != 0 ||
                    photo.compare(photo.size() - 2, 2, "\xFF\xD9") != 0)
                  throw Refusal(400, 4006, "只接受 JPEG 图片");
                const int64_t userId = std::stoll(parts[1].str());
                if (m_inputs.storage.uploader(key)) throw Refusal(409, 4090, "该凭证已使用");
                // Written before the key is spent: a failed write leaves the ticket usable.
                const auto file = m_inputs.uploads / key.substr(std::string("uploads/").size());
                makePrivateFolders(file.parent_path());
                // Each attempt stages its own file: servers racing for one key never mix bytes.
                const auto staged = file.string() + "." + randomHex(8) + ".part";
                writeNewPrivateFile(staged, photo);
                if (!m_inputs.storage.putUpload(key, userId, static_cast<int64_t>(photo.size()),
                                                m_inputs.now())) {
                  std::error_code ignored;
                  std::filesystem::remove(staged, ignored);
                  throw Refusal(409, 4090, "该凭证已使用");
                }
                std::filesystem::rename(staged, file);
                res.status = 204;
              }));

  server.Post(
      "/api/moxie/custom/requests", guarded([this, signedIn](const auto& req, auto& res) {
        const User user = signedIn(req);
        const Json body = bodyOf(req);
        std::string name = text(body, "name");
        name = trimmed(name);
        if (name.empty() || QString::fromStdString(name).size() > 20)
          throw Refusal(400, 4001, "名字需要 1 到 20 个字", Json{{"field", "name"}});
        const std::string species = text(body, "species");
        if (!domain::speciesByName(species))
          throw Refusal(400, 4001, "请选择类型", Json{{"field", "species"}});
        const auto keys = body.find("photo_keys");
        if (keys == body.end() || !keys->is_array() || keys->empty() || keys->size() > 3)
          throw Refusal(400, 4001, "请上传 1 到 3 张照片", Json{{"field", "photo_keys"}});
        std::vector<std::string> photoKeys;
        for (const auto& key : *keys) {
          if (!key.is_string())
            throw Refusal(400, 4007, "照片无效，请重新上传", Json{{"field", "photo_keys"}});
          photoKeys.push_back(key.get<std::string>());
        }
        if (std::set(photoKeys.begin(), photoKeys.end()).size() != photoKeys.size())
          throw Refusal(400, 4001, "照片不能重复", Json{{"field", "photo_keys"}});
        CustomRequest request;
        request.userId = user.id;
        request.name = name;
        request.species = species;
        // Nothing is made until the user confirms a plan for it.
        request.status = "draft";
        request.photoKeys = std::move(photoKeys);
        request.updatedAtMs = m_inputs.now();
        // Only photos this user uploaded, each for one request; so many open at once.
        const int64_t open = m_inputs.limits.openRequests;
        const auto stored = m_inputs.storage.putRequest(std::move(request), open);
        if (const auto* refused = std::get_if<RequestRefusal>(&stored)) switch (*refused) {
            case RequestRefusal::photoNotUploaded:
              throw Refusal(400, 4007, "照片无效，请重新上传", Json{{"field", "photo_keys"}});
            case RequestRefusal::photoUsed:
              throw Refusal(409, 4091, "照片已用于另一个定制，请重新上传",
                            Json{{"field", "photo_keys"}});
            case RequestRefusal::tooManyOpen:
              throw Refusal(
                  409, 4092,
                  "进行中的定制已有 " + std::to_string(open) + " 个，请等其中一个完成后再下单",
                  Json{{"open_limit", open}});
          }
        ok(res, requestJson(std::get<CustomRequest>(stored)));
      }));

  server.Post(R"(/api/moxie/custom/requests/([0-9]{1,18})/confirm)",
              guarded([this, signedIn](const auto& req, auto& res) {
                const User user = signedIn(req);
                const Json body = bodyOf(req);
                const std::string plan = text(body, "plan_code");
                bool known = false;
                for (const auto& offered : plans()) known = known || offered["code"] == plan;
                if (!known) throw Refusal(400, 4001, "请选择套餐", Json{{"field", "plan_code"}});
                const auto confirmed = m_inputs.storage.confirmRequest(
                    std::stoll(req.matches[1].str()), user.id, plan, m_inputs.now());
                if (const auto* refused = std::get_if<ConfirmRefusal>(&confirmed)) {
                  if (*refused == ConfirmRefusal::notFound)
                    throw Refusal(404, 4043, "没有这个定制");
                  throw Refusal(409, 4093, "这个定制已选好套餐", Json{{"field", "plan_code"}});
                }
                ok(res, requestJson(std::get<CustomRequest>(confirmed)));
              }));

  server.Get("/api/moxie/custom/requests", guarded([this, signedIn](const auto& req, auto& res) {
               Json list = Json::array();
               for (const auto& request : m_inputs.storage.requests(signedIn(req).id))
                 list.push_back(requestJson(request));
               ok(res, list);
             }));

  server.Get(
      "/api/moxie/custom/deliveries", guarded([this, signedIn](const auto& req, auto& res) {
        Json list = Json::array();
        for (const auto& request : m_inputs.storage.requests(signedIn(req).id))
          if (request.status == "delivered")
            list.push_back({{"id", request.id}, {"pet_id", request.petId}, {"name", request.name}});
        ok(res, list);
      }));

  server.Get(R"(/api/moxie/custom/requests/([0-9]{1,18})/assets)",
             guarded([this, signedIn](const auto& req, auto& res) {
               const User user = signedIn(req);
               const auto request = m_inputs.storage.request(std::stoll(req.matches[1].str()));
               // Another user's request is as absent as one that does not exist.
               if (!request || request->userId != user.id || request->status != "delivered")
                 throw Refusal(404, 4042, "没有可下载的宠物");
               ok(res, assetsJson(request->petId, petFiles(m_inputs.deliveries / request->petId),
                                  base(req) + kDeliveryFiles + "/" + request->petId));
             }));
  makePrivateFolders(m_inputs.uploads);
  makePrivateFolders(m_inputs.deliveries);
  server.set_mount_point(kDeliveryFiles, m_inputs.deliveries.string());

  server.Put("/api/moxie/sync", guarded([this, signedIn](const auto& req, auto& res) {
               const User user = signedIn(req);
               const Json body = bodyOf(req);
               const auto base = body.find("base_version");
               if (base == body.end() || !base->is_number_integer() || base->get<int64_t>() < 0)
                 throw badRequest("base_version 必须是非负整数", "base_version");
               const auto data = body.find("data");
               if (data == body.end()) throw badRequest("缺少字段 data", "data");
               try {
                 checkSyncDoc(*data);
               } catch (const std::invalid_argument& error) {
                 throw badRequest(std::string("同步内容格式不正确：") + error.what(), "data");
               }
               // Read, merge, then store only if nobody stored in between (any server); a
               // writer that came first is merged in on the next round.
               for (int round = 0; round < kSyncRounds; ++round) {
                 const auto stored = m_inputs.storage.syncDoc(user.id);
                 const int64_t version = stored ? stored->first : 0;
                 // At the current version the client has seen everything stored; behind it, the
                 // newer side of every block wins. Either way nothing newer is lost.
                 const Json merged =
                     mergeSyncDocs(stored ? Json::parse(stored->second) : Json::object(), *data);
                 const std::string doc = merged.dump();
                 // Statistics are merged as a union: new pet ids alone would grow it for ever.
                 const int64_t cap = m_inputs.limits.syncBytes;
                 if (cap > 0 && static_cast<int64_t>(doc.size()) > cap)
                   throw Refusal(
                       413, 4132,
                       "同步数据已达上限（" + std::to_string(cap / 1024) + " KB），无法继续同步",
                       Json{{"max_bytes", cap}});
                 if (m_inputs.storage.putSyncDoc(user.id, version, version + 1, doc)) {
                   ok(res, Json{{"version", version + 1}, {"data", merged}});
                   return;
                 }
               }
               throw Refusal(503, 5030, "同步繁忙，请稍后再试");
             }));

  server.Post(
      "/api/moxie/events", guarded([this](const auto& req, auto& res) {
        const Json body = bodyOf(req);
        const std::string device = text(body, "device_id");
        if (device.empty() || device.size() > 64) throw badRequest("设备标识无效", "device_id");
        const Limits& limits = m_inputs.limits;
        const auto events = body.find("events");
        if (events == body.end() || !events->is_array())
          throw badRequest("events 必须是列表", "events");
        // A batch larger than an address's hour or a device's day could never be taken: it is
        // refused as too many, naming the most one request may hold, not as too frequent.
        int64_t most = 0;
        for (const int64_t cap :
             {limits.eventsPerRequest, limits.eventsPerAddressHour, limits.eventsPerDeviceDay})
          if (cap > 0) most = most > 0 ? std::min(most, cap) : cap;
        if (most > 0 && static_cast<int64_t>(events->size()) > most)
          throw Refusal(400, 4000, "events 必须是至多 " + std::to_string(most) + " 项的列表",
                        Json{{"field", "events"}, {"max_events", most}});
        std::vector<Event> batch;
        for (const auto& event : *events) {
          // What cannot be an event is skipped; the rest of the batch counts.
          const auto uid = event.is_object() ? event.find("uid") : event.end();
          if (!event.is_object() || uid == event.end() || !uid->is_string() ||
              uid->get<std::string>().empty() || uid->get<std::string>().size() > 64 ||
              uid->get<std::string>().find('\0') != std::string::npos || !event.contains("name") ||
              !event["name"].is_string())
            continue;
          std::string json = event.dump();
          // Counted one each, so a large one would store much for one count.
          if (limits.eventBytes > 0 && static_cast<int64_t>(json.size()) > limits.eventBytes)
            continue;
          batch.push_back({uid->get<std::string>(), std::move(json)});
        }
        if (batch.empty()) return ok(res, Json{{"accepted", 0}});
        const int64_t now = m_inputs.now();
        if (const auto wait = m_eventsByAddress.take(addressKey(req.remote_addr),
                                                     static_cast<int64_t>(batch.size()), now))
          throw tooMany(4293, "请求过于频繁，请稍后再试", *wait);
        // A device's day is a UTC day: its count starts again at midnight.
        const int64_t dayStart = now - now % kDayMs;
        const auto kept =
            m_inputs.storage.putEvents(device, batch, now, dayStart, limits.eventsPerDeviceDay);
        if (!kept) throw tooMany(4294, "该设备今天上报的事件已达上限", dayStart + kDayMs - now);
        ok(res, Json{{"accepted", *kept}});
      }));

  // For tests and operators: a device's stored events, behind the server's admin secret.
  server.Get("/api/moxie/events", guarded([this](const auto& req, auto& res) {
               if (m_inputs.adminSecret.empty() ||
                   !sameText(req.get_header_value("X-Moxie-Admin"), m_inputs.adminSecret))
                 throw Refusal(403, 4030, "无权访问");
               Json list = Json::array();
               for (const auto& event : m_inputs.storage.events(req.get_param_value("device_id")))
                 list.push_back(Json::parse(event));
               ok(res, list);
             }));

  // The body limits hold only for bodies of a declared length: others are refused unread, and the
  // connection ends after the refusal, since its unread body stands where the next request would.
  server.set_pre_routing_handler([](const httplib::Request& req, httplib::Response& res) {
    // A file name ends at a NUL on its way to the system, while the type is taken from what
    // follows it: "pet.json%00.html" would be served as a page.
    if (req.path.find('\0') != std::string::npos) {
      reply(res, 400, 4000, "请求路径无效", nullptr);
      return httplib::Server::HandlerResponse::Handled;
    }
    const auto encoding = req.get_header_value("Content-Encoding");
    if (req.has_header("Transfer-Encoding") || (!encoding.empty() && encoding != "identity")) {
      reply(res, 411, 4110, "请求需要声明长度且不压缩", nullptr);
      res.set_header("Connection", "close");
      HttpServer::closeAfterReply();
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });

  server.set_error_handler([](const httplib::Request&, httplib::Response& res) {
    if (!res.body.empty()) return;
    // A request the library could not read (its line, its headers, its length): what follows on
    // the connection is not a request to serve, so the connection ends after the answer.
    if (res.status == 400 || res.status == 413 || res.status == 414) {
      res.set_header("Connection", "close");
      HttpServer::closeAfterReply();
    }
    if (res.status == 413)
      reply(res, 413, 4130, "请求内容过大", nullptr);
    else if (res.status == 404)
      reply(res, 404, 4040, "接口不存在", nullptr);
    else
      reply(res, res.status, res.status * 10, "请求失败", nullptr);
  });

  // One line per request; never a header, a body or a query (tokens, codes, phones).
  server.set_logger([](const httplib::Request& req, const httplib::Response& res) {
    std::fprintf(stderr, "moxie.server: %s %s %d from %s\n", req.method.c_str(),
                 printable(req.path).c_str(), res.status, printable(req.remote_addr).c_str());
  });
}

}  // namespace moxie::server
