// Password sign-in against the fake service: the V2 login, the two-factor
// completion, the console prompts (through a pseudo-terminal) and the
// failures a user meets.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "edam/Errors_types.h"
#include "tessarch/auth/cli_app_auth_oauth.h"
#include "tessarch/auth/cli_app_auth_password.h"
#include "tessarch/client/evernote_client.h"
#include "tessarch/core/cli_app_util.h"
#include "tests/engine/common/pty_session.h"
#include "tests/engine/common/signin_test_util.h"
#include "tests/support/fake_service.h"
#include "tests/support/log_capture.h"

namespace {

using tessarch::ProgramTerminatedError;
using testsupport::FakeService;
using testsupport::PtySession;

// The key and secret go into the API data variable, and the V2 login test checks that both arrive
// as the consumer key and consumer secret.
constexpr const char* kKey = "signin-key";
// The first test searches the captured log for this text to show that the secret never reaches it.
constexpr const char* kSecret = "signin-secret-do-not-log";
constexpr const char* kPassword = "correct horse";

class PasswordSignin : public ::testing::Test {
 protected:
  // Only kPassword opens the account the tests sign in to as "tester", so the wrong-password case
  // is refused.
  void SetUp() override { service.account().set_password(kPassword); }

  // Asks the service whose token this is, so a test proves the returned token works rather than
  // just that it is not empty.
  std::string user_of(const std::string& token) {
    tessarch::EvernoteClient client("evernote", token, 1, options);
    return client.user();
  }

  // The driver program on a terminal, reaching this service.
  PtySession driver(const std::vector<std::string>& args) {
    // The driver's path is the program name, and the test's words follow, so {"password",
    // "--user", "tester"} runs its password mode.
    std::vector<std::string> argv{SIGNIN_CONSOLE_DRIVER};
    argv.insert(argv.end(), args.begin(), args.end());
    // The child process reads host, trust anchor and API data from its environment, since it
    // cannot share this process's options.
    return PtySession(argv, {{"TESSARCH_SERVICE_HOST", service.host()},
                             {"TESSARCH_EXTRA_CA_FILE", service.ca_file().string()},
                             {"TESSARCH_API_DATA", testsupport::scrambled_pair(kKey, kSecret)}});
  }

