#include "server/sms.h"

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <fcntl.h>
#include <unistd.h>

namespace moxie::server {

void OutboxGateway::send(const std::string& phone, const std::string& code) {
  const std::string line = phone + "\t" + code + "\n";
  std::lock_guard lock(m_mutex);
  // One append of the whole line: a reader never sees half a message.
  const int fd = ::open(m_file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error(std::string("sms outbox: ") + std::strerror(errno));
  const auto written = ::write(fd, line.data(), line.size());
  const int error = errno;
  ::close(fd);
  if (written != static_cast<ssize_t>(line.size()))
    throw std::runtime_error(std::string("sms outbox: ") + std::strerror(error));
}

}  // namespace moxie::server
