// The whole application through the main window's buttons against the fake
// service: sign in, download, export all, and the exported ENEX files hold the
// account's notes; then the account changes and a second download and export
// follow it.

#include <QFile>
#include <QListWidget>
#include <QPushButton>
#include <QXmlStreamReader>
#include <filesystem>
#include <map>
#include <set>

#include "app/main_auth_window.h"
#include "app/main_export_window.h"
#include "app/main_sync_window.h"
#include "app/main_window.h"
#include "tests/app/app_fixture.h"
#include "tests/support/fake_service.h"

using apptest::AppHome;
using apptest::messages;
using testsupport::FakeResource;

namespace {

// Two exported notes are equal when their content bodies, tag names and decoded resources all
// match, with the resources compared in order.
struct ExportedNote {
  std::string content;
  std::set<std::string> tags;
  std::vector<std::string> resources;  // decoded data, in order
  bool operator==(const ExportedNote&) const = default;
};

FakeResource resource(const std::string& data, const std::string& mime,
                      const std::string& file_name = "") {
  FakeResource r;
  r.data = data;
  r.mime = mime;
  r.file_name = file_name;
  return r;
}

// The note's own body: an ENEX content section frames it with white space and
// an XML declaration of its own.
std::string content_body(const std::string& text) {
  // Removes the white space around the body. When the body starts with an XML declaration,
  // everything up to and including the first '>' is dropped as well. For example, " <?xml
  // version=\"1.0\"?>\n<en-note>x</en-note>\n" becomes "<en-note>x</en-note>". Both the export and
  // the expectation pass through here, so they compare on the same form.
  QString body = QString::fromStdString(text).trimmed();
  if (body.startsWith(QStringLiteral("<?xml")) && body.contains(QLatin1Char('>'))) {
    body = body.mid(body.indexOf(QLatin1Char('>')) + 1).trimmed();
  }
  return body.toStdString();
}

using Notes = std::map<std::string, ExportedNote>;  // by title

std::string describe(const Notes& notes) {
  std::string text;
  for (const auto& [title, n] : notes) {
    text += "[" + title + "] tags=" + std::to_string(n.tags.size()) +
            " resources=" + std::to_string(n.resources.size()) + " content=" + n.content + "\n";
  }
  return text;
}

// Every note element of every ENEX file below `dir`, keyed by title.
Notes read_export(const std::filesystem::path& dir) {
  Notes notes;
  // The names are taken relative to `dir`, which is why each one is joined back onto it.
  for (const auto& file : apptest::files_below(dir, ".enex")) {
    QFile in(QString::fromStdString((dir / file).string()));
    if (!in.open(QIODevice::ReadOnly)) throw std::runtime_error("cannot read " + file);
    QXmlStreamReader xml(&in);
    std::string title;
    ExportedNote current;
    while (!xml.atEnd()) {
      xml.readNext();
      if (xml.isStartElement()) {
        const auto name = xml.name();
        // Each note element starts an empty record, so tags and resources from the previous note
        // do not carry over.
        if (name == u"note") {
          title.clear();
          current = {};
        } else if (name == u"title" && title.empty()) {
          title = xml.readElementText().toStdString();
        } else if (name == u"content") {
          current.content = content_body(xml.readElementText().toStdString());
        } else if (name == u"tag") {
          current.tags.insert(xml.readElementText().toStdString());
        } else if (name == u"data") {
          // Resource data is base64 in the ENEX file and is decoded to raw bytes, kept in file
          // order to match the account's resource order.
          current.resources.push_back(
              QByteArray::fromBase64(xml.readElementText().toLatin1()).toStdString());
        }
      } else if (xml.isEndElement() && xml.name() == u"note") {
        // Notes are keyed by title, so a second note with the same title would silently replace
        // the first; it is reported instead.
        if (notes.count(title)) throw std::runtime_error("title exported twice: " + title);
        notes[title] = current;
      }
    }
    // A parse error stops reading, and the file's name goes into the message.
    if (xml.hasError()) throw std::runtime_error(file + ": " + xml.errorString().toStdString());
  }
  return notes;
}

}  // namespace

class EndToEndTest : public QObject {
  Q_OBJECT

  std::unique_ptr<apptest::ServiceHome> env_;
  // The export shows tag names while notes hold tag guids, so every tag added through add_tag is
  // recorded here for expected().
  std::map<std::string, std::string> tag_names_;  // guid -> name
  // Holds every note ever added, including ones later expunged or moved to the trash; expected()
  // drops those.
  std::set<std::string> note_guids_;

  // The account's active notes as an export must show them.
  Notes expected() const {
    Notes notes;
    for (const auto& guid : note_guids_) {
      auto note = env_->fake.account().note(guid);
      // An expunged note is no longer in the account, and a note in the trash is inactive; neither
      // appears in an export.
      if (!note || !note->active) continue;
      ExportedNote n;
      n.content = content_body(note->content);
      // `at` throws for a tag guid that was not added through add_tag.
      for (const auto& tag : note->tagGuids) n.tags.insert(tag_names_.at(tag));
      for (const auto& resource : note->resources) n.resources.push_back(resource.data.body);
      notes[note->title] = n;
    }
    return notes;
  }