  // Declared before options and env, because members are built in declaration order and options
  // reads service.client_options().
  FakeService service;
  // How the sign-ins in this process reach the fake.
  tessarch::ConnectionOptions options = service.client_options();
  // The sign-ins run in this process read the scrambled key and secret from this variable.
  testsupport::ScopedEnv env{{{"TESSARCH_API_DATA", testsupport::scrambled_pair(kKey, kSecret)}}};
};

TEST_F(PasswordSignin, GivenCredentialsSignInWithOneV2LoginWithoutAnyPrompt) {
  // With stdout not a terminal no prompt can be shown, so this sign-in succeeds only because both
  // credentials are given.
  testsupport::StdoutNotTerminal no_terminal;
  testsupport::LogCapture log;
  // false picks the password path; the same call with true takes the OAuth branch in the test
  // further down.
  std::string token = tessarch::get_auth_token(std::string("tester"), std::string(kPassword), false,
                                               10500, "localhost", "evernote", 1, options);
  EXPECT_EQ(user_of(token), "tester");

  auto logins = service.calls("authenticateLongSessionV2");
  ASSERT_EQ(logins.size(), 1u);
  EXPECT_EQ(service.call_count("completeTwoFactorAuthentication"), 0u);
  const auto& call = logins[0];
  struct Expected {
    const char* name;
    int position;
    const char* value;
  };
  // Checking each argument by name and by position makes a renamed or reordered field fail as well
  // as a wrong value.
  for (const auto& e : std::vector<Expected>{{"usernameOrEmail", 1, "tester"},
                                             {"password", 2, kPassword},
                                             {"consumerKey", 4, kKey},
                                             {"consumerSecret", 5, kSecret},
                                             {"supportsTwoFactor", 8, "true"},
                                             {"supportsBusinessOnlyAccounts", 9, "true"}}) {
    EXPECT_EQ(call.arg_position(e.name), e.position) << e.name;
    EXPECT_EQ(call.arg_value(e.name), e.value) << e.name;
  }
  EXPECT_EQ(call.arg_position("deviceDescription"), 7);
  // rfind with start 0 matches only at the beginning, so this checks that the description starts
  // with "tessarch".
  EXPECT_EQ(call.arg_value("deviceDescription").rfind("tessarch", 0), 0u);
  EXPECT_FALSE(call.has_arg("ssoLoginToken"));
  EXPECT_FALSE(call.has_arg("deviceIdentifier"));

  // One line, and no secret in the log.
  EXPECT_EQ(log.records(),
            std::vector<std::string>{"INFO:tessarch.cli_app_auth:Logging in to Evernote..."});
  // The returned token is searched for as well as the password and the consumer secret.
  for (const char* secret : {kPassword, kSecret, token.c_str()}) {
    EXPECT_EQ(log.text().find(secret), std::string::npos);
  }
}

TEST_F(PasswordSignin, WithoutTerminalBothCredentialsAreRequiredBeforeAnyCall) {
  testsupport::StdoutNotTerminal no_terminal;
  using Opt = std::optional<std::string>;
  // Missing and empty values on each side, and both missing; without a terminal an empty string
  // counts as missing.
  for (const auto& [user, password] :
       std::vector<std::pair<Opt, Opt>>{{std::nullopt, Opt(kPassword)},
                                        {Opt("tester"), std::nullopt},
                                        {Opt(""), Opt(kPassword)},
                                        {Opt("tester"), Opt("")},
                                        {std::nullopt, std::nullopt}}) {
    try {
      tessarch::evernote_login_password(user, password, "evernote", 1, options);
      // ADD_FAILURE does not stop the test, so the remaining pairs are still tried.
      ADD_FAILURE() << "sign-in went on";
    } catch (const ProgramTerminatedError& e) {
      EXPECT_STREQ(e.what(), "--user and --password are required!");
    }
  }
  // No pair may reach the service: the check comes before any call.
  EXPECT_TRUE(service.calls().empty());
}

TEST_F(PasswordSignin, RefusedCredentialsGiveTheServiceText) {
  testsupport::StdoutNotTerminal no_terminal;
  // A third account whose password login is off gives the case that points the user to --oauth.
  service.add_account("locked", "s2").set_password_login_disabled(true);
  struct Case {
    std::string user, password, message;
  };
  for (const auto& c : std::vector<Case>{{"nobody", kPassword, "Username not found!"},
                                         {"tester", "wrong", "Invalid password!"},
                                         {"locked", "whatever",
                                          "Password login disabled. Password reset required!\n"
                                          "Most probably, you log in to Evernote with Google or "
                                          "Apple account. Use --oauth option to log in."}}) {
    try {
      tessarch::evernote_login_password(c.user, c.password, "evernote", 1, options);
      ADD_FAILURE() << c.user;
    } catch (const ProgramTerminatedError& e) {
      EXPECT_EQ(e.what(), c.message);
    }
  }
}

TEST_F(PasswordSignin, OtherServiceAndNetworkFailuresPassUnchanged) {
  testsupport::StdoutNotTerminal no_terminal;
  // A rate limit is not a credential refusal, so it arrives as the service's own
  // EDAMSystemException and not as a ProgramTerminatedError.
  service.add_fault("authenticateLongSessionV2", testsupport::Fault::rate_limit(30));
  try {
    tessarch::evernote_login_password(std::string("tester"), std::string(kPassword), "evernote", 1,
                                      options);
    ADD_FAILURE();
  } catch (const evernote::edam::EDAMSystemException& e) {
    EXPECT_EQ(e.errorCode, evernote::edam::EDAMErrorCode::RATE_LIMIT_REACHED);
  }

  service.add_fault("authenticateLongSessionV2", testsupport::Fault::connection_reset());
  // With a count of 1 the single attempt meets the reset, and the NetworkError reaches the caller.
  EXPECT_THROW(tessarch::evernote_login_password(std::string("tester"), std::string(kPassword),
                                                 "evernote", 1, options),
               tessarch::NetworkError);
  // The retry count reaches the call layer: two attempts get past one reset.
  service.add_fault("authenticateLongSessionV2", testsupport::Fault::connection_reset());
  EXPECT_EQ(user_of(tessarch::evernote_login_password(std::string("tester"), std::string(kPassword),
                                                      "evernote", 2, options)),
            "tester");
}

TEST_F(PasswordSignin, SecondFactorWithoutTerminalEndsAfterTheFirstCall) {
  testsupport::StdoutNotTerminal no_terminal;
  // The code is "123456" and the hint is "your phone"; the hint shows up in the terminal test
  // below.
  service.account().set_second_factor("123456", "your phone");
  try {
    tessarch::evernote_login_password(std::string("tester"), std::string(kPassword), "evernote", 1,
                                      options);
    ADD_FAILURE();
  } catch (const ProgramTerminatedError& e) {
    EXPECT_STREQ(e.what(), "Two-factor authentication requires user input!");
  }
  // The first login is made, and without a terminal no completion is tried, so no one-time code is
  // ever sent.
  EXPECT_EQ(service.call_count("authenticateLongSessionV2"), 1u);
  EXPECT_EQ(service.call_count("completeTwoFactorAuthentication"), 0u);
}

TEST_F(PasswordSignin, OAuthChoiceNeverEntersThePasswordPath) {
  testsupport::StdoutNotTerminal no_terminal;
  try {
    tessarch::get_auth_token(std::string("tester"), std::string(kPassword), true, 10500,
                             "localhost", "evernote", 1, options);
    ADD_FAILURE();
  } catch (const ProgramTerminatedError& e) {
    EXPECT_STREQ(e.what(), "OAuth requires user input!");
  }
  EXPECT_TRUE(service.calls().empty());
}

// ---- on a terminal -------------------------------------------------------------

TEST_F(PasswordSignin, SecondFactorAsksForTheCodeWithTheHint) {
  service.account().set_second_factor("123456", "+1 555 0100");
  auto session = driver({"password", "--user", "tester", "--password", kPassword});
  // The hint appears in brackets in the question; on a timeout the output so far is printed with
  // the failure.
  ASSERT_TRUE(session.wait_for("Enter one-time code (+1 555 0100): ")) << session.output();
  session.type("123456\n");
  ASSERT_TRUE(session.wait_for("RESULT token=[")) << session.output();
  EXPECT_EQ(session.finish(), 0) << session.output();

  std::string shown = session.output();
  // 14 is the length of "RESULT token=[", so the substring starts at the token's first character
  // and ends before the closing bracket.
  std::string token = shown.substr(shown.find("RESULT token=[") + 14);
  token = token.substr(0, token.find(']'));
  EXPECT_EQ(user_of(token), "tester");

  auto first = service.calls("authenticateLongSessionV2");
  auto second = service.calls("completeTwoFactorAuthentication");
  ASSERT_EQ(first.size(), 1u);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0].arg_value("oneTimeCode"), "123456");
  // The completion call repeats the device description of the first login unchanged.
  EXPECT_EQ(second[0].arg_value("deviceDescription"), first[0].arg_value("deviceDescription"));
  EXPECT_FALSE(second[0].arg_value("authenticationToken").empty());
  EXPECT_NE(second[0].arg_value("authenticationToken"), token);  // the short-lived one

  // The device identifier is not sent at all: fields 1, 2 and 4, nothing else.
  EXPECT_FALSE(second[0].has_arg("deviceIdentifier"));
  EXPECT_EQ(second[0].arg_position("deviceDescription"), 4);
  auto field = [](char id, const std::string& text) {
    // Each field is two fixed bytes, the field id, the text length in four bytes with the most
    // significant first, then the text; for "123456" the length bytes are 0, 0, 0, 6.
    std::string header{'\x0b', '\x00', id};
    for (int shift : {24, 16, 8, 0}) header += static_cast<char>(text.size() >> shift);
    return header + text;
  };
  const std::string name = "completeTwoFactorAuthentication";
  // The length argument 7 is needed because the literal holds zero bytes, which would end a plain
  // C string early; the next byte is the name's length, 31 for this name.
  const std::string expected =
      std::string("\x80\x01\x00\x01\x00\x00\x00", 7) + static_cast<char>(name.size()) + name +
      std::string(4, '\0') + field(1, second[0].arg_value("authenticationToken")) +
      field(2, "123456") + field(4, first[0].arg_value("deviceDescription")) + std::string(1, '\0');
  // Comparing the whole body makes any extra field, reordering or change of encoding fail.
  EXPECT_EQ(second[0].body, expected);
}

