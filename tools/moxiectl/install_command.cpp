/*
 * Installs a pet from a delivery document on the command line. Arguments and document are checked
 * first, and only then are the Qt application, scheduler, scope, transport and installer built,
 * each needing those before it. File addresses are made absolute before the document is turned
 * into assets, so the installer gets complete ones. The installer runs as a task on the Qt event
 * loop, which this code turns by hand until the future settles; the result then picks the message
 * and the exit code.
 */
#include "install_command.h"

#include <chrono>
#include <filesystem>
#include <ostream>
#include <string>

#include <QCoreApplication>
#include <QEventLoop>
#include <QUrl>

#include "domain/custom_assets.h"
#include "moxie/platform/async.h"
#include "moxie/platform/scope.h"
#include "moxie/platform/time.h"
#include "services/app_data.h"
#include "services/download_transport.h"
#include "services/json_document.h"
#include "services/pet_installer.h"

namespace moxiectl {

namespace {

namespace fs = std::filesystem;
using moxie::services::Json;

// File addresses may be written relative to the base, as a pet maker's list often is.
void resolveAgainst(Json& delivery, const QUrl& base) {
  // The contains checks come before the lookups because operator[] on a mutable Json would insert
  // a null for a missing key. Entries of the wrong shape are left as they are for readCustomAssets
  // to judge.
  if (!delivery.is_object() || !delivery.contains("files") || !delivery["files"].is_array()) return;
  for (auto& file : delivery["files"]) {
    if (!file.is_object() || !file.contains("url") || !file["url"].is_string()) continue;
    const QUrl url(QString::fromStdString(file["url"].get<std::string>()));
    // An address that is already absolute comes through with its own scheme and host, so a plain
    // http file can still appear under an https base.
    file["url"] = base.resolved(url).toString().toStdString();
  }
}

}  // namespace

int install(int argc, char** argv, std::ostream& out, std::ostream& err) {
  std::string document, base, petsRoot;
  // Starts at 0 because argv holds only the words after the subcommand. An option without its
  // value, an unknown option or a second document falls through to the usage message; a repeated
  // option keeps its last value.
  for (int i = 0; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--base" && i + 1 < argc) {
      base = argv[++i];
    } else if (arg == "--pets-root" && i + 1 < argc) {
      petsRoot = argv[++i];
    } else if (document.empty() && !arg.starts_with("--")) {
      document = arg;
    } else {
      err << "usage: moxiectl install DELIVERY.json --base URL [--pets-root DIR]\n";
      return 2;
    }
  }
  if (document.empty() || base.empty()) {
    err << "usage: moxiectl install DELIVERY.json --base URL [--pets-root DIR]\n";
    return 2;
  }
  // The closing slash makes the last part of the base count as a folder: with base path /pets, the
  // file a/pet.json resolves to /pets/a/pet.json, but without the slash to /a/pet.json. back()
  // needs a non-empty base, which the check above ensures.
  const QUrl baseUrl(QString::fromStdString(base.back() == '/' ? base : base + "/"));
  if (!baseUrl.isValid() || (baseUrl.scheme() != "http" && baseUrl.scheme() != "https")) {
    err << "--base must be an http or https address\n";
    return 2;
  }

  Json delivery;
  try {
    // An empty result means there is no file; a document that cannot be read as JSON arrives as an
    // exception.
    auto read = moxie::services::readJsonDocument(document);
    if (!read) {
      err << document << ": no such file\n";
      return 2;
    }
    delivery = std::move(*read);
  } catch (const std::exception& error) {
    err << document << ": " << error.what() << "\n";
    return 2;
  }
  resolveAgainst(delivery, baseUrl);
  const auto assets = moxie::domain::readCustomAssets(delivery);
  if (!assets) {
    err << document
        << ": not a delivery (pet_id, files with safe paths, sizes, sha256 and addresses, one "
           "pet.json)\n";
    return 2;
  }
  const auto origin = assets->petId.starts_with("paid-") ? moxie::domain::PetOrigin::paid
                                                         : moxie::domain::PetOrigin::custom;
  fs::path root = petsRoot;
  if (root.empty()) {
    try {
      root = moxie::services::customPetsRoot(
          moxie::services::appDataRoot(moxie::services::processEnvironment()));
    } catch (const std::exception& error) {
      err << error.what() << "\n";
      return 2;
    }
  }

  // QCoreApplication keeps references to argc and argv for its whole life, so these locals must
  // outlive it and are declared before it.
  int argcQt = 1;
  char name[] = "moxiectl";
  char* argvQt[] = {name, nullptr};
  QCoreApplication app(argcQt, argvQt);
  auto scheduler = moxie::platform::makeQtScheduler();
  moxie::platform::Scope scope(*scheduler);
  // As in the app: under an https base, every file comes over https, and at the app's minimum
  // rate.
  moxie::services::QtDownloadTransport transport(
      scope, moxie::services::AddressRule::under(baseUrl.toString().toStdString()),
      std::chrono::seconds(30), std::chrono::seconds(15));
  moxie::services::PetInstaller installer(root, transport);
  const auto total = assets->files.size();
  // The progress callback holds out by reference, so this function must not return before the
  // future settles; the loop below sees to that.
  auto done = moxie::platform::toFuture(
      scope, installer.install(
                 *assets, [] { return true; }, origin,
                 [&](int files, int all) {
                   out << "  " << files << "/" << all << " files in place\n" << std::flush;
                 }));
  // Blocks until an event comes: with a time limit, processEvents returns at once when there is
  // none, and the loop spun a core for as long as a slow host took.
  while (!done.isSettled()) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
  const auto result = done.result();
  scope.close();
  if (result.installed) {
    out << assets->petId << " installed in " << (root / assets->petId).string() << " (" << total
        << " files)\n";
    return 0;
  }
  if (result.refused == moxie::domain::DeliveryRefusal::insecureAddress) {
    err << assets->petId << " not installed: --base is https and not every file address is; "
        << "nothing fetched\n";
    return 1;
  }
  if (result.refused == moxie::domain::DeliveryRefusal::tooLarge) {
    err << assets->petId << " not installed: the list claims more than "
        << moxie::services::PetInstaller::kMaxFileBytes / (1024 * 1024) << " MiB for a file or "
        << moxie::services::PetInstaller::kMaxPetBytes / (1024 * 1024)
        << " MiB for the pet; nothing fetched\n";
    return 1;
  }
  // Reached when nothing was installed and neither refusal above applies.
  err << assets->petId << " not installed; the files verified so far wait in "
      << (root / ".downloading" / assets->petId).string() << "\n";
  return 1;
}

}  // namespace moxiectl
