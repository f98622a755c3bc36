#pragma once
// The main window: the button rows, the notebook list and the version footer.
//
// GUI thread only. It owns the windows its buttons make (at most one of each
// kind); they are top-level windows without a parent, and closing the main
// window ends the application while they are still open.
//
// The "转换为MD" and "发送错误日志" buttons (`convert_md_btn`, `send_log_btn`)
// run `callback_convert_md` and `send_log`, which hand over to the conversion
// and log upload modules (app/converter.h, app/send_log.h).

#include <QMainWindow>
#include <memory>
#include <vector>

#include "app/storage.h"
#include "edam/Types_types.h"
#include "tessarch/client/connection_options.h"

class QLabel;
class QListWidget;
class QPushButton;
class QVBoxLayout;

namespace zettlox {

class AuthWindow;
class ConvertWindow;
class ExportWindow;
class SyncWindow;

class MainWindow : public QMainWindow {
  Q_OBJECT
 public:
  // Reads the notebook list; a database file that cannot be read as a note
  // database makes the construction fail (start-up ends). The sign-in, the
  // download, the token page and the log upload reach their servers as
  // `connection` says.
  explicit MainWindow(const tessarch::ConnectionOptions& connection, QWidget* parent = nullptr);
  // Stops the sign-in, download and export jobs and waits for them (they end
  // within about a second), and ends the conversions still running.
  ~MainWindow() override;

  // Empties the list and reads it again from DATABASE_NAME (empty when the
  // file is missing). Failures pass to the caller; the list is then empty.
  void refresh_notebooks();
  // The records of the last refresh whose rows are ticked, in list order:
  // each row stands for its own notebook, whatever the names.
  std::vector<evernote::edam::Notebook> selected_notebooks() const;

  // Button handlers.
  void callback_go_token();
  void callback_login();
  void callback_sync();
  void callback_go_datadir();
  void callback_export_all();
  void callback_export_selected();
  void callback_convert_md();
  // The log upload; its outcome is a message box over this window.
  void send_log();

  const tessarch::ConnectionOptions connection;
  Storage storage;
  QVBoxLayout* main_layout = nullptr;
  QListWidget* notebook_widget = nullptr;
  std::vector<evernote::edam::Notebook> notebooks;

  std::unique_ptr<SyncWindow> sync_window;
  std::unique_ptr<AuthWindow> auth_window;
  std::unique_ptr<ExportWindow> export_window;
  std::unique_ptr<ConvertWindow> convert_window;

  QPushButton* go_token_btn = nullptr;
  QPushButton* login_btn = nullptr;
  QPushButton* sync_btn = nullptr;
  QPushButton* go_datadir_btn = nullptr;
  QPushButton* export_all_btn = nullptr;
  QPushButton* export_selected_btn = nullptr;
  QPushButton* convert_md_btn = nullptr;
  QPushButton* refresh_btn = nullptr;
  QPushButton* send_log_btn = nullptr;
  QLabel* version_label = nullptr;

 private:
  void init_auth_layout();
  void init_sync_layout();
  void init_export_layout();
  void init_footer_layout();
  void connect_tool_buttons();
  // Replaces export_window; a replaced window whose jobs still run is kept
  // off screen until they end, so the jobs finish and nothing waits for them.
  void replace_export_window(std::unique_ptr<ExportWindow> window);
  void show_and_run_export_window();

  std::vector<std::unique_ptr<ExportWindow>> retired_export_windows_;
};

}  // namespace zettlox