TEST_F(PasswordSignin, WrongOneTimeCodeEndsWithItsText) {
  // Without a hint the question has no brackets.
  service.account().set_second_factor("123456");
  auto session = driver({"password", "--user", "tester", "--password", kPassword});
  // No hint: the question stands alone.
  ASSERT_TRUE(session.wait_for("Enter one-time code: ")) << session.output();
  session.type("000000\n");
  // The driver exits with 1 after printing FAILED with the error kind and text.
  EXPECT_EQ(session.finish(), 1);
  EXPECT_NE(
      session.output().find("FAILED tessarch::ProgramTerminatedError: Invalid one-time code!"),
      std::string::npos)
      << session.output();
}

TEST_F(PasswordSignin, PromptsAskOnlyForWhatIsMissingAndHideThePassword) {
  struct Case {
    std::vector<std::string> args;
    bool asks_user, asks_password;
    std::string user, password;
  };
  // An empty --user counts as missing and is asked for, and " spaced " is kept with its spaces,
  // untrimmed.
  for (const auto& c : std::vector<Case>{
           {{}, true, true, "typed-user", "typed secret"},
           {{"--password", "given secret"}, true, false, "typed-user", "given secret"},
           {{"--user", "", "--password", "given secret"},
            true,
            false,
            "typed-user",
            "given secret"},
           {{"--user", " spaced "}, false, true, " spaced ", "typed secret"},
           {{"--user", "given", "--password", "given secret"},
            false,
            false,
            "given",
            "given secret"}}) {
    std::vector<std::string> args{"credentials"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto session = driver(args);
    if (c.asks_user) {
      ASSERT_TRUE(session.wait_for("Username or Email: ")) << session.output();
      session.type("typed-user\n");
    }
    if (c.asks_password) {
      ASSERT_TRUE(session.wait_for("Password: ")) << session.output();
      session.type("typed secret\n");
    }
    ASSERT_TRUE(session.wait_for("RESULT ")) << session.output();
    EXPECT_EQ(session.finish(), 0);
    std::string shown = session.output();
    // Only the text before RESULT holds the questions and the echoed typing.
    std::string before_result = shown.substr(0, shown.find("RESULT "));
    EXPECT_EQ(before_result.find("Username or Email") != std::string::npos, c.asks_user)
        << before_result;
    EXPECT_EQ(before_result.find("Password") != std::string::npos, c.asks_password)
        << before_result;
    // The user name is echoed as typed; the password is not.
    if (c.asks_user) {
      EXPECT_NE(before_result.find("typed-user"), std::string::npos);
    }
    // The typed password must not be echoed anywhere before the result.
    EXPECT_EQ(before_result.find("typed secret"), std::string::npos) << before_result;
    EXPECT_NE(shown.find("RESULT user=[" + c.user + "] password=[" + c.password + "]"),
              std::string::npos)
        << shown;
  }
}

TEST_F(PasswordSignin, InterruptAtThePasswordQuestionLeavesTheEchoOn) {
  auto session = driver({"credentials", "--user", "tester"});
  ASSERT_TRUE(session.wait_for("Password: ")) << session.output();
  // Echo is off while the password question waits.
  EXPECT_FALSE(session.echo_on());
  session.type("\x03");             // Ctrl-C
  EXPECT_EQ(session.finish(), -1);  // ended by the signal
  // Echo is back on after Ctrl-C, so an interrupt does not leave the terminal silent.
  EXPECT_TRUE(session.echo_on());
}

TEST_F(PasswordSignin, OneTimeCodePromptNeedsATerminal) {
  testsupport::StdoutNotTerminal no_terminal;
  try {
    // The one-time code question refuses to start without a terminal and ends with the same text
    // as the sign-in that needs it.
    tessarch::prompt_ota("hint");
    ADD_FAILURE();
  } catch (const ProgramTerminatedError& e) {
    EXPECT_STREQ(e.what(), "Two-factor authentication requires user input!");
  }
}

}  // namespace
