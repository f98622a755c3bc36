// The Markdown conversion's hold on the windows: every ENEX file's stand-in
// converter writes many README.md files, which the application re-encodes,
// while a timer on the GUI thread measures how long the event loop could not
// answer (the gaps between its ticks).
//
//   convert_bench [README_FILES_PER_ENEX [ENEX_FILES]]     (default 1000 9)
//
// Run it on two cores with `taskset -c 0,1`. It places the stand-in
// converter beside itself, where the application looks for `evernote2md`.

#include <QApplication>
#include <QElapsedTimer>
#include <QPlainTextEdit>
#include <QTemporaryDir>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/converter.h"
#include "tessarch/core/config_defaults.h"

namespace fs = std::filesystem;

int main(int argc, char** argv) {
  const int readmes = argc > 1 ? std::atoi(argv[1]) : 1000;
  const int enex_files = argc > 2 ? std::atoi(argv[2]) : 9;
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);

  const fs::path converter =
      fs::path(QCoreApplication::applicationDirPath().toStdString()) / "evernote2md";
  fs::copy_file(FAKE_CONVERTER, converter, fs::copy_options::overwrite_existing);
  QTemporaryDir dir;
  const fs::path out = fs::path(dir.path().toStdString()) / "output";
  for (int i = 0; i < enex_files; ++i) {
    const fs::path enex =
        out / ("Stack " + std::to_string(i % 3)) / ("Book " + std::to_string(i) + ".enex");
    fs::create_directories(enex.parent_path());
    std::ofstream(enex) << "readmes " << readmes << "\n";
  }
  tessarch::config_defaults().set("OUTPUT_DIR", out.string());

  zettlox::ConvertWindow window;
  window.show();
  std::vector<qint64> gaps;
  std::vector<std::pair<qint64, qint64>> long_gaps;  // (end, gap) above 50 ms
  QElapsedTimer clock;
  qint64 last = 0;
  QTimer probe;
  QObject::connect(&probe, &QTimer::timeout, [&] {
    const qint64 now = clock.elapsed();
    gaps.push_back(now - last);
    if (now - last > 50) long_gaps.emplace_back(now, now - last);
    last = now;
  });
  auto ended = [&] {
    const QString text = window.textbox->toPlainText();
    return window.worker && window.worker->jobs.empty() &&
           text.count(QStringLiteral("完成")) + text.count(QStringLiteral("错误")) >= enex_files;
  };
  QTimer done_check;
  QObject::connect(&done_check, &QTimer::timeout, [&] {
    if (ended()) app.quit();
  });

  clock.start();
  probe.start(10);
  done_check.start(20);
  window.run();
  const qint64 press = clock.elapsed();
  app.exec();
  const qint64 total = clock.elapsed();

  // A second press walks the output of the first too.
  window.textbox->clear();
  QElapsedTimer again;
  again.start();
  window.run();
  const qint64 second_press = again.elapsed();
  app.exec();
  fs::remove(converter);

  std::sort(gaps.begin(), gaps.end());
  const auto at = [&](double q) {
    return gaps.empty() ? 0
                        : gaps[static_cast<std::size_t>(q * static_cast<double>(gaps.size() - 1))];
  };
  const auto over = std::count_if(gaps.begin(), gaps.end(), [](qint64 g) { return g > 100; });
  std::printf(
      "%d ENEX files x %d README.md: conversion %lld ms; 10 ms timer: %zu ticks, gap median %lld "
      "ms, p99 %lld ms, max %lld ms, %ld gaps over 100 ms\n",
      enex_files, readmes, static_cast<long long>(total), gaps.size(),
      static_cast<long long>(at(0.5)), static_cast<long long>(at(0.99)),
      static_cast<long long>(gaps.empty() ? 0 : gaps.back()), static_cast<long>(over));
  std::printf("  run() returned after %lld ms, at a second press after %lld ms\n",
              static_cast<long long>(press), static_cast<long long>(second_press));
  for (const auto& [end, gap] : long_gaps)
    std::printf("  gap of %lld ms ending %lld ms after the press\n", static_cast<long long>(gap),
                static_cast<long long>(end));
  std::printf("%s\n", window.textbox->toPlainText().count(QStringLiteral("处理[")) >= enex_files
                          ? "every file reported"
                          : "NOT every file reported");
  return 0;
}
