#pragma once

#include <filesystem>
#include <mutex>
#include <string>

namespace moxie::server {

// Where sign-in codes go out to phones.
class SmsGateway {
 public:
  virtual ~SmsGateway() = default;
  // Throws std::runtime_error when the message cannot be sent.
  virtual void send(const std::string& phone, const std::string& code) = 0;
};

// The development gateway: one line per message in a file, the phone, a tab and the code.
class OutboxGateway final : public SmsGateway {
 public:
  explicit OutboxGateway(std::filesystem::path file) : m_file(std::move(file)) {}
  void send(const std::string& phone, const std::string& code) override;

 private:
  std::filesystem::path m_file;
  std::mutex m_mutex;
};

}  // namespace moxie::server
