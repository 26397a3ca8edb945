/*
 * Defines the logging categories and writes messages to them at info level, each folded to a
 * single line so that text from outside cannot start a log line of its own. The std::string form
 * converts from UTF-8 and hands over to the QString form.
 */
#include "services/log.h"

namespace moxie::log {

// The quoted names are what Qt's filter rules match, as in "moxie.hud.info=false".
Q_LOGGING_CATEGORY(account, "moxie.account")
Q_LOGGING_CATEGORY(api, "moxie.api")
Q_LOGGING_CATEGORY(autostart, "moxie.autostart")
Q_LOGGING_CATEGORY(bridge, "moxie.bridge")
Q_LOGGING_CATEGORY(catalog, "moxie.catalog")
Q_LOGGING_CATEGORY(custom, "moxie.custom")
Q_LOGGING_CATEGORY(device, "moxie.device")
Q_LOGGING_CATEGORY(displays, "moxie.displays")
Q_LOGGING_CATEGORY(firstRun, "moxie.first_run")
Q_LOGGING_CATEGORY(hud, "moxie.hud")
Q_LOGGING_CATEGORY(install, "moxie.install")
Q_LOGGING_CATEGORY(library, "moxie.library")
Q_LOGGING_CATEGORY(needs, "moxie.needs")
Q_LOGGING_CATEGORY(petWindow, "moxie.pet_window")
Q_LOGGING_CATEGORY(settings, "moxie.settings")
Q_LOGGING_CATEGORY(stats, "moxie.stats")
Q_LOGGING_CATEGORY(sync, "moxie.sync")
Q_LOGGING_CATEGORY(telemetry, "moxie.telemetry")
Q_LOGGING_CATEGORY(voice, "moxie.voice")

void line(const QLoggingCategory& category, const QString& text) {
  QString folded = text;
  // The pair goes first, so that "a\r\nb" gets one space and not two.
  folded.replace(QLatin1String("\r\n"), QLatin1String(" "));
  folded.replace(QLatin1Char('\n'), QLatin1Char(' '));
  folded.replace(QLatin1Char('\r'), QLatin1Char(' '));
  if (category.isInfoEnabled()) {
    // noquote() stops Qt from putting quotation marks and escapes around the text.
    QMessageLogger(nullptr, 0, nullptr, category.categoryName()).info().noquote() << folded;
  }
}

void line(const QLoggingCategory& category, const std::string& text) {
  line(category, QString::fromStdString(text));
}

}  // namespace moxie::log
