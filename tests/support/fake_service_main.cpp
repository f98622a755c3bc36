// zettlox-fake-service: the fake note service with a small demo account, for
// trying the application by hand. Serves on 127.0.0.1 until SIGINT or SIGTERM.

#include <signal.h>

#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#include "tests/support/fake_service.h"

namespace {

// Prints to the given stream: stdout for --help, stderr after a bad argument.
void usage(std::ostream& out) {
  out << "usage: zettlox-fake-service [--port N]\n"
         "Serves a fake note service with a demo account on https://127.0.0.1:N\n"
         "(N = 0 or no option: a free port).\n";
}

// The smallest valid PNG: one transparent pixel.
std::string tiny_png() {
  static const unsigned char png[] = {
      0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48,
      0x44, 0x52, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x06, 0x00, 0x00,
      0x00, 0x1f, 0x15, 0xc4, 0x89, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x44, 0x41, 0x54, 0x78,
      0x9c, 0x63, 0x00, 0x01, 0x00, 0x00, 0x05, 0x00, 0x01, 0x0d, 0x0a, 0x2d, 0xb4, 0x00,
      0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};
  // Built with an explicit length because the data holds zero bytes, where a C-string constructor
  // would stop.
  return std::string(reinterpret_cast<const char*>(png), sizeof png);
}

// Wraps the body in the XML declaration, doctype and root element that note contents carry.
std::string enml(const std::string& body) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
         "<!DOCTYPE en-note SYSTEM \"http://xml.evernote.com/pub/enml2.dtd\">"
         "<en-note>" +
         body + "</en-note>";
}

// Gives the main account notebooks, tags and notes, including one with an image resource and one
// moved to trash, then links a notebook of a second account into it as a public notebook.
void fill_demo_account(testsupport::FakeService& fs) {
  using testsupport::FakeResource;
  testsupport::FakeAccount& me = fs.account();
  me.set_password("demo-password");

  std::string inbox = me.add_notebook("Inbox");
  std::string projects = me.add_notebook("Projects", "Work");
  std::string meetings = me.add_notebook("Meetings", "Work");
  std::string todo = me.add_tag("todo");
  std::string idea = me.add_tag("idea");

  me.add_note(inbox, "Welcome", enml("<div>Hello from the fake service.</div>"));
  me.add_note(projects, "Roadmap", enml("<div>Q1: backup. Q2: export.</div>"), {}, {todo, idea});
  FakeResource pixel;
  pixel.data = tiny_png();
  pixel.mime = "image/png";
  pixel.file_name = "pixel.png";
  pixel.width = 1;
  pixel.height = 1;
  pixel.recognition = "<recoIndex/>";
  me.add_note(meetings, "Whiteboard photo",
              enml("<div>See the photo.</div><en-media type=\"image/png\" hash=\"\"/>"), {pixel},
              {todo});
  std::string old = me.add_note(inbox, "Old draft", enml("<div>Thrown away.</div>"));
  me.move_to_trash(old);

  testsupport::FakeAccount& alice = fs.add_account("alice", "s2");
  std::string recipes = alice.add_notebook("Recipes");
  alice.add_note(recipes, "Pancakes", enml("<div>Flour, milk, eggs.</div>"));
  me.add_linked_notebook(alice, recipes, testsupport::LinkAccess::public_notebook,
                         "Alice's recipes", "Shared");
}

}  // namespace

int main(int argc, char** argv) {
  int port = 0;
  for (int i = 1; i < argc; ++i) {
    // --port as the last argument has no value, falls through to the final branch and exits with
    // code 2.
    if (std::strcmp(argv[i], "--port") == 0 && i + 1 < argc) {
      char* end = nullptr;
      long v = std::strtol(argv[++i], &end, 10);
      // Rejects an empty value, trailing characters ("80x" stops at 'x') and numbers outside 0 to
      // 65535.
      if (end == argv[i] || *end != '\0' || v < 0 || v > 65535) {
        std::cerr << "invalid port: " << argv[i] << "\n";
        return 2;
      }
      port = static_cast<int>(v);
    } else if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      usage(std::cout);
      return 0;
    } else {
      usage(std::cerr);
      return 2;
    }
  }

  // Block the stop signals before any thread starts, so only sigwait sees them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  try {
    // The service lives in this scope, so it stops when sigwait returns and the block ends.
    testsupport::FakeService fs(port);
    fill_demo_account(fs);
    std::cout << "Fake note service on " << fs.host() << "\n"
              << "CA file: " << fs.ca_file().string() << "\n"
              << "Developer token: " << fs.developer_token() << "\n"
              << "Demo account: user 'tester' (password 'demo-password'), shard s1\n"
              << "Run the application against it with:\n"
              << "  TESSARCH_SERVICE_HOST=" << fs.host()
              << " TESSARCH_EXTRA_CA_FILE=" << fs.ca_file().string() << " <program>\n"
              << "Stop with Ctrl-C." << std::endl;
    int sig = 0;
    // Blocks until SIGINT or SIGTERM arrives; both were blocked above, so neither ends the
    // process.
    sigwait(&stop, &sig);
    std::cout << "Stopping." << std::endl;
  } catch (const std::exception& e) {
    // Startup failures such as a missing certificate or a port in use exit with code 1, while bad
    // arguments exit with 2.
    std::cerr << "zettlox-fake-service: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
