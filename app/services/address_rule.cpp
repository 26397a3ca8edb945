#include "services/address_rule.h"

#include <QUrl>

namespace moxie::services {

namespace {

// QUrl gives the scheme in lower case, however it was written.
bool isHttps(const std::string& url) {
  return QUrl(QString::fromStdString(url), QUrl::StrictMode).scheme() == QLatin1String("https");
}

}  // namespace

AddressRule AddressRule::under(const std::string& apiBase) {
  return AddressRule(isHttps(apiBase));
}

bool AddressRule::allows(const std::string& url) const {
  return !m_httpsOnly || isHttps(url);
}

}  // namespace moxie::services
