/*
 * Describes this machine through QSysInfo, asked anew on each call; an empty host name becomes
 * plain "Linux".
 */
#include "services/system_info.h"

#include <QString>
#include <QSysInfo>

namespace moxie::services {

std::string osName() {
  return "Linux " + QSysInfo::prettyProductName().toStdString();
}

std::string deviceName() {
  const QString host = QSysInfo::machineHostName();
  return host.isEmpty() ? std::string("Linux") : host.toStdString();
}

}  // namespace moxie::services
