#pragma once

#include <stdexcept>
#include <string>

namespace moxie::services {

// Which of the addresses the server hands out (upload tickets, file lists, card pictures) the
// client may use. Under an https API base only https ones, whatever their host: the user chose an
// encrypted server, and a plain http address would carry a photo or a pet's files around it in
// the clear, where anyone on the way can read or replace them. Under an http base (the reference
// server on this machine) http and https alike.
class AddressRule {
 public:
  static AddressRule under(const std::string& apiBase);
  static AddressRule httpsOnly() { return AddressRule(true); }
  static AddressRule anyHttp() { return AddressRule(false); }

  bool requiresHttps() const { return m_httpsOnly; }
  // Whether `url` passes the rule; that it is an http or https address at all is the
  // transport's own check.
  bool allows(const std::string& url) const;

 private:
  explicit AddressRule(bool httpsOnly) : m_httpsOnly(httpsOnly) {}
  bool m_httpsOnly;
};

// An address the rule refuses; nothing was sent to it.
class InsecureAddress : public std::runtime_error {
 public:
  InsecureAddress() : std::runtime_error("not https under an https API base") {}
};

}  // namespace moxie::services
