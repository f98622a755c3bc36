#pragma once
// Uploading the tail of the application's log file to the log server: the
// handler of the main window's "发送错误日志" button.
//
// Thread: GUI thread only (the request blocks it for at most HTTP_TIMEOUT
// seconds per wait).

#include <QString>
#include <functional>

#include "tessarch/client/connection_options.h"

class QWidget;

namespace zettlox {

// The kind of message box to show.
enum class MessageBoxKind { information, critical };

// Shows one message box with the given parent, title and text. The default
// shows QMessageBox's modal information or critical box; tests record instead.
using MessageBoxFunction = std::function<void(QWidget* parent, MessageBoxKind kind,
                                              const QString& title, const QString& text)>;

void show_message_box(QWidget* parent, MessageBoxKind kind, const QString& title,
                      const QString& text);

// Reads the last 1000 lines of LOG_FILE and posts them with APP_NAME to
// SEND_LOG_URL, trusting the extra anchor of `connection` beside the system's;
// tells the outcome in a box whose parent is `parent`.
void send_log(QWidget* parent, const tessarch::ConnectionOptions& connection,
              const MessageBoxFunction& show_box = show_message_box);

}  // namespace zettlox
