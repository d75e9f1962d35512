/*
 * Checks the text form of a saved login in both directions. Writing is compared byte for byte with
 * the expected JSON, a record is then written and read back, and finally the reader gets hand-made
 * texts, good and bad. Input that cannot be used shows up as an empty optional, in writing as in
 * reading. The last test fixes the wording of the read and delete errors.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "credentials.h"

namespace quorvane_downloader {
namespace {

TEST(CredentialRecord, IsCompactJsonWithIdentifierFirstAndStandardEscaping) {
  EXPECT_EQ(serialize_credentials({"kunde@example.com", "geheim"}),
            std::optional<std::string>(R"({"identifier":"kunde@example.com","password":"geheim"})"));
  EXPECT_EQ(serialize_credentials({"Müller \"M\"", "a\\b\n\x01"}),
            std::optional<std::string>(R"({"identifier":"Müller \"M\"","password":"a\\b\n\u0001"})"));
  EXPECT_EQ(serialize_credentials({"", ""}), std::optional<std::string>(R"({"identifier":"","password":""})"));
  EXPECT_EQ(serialize_credentials({"\t\r\b\f/", "\x1f\x7f\xF0\x9F\x98\x80"}),
            std::optional<std::string>(R"({"identifier":"\t\r\b\f/","password":"\u001f)"
                                       "\x7f\xF0\x9F\x98\x80\"}"));
}

// The byte 0xFF occurs in no UTF-8 sequence, so the writer has to refuse the record rather than
// store a password that would read back differently.
TEST(CredentialRecord, TextThatIsNotUtf8CannotBeStored) {
  EXPECT_EQ(serialize_credentials({"id", "\xff"}), std::nullopt);
}

TEST(CredentialRecord, ReadsBackWhatWasWritten) {
  const Credentials details{"Müller \"M\"", "a\\b\n\x01 \xe2\x82\xac"};
  auto text = serialize_credentials(details);
  ASSERT_TRUE(text);
  EXPECT_EQ(parse_credentials(text->view()), std::optional<Credentials>(details));
}

TEST(CredentialRecord, ReadingTakesTheTwoStringMembersAndNothingElse) {
  // The input is a C string and ends at its first zero byte, so the zero character in one password
  // is spelled as a JSON escape. Its expected value needs the explicit length 5: four bytes of
  // emoji plus the zero.
  struct Case {
    const char* secret;
    std::optional<Credentials> expected;  // nothing: unreadable
  };
  const Case cases[] = {
      {R"({"identifier":"id","password":"pw"})", Credentials{"id", "pw"}},
      {R"({"password":"pw","identifier":"id"})", Credentials{"id", "pw"}},
      {" {\n  \"identifier\" : \"id\",\n  \"password\" : \"pw\"\n} \n", Credentials{"id", "pw"}},
      {R"({"identifier":"\u00fcber","password":""})", Credentials{"über", ""}},
      {R"({"note":{"identifier":1,"password":[]},"identifier":"id","x":[{"password":null}],"password":"pw"})",
       Credentials{"id", "pw"}},
      {R"({"n":[-0.5e+3,0,1E2,true,false,null,{},[],[[{"a":[]}]]],"identifier":"i\/d","password":"\ud83d\ude00\u0000"})",
       Credentials{"i/d", std::string_view("\xF0\x9F\x98\x80\0", 5)}},
      {"\xEF\xBB\xBF{\"identifier\":\"id\",\"password\":\"pw\"}", Credentials{"id", "pw"}},
      {R"({"pass\u0077ord":"pw","identifier":"id"})", Credentials{"id", "pw"}},
      // unreadable
      {R"({"identifier":"id"})", std::nullopt},
      {R"({"password":"pw"})", std::nullopt},
      {R"({"identifier":"id","password":123})", std::nullopt},
      {R"({"identifier":null,"password":"pw"})", std::nullopt},
      {R"({"identifier":"id","password":{"text":"pw"}})", std::nullopt},
      {R"({"identifier":"id","password":["pw"]})", std::nullopt},
      {R"({"identifier":"id","password":"pw","identifier":"other"})", std::nullopt},
      {R"({"identifier":"id","password":"pw"} x)", std::nullopt},
      {R"({"identifier":"id","password":"pw"}{})", std::nullopt},
      {R"([{"identifier":"id","password":"pw"}])", std::nullopt},
      {R"("id")", std::nullopt},
      {"", std::nullopt},
      {"hunter2", std::nullopt},
      {R"({"identifier":"id","password":"pw")", std::nullopt},
      {R"({"identifier":"id","password":"pw",})", std::nullopt},
      {R"({"identifier":"id","password":"\ud83d"})", std::nullopt},
      {R"({"identifier":"id","password":"\ude00"})", std::nullopt},
      {R"({"identifier":"id","password":"\x"})", std::nullopt},
      {"{\"identifier\":\"id\",\"password\":\"\xFF\"}", std::nullopt},
      {"{\"identifier\":\"id\",\"password\":\"a\tb\"}", std::nullopt},
      {R"({"identifier":"id","password":"pw","n":01})", std::nullopt},
      {R"({"identifier":"id","password":"pw","n":[1,]})", std::nullopt},
      {R"({"identifier":"id","password":"pw","n":{"a"}})", std::nullopt},
      {R"({"identifier":"id","password":"pw","n":[}})", std::nullopt},
      {R"({"identifier":"id","password":"pw","n":tru})", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.secret);
    EXPECT_EQ(parse_credentials(c.secret), c.expected);
  }
}

TEST(CredentialErrors, Messages) {
  using Kind = CredentialReadError::Kind;
  EXPECT_EQ(CredentialReadError(Kind::Unavailable).message(), "The operating-system credential store is unavailable.");
  EXPECT_EQ(CredentialReadError(Kind::Inaccessible).message(),
            "The operating-system credential store could not be accessed. It may be locked.");
  EXPECT_EQ(CredentialReadError(Kind::Corrupt).message(), "The saved login details are corrupt or unreadable.");
  EXPECT_EQ(CredentialDeleteError{}.message(),
            "The saved login details could not be removed from the operating-system credential store.");
}

}  // namespace
}  // namespace quorvane_downloader
