/*
 * Checks the command-line helpers: slicing a list into chunks, the scramble and unscramble pair
 * that turns base64 text into words, reading API credentials from such text, the per-thread
 * RunContext that decides where progress output goes, the container check through an environment
 * variable, and the engine's default settings. The scrambled helper builds inputs by scrambling
 * text and base64-encoding it, which is the form unscramble reads back. Only the environment test
 * changes process state, and it removes the variable again.
 */
#include "tessarch/core/cli_app_util.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <numeric>
#include <sstream>
#include <thread>

#include "tessarch/core/config.h"
#include "tessarch/core/config_defaults.h"

namespace {

// EVP_EncodeBlock writes 4 characters for every 3 input bytes, padding the last group with '=',
// and then a terminating NUL. The buffer is sized for that: 10 bytes give 4*4+1 = 17 characters.
// It is then cut to the returned length of 16, so no NUL stays in the string.
std::string base64(const std::string& bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// Produces the base64 text of the scrambled bytes, the input form that unscramble and
// api_credentials take.
std::string scrambled(const std::string& text) { return base64(tessarch::scramble_bytes(text)); }

// The values 0..items-1 must come back in order across all slices, so a reordered or dropped
// element fails on expected_next. Zero items give no slices at all. An exact multiple, 1000 by
// 1000, gives no empty trailing slice. 5 by 2 gives 2, 2, 1.
TEST(Chunks, SlicesInOrderWithShorterLast) {
  struct Case {
    std::size_t items, n;
    std::vector<std::size_t> sizes;
  };
  for (const auto& c : std::vector<Case>{{2500, 1000, {1000, 1000, 500}},
                                         {1000, 1000, {1000}},
                                         {0, 1000, {}},
                                         {5, 2, {2, 2, 1}}}) {
    std::vector<int> items(c.items);
    std::iota(items.begin(), items.end(), 0);
    std::vector<std::size_t> sizes;
    int expected_next = 0;
    for (const auto& slice : tessarch::chunks(items, c.n)) {
      sizes.push_back(slice.size());
      for (int v : slice) EXPECT_EQ(v, expected_next++);
    }
    EXPECT_EQ(sizes, c.sizes) << c.items << " items by " << c.n;
  }
}

TEST(Unscramble, RoundTripsAndSplitsWords) {
  // An empty input yields no words rather than one empty word.
  EXPECT_TRUE(tessarch::unscramble("").empty());
  EXPECT_EQ(tessarch::unscramble(scrambled("key secret")),
            (std::vector<std::string>{"key", "secret"}));
  // Runs of spaces, tabs and newlines act as one separator, and leading or trailing blanks make no
  // empty words, so three words remain.
  EXPECT_EQ(tessarch::unscramble(scrambled("  one two\tthree \n")).size(), 3u);

  std::string all;
  // 255 bytes, 0 through 254, are accepted and scrambling twice returns them unchanged. One more
  // byte (256) is rejected with invalid_argument.
  for (int i = 0; i < 255; ++i) all.push_back(static_cast<char>(i));
  EXPECT_EQ(tessarch::scramble_bytes(tessarch::scramble_bytes(all)), all);
  EXPECT_THROW(tessarch::scramble_bytes(all + "x"), std::invalid_argument);
  // Input that is not base64 throws invalid_argument, and so does the scrambled input on the next
  // line, whose bytes unscramble refuses.
  EXPECT_THROW(tessarch::unscramble("not base64!"), std::invalid_argument);
  EXPECT_THROW(tessarch::unscramble(scrambled("\xff\xfe")), std::invalid_argument);
}

// Empty text and a three-word value both fail with runtime_error. Exactly two words map to
// consumer_key and then consumer_secret, in that order.
TEST(ApiCredentials, EmptyOrWrongWordCountFailsClearly) {
  EXPECT_THROW(tessarch::config::api_credentials("API_DATA", ""), std::runtime_error);
  EXPECT_THROW(tessarch::config::api_credentials("API_DATA", scrambled("a b c")),
               std::runtime_error);
  auto creds = tessarch::config::api_credentials("API_DATA", scrambled("key secret"));
  EXPECT_EQ(creds.consumer_key, "key");
  EXPECT_EQ(creds.consumer_secret, "secret");
}

// get_progress_output throws logic_error when this thread has no RunContext. It also throws when
// the outermost context was built with nullopt as its second flag. When contexts nest, only the
// outermost one's flags count.
TEST(RunContext, ProgressOutputNeedsRootFlags) {
  EXPECT_THROW(tessarch::get_progress_output(), std::logic_error);
  {
    tessarch::RunContext ctx(true, std::nullopt);
    EXPECT_THROW(tessarch::get_progress_output(), std::logic_error);
  }
  {
    tessarch::RunContext root(true, true);
    tessarch::RunContext inner(false, false);  // the root's flags win
    EXPECT_NE(tessarch::get_progress_output(), nullptr);
    EXPECT_FALSE(tessarch::is_console_interactive());
  }
  // With both contexts destroyed, the thread is back to having no context at all.
  EXPECT_THROW(tessarch::get_progress_output(), std::logic_error);  // both have ended
  // Under ctest standard output is no terminal: a discarded sink either way.
  tessarch::RunContext ctx(false, false);
  EXPECT_EQ(tessarch::get_progress_output() != nullptr, !tessarch::is_output_to_terminal());
  // Another thread does not see this thread's context.
  std::thread([] { EXPECT_THROW(tessarch::get_progress_output(), std::logic_error); }).join();
}

// Only the presence of the variable matters: set to an empty string, it still counts as inside.
// The variable is removed at the end so later tests start without it.
TEST(Environment, InsideDockerCountsAnEmptyValue) {
  ::unsetenv("INSIDE_DOCKER_CONTAINER");
  EXPECT_FALSE(tessarch::is_inside_docker());
  ::setenv("INSIDE_DOCKER_CONTAINER", "", 1);
  EXPECT_TRUE(tessarch::is_inside_docker());
  ::unsetenv("INSIDE_DOCKER_CONTAINER");
}

// Pins each engine default read through the shared settings object. An unknown key raises
// out_of_range rather than yielding zero.
TEST(ConfigDefaults, EngineDefaults) {
  auto& s = tessarch::config_defaults();
  EXPECT_EQ(s.get_int("NETWORK_ERROR_RETRY_COUNT"), 50);
  EXPECT_EQ(s.get_int("OAUTH_LOCAL_PORT"), 10500);
  EXPECT_EQ(s.get_str("OAUTH_HOST"), "localhost");
  EXPECT_EQ(s.get_int("SYNC_CHUNK_MAX_RESULTS"), 200);
  EXPECT_EQ(s.get_int("SYNC_MAX_DOWNLOAD_WORKERS"), 5);
  EXPECT_EQ(s.get_int("SYNC_DOWNLOAD_CACHE_MEMORY_LIMIT"), 256);
  EXPECT_EQ(s.get_str("DATABASE_NAME"), "tessarch.db");
  EXPECT_EQ(s.get_str("BACKEND"), "evernote");
  EXPECT_THROW(s.get_int("NO_SUCH_SETTING"), std::out_of_range);
}

}  // namespace