  std::string add_tag(const std::string& name) {
    auto guid = env_->fake.account().add_tag(name);
    tag_names_[guid] = name;
    return guid;
  }

  std::string add_note(const std::string& notebook, const std::string& title,
                       const std::string& content, const std::vector<FakeResource>& resources = {},
                       const std::vector<std::string>& tags = {}) {
    auto guid = env_->fake.account().add_note(notebook, title, content, resources, tags);
    note_guids_.insert(guid);
    return guid;
  }

  // `round` is how many syncs should have finished by now. The completion message accumulates in
  // the same text box, so round 2 expects two of them.
  void sync_and_export(zettlox::MainWindow& main, int round) {
    main.sync_btn->click();
    auto* sync = main.sync_window.get();
    QVERIFY(sync);
    // The wait also ends if the worker stops, so a failed sync is reported at once rather than
    // after 60 s.
    QVERIFY(QTest::qWaitFor(
        [&] {
          return messages(sync->textbox).count(QStringLiteral("同步完成")) == round ||
                 !sync->worker->is_running;
        },
        60000));
    // Messages posted just before the worker ended are delivered before the count is checked.
    QCoreApplication::sendPostedEvents();  // the lines queued before the job ended
    QCOMPARE(messages(sync->textbox).count(QStringLiteral("同步完成")), round);

    main.export_all_btn->click();
    auto* exporter = main.export_window.get();
    QVERIFY(exporter);
    QVERIFY(QTest::qWaitFor([&] { return !exporter->has_running_jobs(); }, 60000));
    QCoreApplication::sendPostedEvents();
    QCOMPARE(messages(exporter->textbox).last(), QStringLiteral("导出全部完成"));
  }

 private Q_SLOTS:
  void init() { env_ = std::make_unique<apptest::ServiceHome>(); }

  void cleanup() { env_.reset(); }

  void signInDownloadExportAndFollowChanges() {
    auto& account = env_->fake.account();
    const auto work = account.add_notebook("Work", "Office");
    const auto home = account.add_notebook("Home");
    const auto urgent = add_tag("urgent");
    const auto idea = add_tag("idea");
    // An 8-byte PNG signature, 5000 zero bytes and "end" make 5011 bytes. The embedded zeros check
    // that binary data survives the round trip.
    std::string png("\x89PNG\r\n\x1a\n", 8);
    png += std::string(5000, '\0') + "end";
    add_note(work, "Plan", "<en-note><div>Quarter plan</div></en-note>", {}, {urgent, idea});
    const auto budget = add_note(work, "Budget", "<en-note>numbers</en-note>",
                                 {resource(png, "image/png", "chart.png")}, {urgent});
    const auto recipes = add_note(home, "Recipes", "<en-note>soup &amp; bread</en-note>");
    // Two resources on one note check that their order is kept.
    const auto chores = add_note(
        home, "Chores", "<en-note>sweep</en-note>",
        {resource("first attachment", "text/plain"), resource("second attachment", "text/plain")});

    zettlox::MainWindow main(env_->home.connection);
    main.login_btn->click();
    QVERIFY(main.auth_window);
    main.auth_window->token_input->setText(QString::fromStdString(env_->fake.developer_token()));
    main.auth_window->login_btn->click();
    QTRY_COMPARE_WITH_TIMEOUT(main.auth_window->message_label->text(), QStringLiteral("认证成功"),
                              20000);

    sync_and_export(main, 1);
    auto exported = read_export(env_->home.output());
    QVERIFY2(exported == expected(), describe(exported).c_str());
    // Four notes: Plan, Budget, Recipes and Chores.
    QCOMPARE(exported.size(), std::size_t{4});

    // The account changes: a new note, an edited one, an expunged one, one in
    // the trash.
    add_note(home, "Garden", "<en-note>tomatoes</en-note>", {}, {idea});
    // The renamed note must appear under its new title only, with the new content.
    account.update_note(budget, [](evernote::edam::Note& n) {
      n.__set_title("Budget 2027");
      n.__set_content("<en-note>new numbers</en-note>");
    });
    account.expunge_note(recipes);
    account.move_to_trash(chores);

    sync_and_export(main, 2);
    exported = read_export(env_->home.output());
    QVERIFY2(exported == expected(), describe(exported).c_str());
    // Three notes: Plan, Budget 2027 and Garden. Recipes was expunged and Chores is in the trash.
    QCOMPARE(exported.size(), std::size_t{3});
    QVERIFY(exported.count("Budget 2027") && !exported.count("Budget") &&
            !exported.count("Recipes"));

    main.refresh_btn->click();
    // Work and Home are the only notebooks in the account.
    QCOMPARE(main.notebook_widget->count(), 2);
  }
};

APPTEST_MAIN(EndToEndTest)
#include "end_to_end_test.moc"
