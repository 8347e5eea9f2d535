#include "requests.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <random>

namespace pelko::app::gtk {
namespace {

TEST(CommandRequest, TakesPostWithAnOriginAndRefusesTheRest) {
  const std::string origin = "pelko://app";
  const std::string null_origin = "null";
  const std::string empty;
  auto ok = check_command_request("POST", "ipc://localhost/phone_state?x=1", &origin);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->command, "phone_state");
  EXPECT_EQ(ok->origin, origin);

  struct Case {
    const char* method;
    const char* uri;
    const std::string* origin;
  };
  for (const Case& c :
       {Case{"GET", "ipc://localhost/phone_state", &origin},
        Case{"OPTIONS", "ipc://localhost/phone_state", &origin},
        Case{"POST", "ipc://localhost/phone_state", nullptr},
        Case{"POST", "ipc://localhost/phone_state", &null_origin},
        Case{"POST", "ipc://localhost/phone_state", &empty},
        Case{"POST", "ipc://otherhost/phone_state", &origin},
        Case{"POST", "ipc://localhost/", &origin}, Case{"POST", "ipc://localhost/a/b", &origin},
        Case{"POST", "ipc://localhost/%2e%2e", &origin}}) {
    EXPECT_FALSE(check_command_request(c.method, c.uri, c.origin)) << c.method << " " << c.uri;
  }
}

TEST(PagePath, ReadsOnlyTheApplicationsOwnAddresses) {
  EXPECT_EQ(page_path("pelko://app/phone.html"), "/phone.html");
  EXPECT_EQ(page_path("pelko://app/phone.html?x#y"), "/phone.html");
  EXPECT_EQ(page_path("pelko://application/phone.html"), std::nullopt);
  EXPECT_EQ(page_path("pelko://other/phone.html"), std::nullopt);
  EXPECT_EQ(page_path("pelko://app"), std::nullopt);
  EXPECT_EQ(page_content_type("/bar.js"), "text/javascript; charset=utf-8");
}

TEST(InstanceMessage, RoundTripsAndRefusesOtherShapes) {
  const SecondStart start{{"--quiet", "a \"b\"\n", ""}, "/home/u/x y"};
  const std::string bytes = write_instance_message(start);
  EXPECT_EQ(read_instance_message(bytes), start);
  EXPECT_EQ(read_instance_message(R"({"args":[],"cwd":"/"})"), (SecondStart{{}, "/"}));
  for (const char* bad :
       {"", "null", "[]", R"({"args":[1],"cwd":"/"})", R"({"args":[],"cwd":1})",
        R"({"args":"x","cwd":"/"})", R"({"args":[],"cwd":"/","more":1})", R"({"cwd":"/"})"}) {
    EXPECT_FALSE(read_instance_message(bad)) << bad;
  }
  // {"args":["aaa"],"cwd":"/"}: 23 bytes besides the letters.
  const std::string at_cap =
      write_instance_message({{std::string(kInstanceMessageCap - 23, 'a')}, "/"});
  ASSERT_EQ(at_cap.size(), kInstanceMessageCap);
  EXPECT_TRUE(read_instance_message(at_cap));
  EXPECT_FALSE(read_instance_message(
      write_instance_message({{std::string(kInstanceMessageCap - 22, 'a')}, "/"})));
  const std::string oversized =
      write_instance_message({{std::string(kInstanceMessageCap, 'a')}, "/"});
  EXPECT_FALSE(read_instance_message(oversized));
}

TEST(InstanceMessage, RandomAndTruncatedBytesAreRefusedWithoutHarm) {
  const std::string valid = write_instance_message({{"--quiet", "x"}, "/tmp"});
  for (std::size_t n = 0; n < valid.size(); ++n) {
    EXPECT_FALSE(read_instance_message(valid.substr(0, n))) << n;
  }
  std::mt19937 random(7);
  for (int round = 0; round < 2000; ++round) {
    std::string bytes(random() % 64, '\0');
    for (char& c : bytes) c = static_cast<char>(random());
    if (round % 2 == 0 && !bytes.empty()) bytes[0] = '{';
    EXPECT_FALSE(read_instance_message(bytes));
  }
}

TEST(CommandRequest, RandomAndTruncatedAddressesNeverPassAsAnotherCommand) {
  const std::string origin = "pelko://app";
  const std::string valid = "ipc://localhost/phone_state";
  for (std::size_t n = 0; n < valid.size(); ++n) {
    const auto target = check_command_request("POST", valid.substr(0, n), &origin);
    if (target) {
      EXPECT_TRUE(std::string("phone_state").starts_with(target->command));
    }
  }
  std::mt19937 random(11);
  for (int round = 0; round < 2000; ++round) {
    std::string uri = "ipc://localhost/";
    for (std::size_t i = random() % 24; i > 0; --i) uri += static_cast<char>(random());
    const auto target = check_command_request("POST", uri, &origin);
    if (!target) continue;
    for (const char c : target->command)
      EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)) || c == '_');
  }
}

}  // namespace
}  // namespace pelko::app::gtk
