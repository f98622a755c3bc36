/*
 * Builds the main window: rows for sign-in, download and export, the notebook list read from local
 * storage, log upload and the version line. Every button handler is wrapped by guarded, so a
 * throwing handler is logged and the click ends there. The window owns its child windows: a new
 * sign-in window for each press, one reused download window and one reused conversion window, and
 * a current export window plus retired ones whose jobs still run. Its destructor asks all jobs to
 * stop, and the member windows' own destructors then wait for their pools.
 */
#include "app/main_window.h"

#include <QDesktopServices>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QUrl>
#include <QVBoxLayout>
#include <algorithm>
#include <exception>
#include <filesystem>
#include <set>
#include <string>

#include "app/config.h"
#include "app/converter.h"
#include "app/main_auth_window.h"
#include "app/main_export_window.h"
#include "app/main_sync_window.h"
#include "app/send_log.h"
#include "tessarch/client/evernote_client.h"
#include "tessarch/core/logging.h"

namespace zettlox {
namespace {

// The China backend's service host.
std::string china_service_host(const tessarch::ConnectionOptions& connection) {
  // A client for the "china" backend is built with these connection options only to read its
  // service host.
  return tessarch::EvernoteClientBase("china", connection).service_host;
}

// The developer-token page of the backend our databases are created for.
QUrl developer_token_url(const tessarch::ConnectionOptions& connection) {
  // The host fills %1, giving an https address with the path /api/DeveloperToken.action.
  return QUrl(QStringLiteral("https://%1/api/DeveloperToken.action")
                  .arg(QString::fromStdString(china_service_host(connection))));
}

// Qt cannot carry an exception out of a slot, so a failing handler ends here:
// it is logged and the application goes on.
template <typename F>
auto guarded(const char* what, F handler) {
  // The label and the handler are captured by copy, so the label must outlive every click, as the
  // string literals passed here do.
  return [what, handler]() {
    try {
      handler();
    } catch (...) {
      // Logged at ERROR under "main" with the handler's label; the click then has no further
      // effect.
      tessarch::logging::log_current_failure(*tessarch::logging::get("main"), spdlog::level::err,
                                             what);
    }
  };
}

// The item data that holds a notebook row's guid.
constexpr int kNotebookGuidRole = Qt::UserRole;

// Appends an empty horizontal row to the column; the parent layout takes ownership of it.
QHBoxLayout* make_row(QVBoxLayout* parent) {
  auto* row = new QHBoxLayout();
  parent->addLayout(row);
  return row;
}

}  // namespace

MainWindow::MainWindow(const tessarch::ConnectionOptions& connection_, QWidget* parent)
    : QMainWindow(parent), connection(connection_) {
  setWindowTitle(QString::fromStdString(config::get_str(config::APP_NAME)));
  // Only the width is capped, at 600 pixels; the height is free.
  setMaximumWidth(600);

  // The init steps fill this column in order (auth, download, export with the notebook list,
  // footer), and it is installed on the central widget only afterwards.
  main_layout = new QVBoxLayout();
  init_auth_layout();
  init_sync_layout();
  init_export_layout();
  init_footer_layout();

  // Parented to the window, so Qt frees it, and with it the layout and every widget in it.
  auto* central = new QWidget(this);
  central->setLayout(main_layout);
  setCentralWidget(central);
}

MainWindow::~MainWindow() {
  // Every job is asked to stop before the first window waits for its own, so
  // that they all wind down at once; the windows then wait as they go.
  if (auth_window) auth_window->stop_sign_in();
  // The download job is stopped at once here, not after its pass as the download window's close
  // button does.
  if (sync_window && sync_window->worker) sync_window->worker->stop();
  if (export_window) export_window->stop_jobs();
  // Retired windows still own running jobs, so those jobs are asked to stop as well; the windows
  // wait when they are destroyed.
  for (const auto& window : retired_export_windows_) window->stop_jobs();
  end_conversions();
}

void MainWindow::init_auth_layout() {
  auto* row = make_row(main_layout);
  row->addWidget(new QLabel(QStringLiteral("认证: ")));
  go_token_btn = new QPushButton(QStringLiteral("获取Token"));
  login_btn = new QPushButton(QStringLiteral("登陆"));
  row->addWidget(go_token_btn);
  row->addWidget(login_btn);
  row->addStretch();
  connect(go_token_btn, &QPushButton::clicked, this,
          guarded("Opening the token page failed", [this] { callback_go_token(); }));
  connect(login_btn, &QPushButton::clicked, this,
          guarded("Opening the sign-in window failed", [this] { callback_login(); }));
}

void MainWindow::init_sync_layout() {
  auto* row = make_row(main_layout);
  row->addWidget(new QLabel(QStringLiteral("下载: ")));
  sync_btn = new QPushButton(QStringLiteral("下载数据"));
  go_datadir_btn = new QPushButton(QStringLiteral("打开数据目录"));
  row->addWidget(sync_btn);
  row->addWidget(go_datadir_btn);
  row->addStretch();
  connect(sync_btn, &QPushButton::clicked, this,
          guarded("Starting the download failed", [this] { callback_sync(); }));
  connect(go_datadir_btn, &QPushButton::clicked, this,
          guarded("Opening the data directory failed", [this] { callback_go_datadir(); }));
}

void MainWindow::init_export_layout() {
  auto* row = make_row(main_layout);
  row->addWidget(new QLabel(QStringLiteral("导出: ")));
  export_all_btn = new QPushButton(QStringLiteral("导出全部"));
  export_selected_btn = new QPushButton(QStringLiteral("导出选中"));
  convert_md_btn = new QPushButton(QStringLiteral("转换为MD"));
  row->addWidget(export_all_btn);
  row->addWidget(export_selected_btn);
  row->addWidget(convert_md_btn);
  row->addStretch();
  connect(export_all_btn, &QPushButton::clicked, this,
          guarded("Starting the export failed", [this] { callback_export_all(); }));
  connect(export_selected_btn, &QPushButton::clicked, this,
          guarded("Starting the export failed", [this] { callback_export_selected(); }));

  auto* column = new QVBoxLayout();
  main_layout->addLayout(column);
  column->addWidget(new QLabel(QStringLiteral("笔记本列表: ")));
  notebook_widget = new QListWidget();
  column->addWidget(notebook_widget);
  refresh_btn = new QPushButton(QStringLiteral("刷新笔记本列表"));
  column->addWidget(refresh_btn);
  send_log_btn = new QPushButton(QStringLiteral("发送错误日志"));
  column->addWidget(send_log_btn);
  connect(refresh_btn, &QPushButton::clicked, this,
          guarded("Reading the notebook list failed", [this] { refresh_notebooks(); }));
  connect_tool_buttons();

  // Read once at construction, outside guarded: a storage failure here escapes the constructor,
  // and run_app logs it and exits with 1.
  refresh_notebooks();
}

void MainWindow::init_footer_layout() {
  auto* footer = new QVBoxLayout();
  main_layout->addLayout(footer);
  version_label = new QLabel(QStringLiteral("版本: ") +
                             QString::fromStdString(config::get_str(config::VERSION)));
  version_label->setAlignment(Qt::AlignCenter);
  footer->addWidget(version_label);
}

// The conversion ("转换为MD") and log upload ("发送错误日志") buttons.
void MainWindow::connect_tool_buttons() {
  connect(convert_md_btn, &QPushButton::clicked, this,
          guarded("Starting the conversion failed", [this] { callback_convert_md(); }));
  connect(send_log_btn, &QPushButton::clicked, this,
          guarded("Sending the log failed", [this] { send_log(); }));
}

void MainWindow::callback_convert_md() {
  // Made on the first press and reused; its text box is emptied before every run.
  if (!convert_window) convert_window = std::make_unique<ConvertWindow>();
  convert_window->textbox->clear();
  convert_window->show();
  convert_window->run();
}

// The qualified name calls the free function zettlox::send_log, not this member, which would call
// itself.
void MainWindow::send_log() { zettlox::send_log(this, connection); }

void MainWindow::refresh_notebooks() {
  // The rows and the notebooks vector are cleared together, so no row outlives the notebook it
  // names.
  notebook_widget->clear();
  notebooks.clear();
  // When the DATABASE_NAME file does not exist, storage is not asked, and the list stays empty.
  if (std::filesystem::exists(config::get_str(config::DATABASE_NAME))) {
    notebooks = storage.get_notebooks();
  }
  for (const auto& notebook : notebooks) {
    auto* item = new QListWidgetItem(QString::fromStdString(notebook.name), notebook_widget);
    // Rows start unchecked; selected_notebooks reads the ticks back by guid.
    item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
    item->setCheckState(Qt::Unchecked);
    // The row's notebook is known by its guid, as bytes: names need not be
    // unique, nor valid UTF-8.
    item->setData(kNotebookGuidRole, QByteArray::fromStdString(notebook.guid));
  }
}

std::vector<evernote::edam::Notebook> MainWindow::selected_notebooks() const {
  // The guids go into a set, and notebooks is then filtered, so the result keeps the list's order:
  // ticking rows 3 and 1 yields the notebooks of rows 1 and 3, in that order.
  std::set<std::string> ticked;
  for (int i = 0; i < notebook_widget->count(); ++i) {
    const auto* item = notebook_widget->item(i);
    if (item->checkState() == Qt::Checked)
      ticked.insert(item->data(kNotebookGuidRole).toByteArray().toStdString());
  }
  std::vector<evernote::edam::Notebook> selected;
  std::copy_if(notebooks.begin(), notebooks.end(), std::back_inserter(selected),
               [&](const auto& notebook) { return ticked.count(notebook.guid) != 0; });
  return selected;
}

void MainWindow::callback_go_token() { QDesktopServices::openUrl(developer_token_url(connection)); }

void MainWindow::callback_login() {
  // Assigning destroys any previous sign-in window, whose destructor stops its sign-in and waits
  // for it.
  auth_window = std::make_unique<AuthWindow>(connection);
  auth_window->show();
}

void MainWindow::callback_sync() {
  // Made once and reused; its run refuses while the current download job is still running.
  if (!sync_window) sync_window = std::make_unique<SyncWindow>(connection);
  sync_window->show();
  sync_window->run();
}

void MainWindow::callback_go_datadir() {
  QDesktopServices::openUrl(
      QUrl::fromLocalFile(QString::fromStdString(config::get_str(config::DATADIR))));
}

void MainWindow::callback_export_all() {
  // An existing export-all window is reused, keeping its jobs and its pool; a selection window in
  // its place is replaced.
  if (!export_window || !export_window->export_all) {
    replace_export_window(std::make_unique<ExportWindow>(true));
  }
  show_and_run_export_window();
}

void MainWindow::callback_export_selected() {
  // The selection is fixed when a window is built, so each press gets a new window. An empty
  // selection still starts a job, which reports that at least one notebook must be chosen.
  replace_export_window(std::make_unique<ExportWindow>(false, selected_notebooks()));
  show_and_run_export_window();
}

void MainWindow::replace_export_window(std::unique_ptr<ExportWindow> window) {
  // Retired windows whose jobs have all ended are freed first, so the list holds only windows that
  // are still working.
  std::erase_if(retired_export_windows_, [](const auto& w) { return !w->has_running_jobs(); });
  // A current window with running jobs is hidden and kept until they end. A window with none is
  // destroyed by the assignment below, and its destructor waits for its pool.
  if (export_window && export_window->has_running_jobs()) {
    export_window->retire();
    retired_export_windows_.push_back(std::move(export_window));
  }
  export_window = std::move(window);
}

void MainWindow::show_and_run_export_window() {
  // Emptied before every run, so a reused window drops the lines of its earlier jobs.
  export_window->textbox->clear();
  export_window->show();
  // Returns at once; the new job may first wait for earlier exports of any window to end.
  export_window->run();
}

}  // namespace zettlox
