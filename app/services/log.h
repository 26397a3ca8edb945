#pragma once

#include <string>

#include <QLoggingCategory>
#include <QString>

namespace moxie::log {

// One developer-log category per area of the app; every diagnostic is a single English line.
Q_DECLARE_LOGGING_CATEGORY(account)
Q_DECLARE_LOGGING_CATEGORY(api)
Q_DECLARE_LOGGING_CATEGORY(autostart)
Q_DECLARE_LOGGING_CATEGORY(bridge)
Q_DECLARE_LOGGING_CATEGORY(catalog)
Q_DECLARE_LOGGING_CATEGORY(custom)
Q_DECLARE_LOGGING_CATEGORY(device)
Q_DECLARE_LOGGING_CATEGORY(displays)
Q_DECLARE_LOGGING_CATEGORY(firstRun)
Q_DECLARE_LOGGING_CATEGORY(hud)
Q_DECLARE_LOGGING_CATEGORY(install)
Q_DECLARE_LOGGING_CATEGORY(library)
Q_DECLARE_LOGGING_CATEGORY(needs)
Q_DECLARE_LOGGING_CATEGORY(petWindow)
Q_DECLARE_LOGGING_CATEGORY(settings)
Q_DECLARE_LOGGING_CATEGORY(stats)
Q_DECLARE_LOGGING_CATEGORY(sync)
Q_DECLARE_LOGGING_CATEGORY(telemetry)
Q_DECLARE_LOGGING_CATEGORY(voice)

// Writes one line to `category`; line breaks inside the text are folded into spaces.
void line(const QLoggingCategory& category, const QString& text);
void line(const QLoggingCategory& category, const std::string& text);

}  // namespace moxie::log
