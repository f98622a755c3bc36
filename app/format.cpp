/*
 * Prefixes a message with the current local time and " -> " to make a job-window line.
 */
#include "app/format.h"

#include <QDateTime>

namespace zettlox {

QString format_message(const QString& msg) {
  return QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")) +
         QStringLiteral(" -> ") + msg;
}

}  // namespace zettlox
