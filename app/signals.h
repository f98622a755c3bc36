#pragma once
// The signal carrier of the application's jobs.
//
// A job makes its WorkerSignals in its own constructor, on the GUI thread, so
// the object lives on the GUI thread. A window connects its line handler to
// `message` (automatic connection): emissions from a pool thread arrive
// queued on the GUI thread in the order they were made; emissions on the GUI
// thread are delivered at once.

#include <QObject>
#include <QString>

namespace zettlox {

class WorkerSignals : public QObject {
  Q_OBJECT
 public:
  using QObject::QObject;

 Q_SIGNALS:
  // One emission per line to show.
  void message(const QString& text);
};

}  // namespace zettlox
