#pragma once
// The prefix of every line a job window shows.

#include <QString>

namespace zettlox {

// The current local time as "%Y-%m-%d %H:%M:%S", then " -> ", then msg
// unchanged. Called when the line is appended, so the time is that of display.
QString format_message(const QString& msg);

}  // namespace zettlox
