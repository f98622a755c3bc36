// A stand-in for the external Markdown converter `evernote2md`, for tests.
//
// Usage: fake_converter --folders ENEX_FILE OUTPUT_DIR
//
// Appends its arguments, tab-separated, as one line to the file named by the
// environment variable FAKE_CONVERTER_RECORD (when set). Lines of the ENEX file
// steer it: "delay-ms N" waits N milliseconds first, "read-input" reads its
// standard input to the end, "chatter" writes 8 MiB to standard output and
// standard error, "complain N LENGTH" writes N numbered lines of LENGTH bytes to standard
// error ("complaint 1 xxx..."), "fail" ends with exit code 3 and writes nothing, "crash" aborts,
// "killed" ends by SIGKILL, "no-output" ends with exit code 0 and writes nothing,
// "fail-after-output" writes its output and then ends with exit code 3, "readme-dir" makes
// OUTPUT_DIR/README.md a directory, "readmes N" writes N more README.md files, one in each of
// OUTPUT_DIR/note-1 to note-N, "gb18030" writes OUTPUT_DIR/README.md in GB18030 (as converters
// on Chinese systems do). Otherwise it writes README.md into OUTPUT_DIR and
// into OUTPUT_DIR/notes, each holding the ENEX path, invalid UTF-8 and CR LF and CR line ends.

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

namespace fs = std::filesystem;

namespace {

void record(int argc, char** argv) {
  const char* path = std::getenv("FAKE_CONVERTER_RECORD");
  if (path == nullptr) return;
  std::string line;
  for (int i = 1; i < argc; ++i) {
    if (i > 1) line += '\t';
    line += argv[i];
  }
  line += '\n';
  // One write with O_APPEND, so the lines of converters running at the same
  // time do not mix.
  int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND, 0644);
  if (fd < 0) return;
  ssize_t written = ::write(fd, line.data(), line.size());
  (void)written;
  ::close(fd);
}

std::string readme_text(const std::string& enex) {
  return "# " + enex + "\r\n" + "valid \xE4\xB8\xAD\xE6\x96\x87\r\n" +  // 中文
         "bad \xFF here, cut \xE4\xB8 there\r\n" + "old mac line\rlast line";
}

// "# 笔记标题", a line end, and U+1F600 (four bytes in GB18030), in GB18030.
const char kGb18030Readme[] = "# \xB1\xCA\xBC\xC7\xB1\xEA\xCC\xE2\r\n\x94\x39\xFC\x36\r\n";

bool write_file(const fs::path& path, const std::string& text) {
  std::ofstream file(path, std::ios::binary);
  file << text;
  return static_cast<bool>(file);
}

}  // namespace

int main(int argc, char** argv) {
  record(argc, argv);
  if (argc != 4 || std::string(argv[1]) != "--folders") {
    std::cerr << "usage: evernote2md --folders ENEX_FILE OUTPUT_DIR\n";
    return 2;
  }
  const std::string enex = argv[2];
  const fs::path out = argv[3];

  bool fail_after_output = false;
  bool readme_dir = false;
  bool gb18030 = false;
  int more_readmes = 0;
  std::ifstream in(enex);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string word;
    words >> word;
    if (word == "delay-ms") {
      int ms = 0;
      words >> ms;
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    } else if (word == "read-input") {
      std::string ignored(std::istreambuf_iterator<char>(std::cin), {});
    } else if (word == "chatter") {
      const std::string block(1 << 20, 'x');
      for (int i = 0; i < 4; ++i)
        std::cout << block << std::flush, std::cerr << block << std::flush;
    } else if (word == "complain") {
      int count = 0;
      std::size_t length = 0;
      words >> count >> length;
      for (int i = 1; i <= count; ++i) {
        std::string text = "complaint " + std::to_string(i) + " ";
        text.resize(std::max(length, text.size()), 'x');
        std::cerr << text << '\n';
      }
      std::cerr << std::flush;
    } else if (word == "fail") {
      return 3;
    } else if (word == "crash") {
      std::abort();
    } else if (word == "killed") {
      ::kill(::getpid(), SIGKILL);
    } else if (word == "no-output") {
      return 0;
    } else if (word == "fail-after-output") {
      fail_after_output = true;
    } else if (word == "readme-dir") {
      readme_dir = true;
    } else if (word == "readmes") {
      words >> more_readmes;
    } else if (word == "gb18030") {
      gb18030 = true;
    }
  }

  fs::create_directories(out / "notes");
  if (readme_dir) fs::create_directories(out / "README.md");
  for (const fs::path& readme : {out / "README.md", out / "notes" / "README.md"}) {
    if (fs::is_directory(readme)) continue;
    const bool local = gb18030 && readme == out / "README.md";
    if (!write_file(readme, local ? std::string(kGb18030Readme) : readme_text(enex))) return 4;
  }
  for (int i = 1; i <= more_readmes; ++i) {
    const fs::path dir = out / ("note-" + std::to_string(i));
    fs::create_directories(dir);
    if (!write_file(dir / "README.md", readme_text(enex))) return 4;
  }
  return fail_after_output ? 3 : 0;
}
