// Where a URL keeps its password, and how the URL is shown without it.
#include <gtest/gtest.h>

#include <string>

#include "node/url_display.h"

namespace {

std::string password_of(const std::string& url) {
  const TextSpan span = url_password_span(url);
  return url.substr(span.begin, span.length);
}

TEST(UrlDisplay, FindsThePasswordOfTheUserInformationOnly) {
  EXPECT_EQ(password_of("http://user:secret@127.0.0.1:18444"), "secret");
  EXPECT_EQ(password_of("https://user:a:b@node/path"), "a:b");          // colons after the first
  EXPECT_EQ(password_of("http://user:p@ss@node:1"), "p@ss");            // up to the last '@'
  EXPECT_EQ(password_of("user:secret@node:18444"), "secret");           // no scheme
  EXPECT_EQ(password_of("http://:secret@node"), "secret");              // no user name
  // '@' and ':' past the authority belong to the path, query or fragment.
  EXPECT_EQ(url_password_span("http://node:18444/a:b@c").length, 0u);
  EXPECT_EQ(url_password_span("http://node?x=a:b@c").length, 0u);
  EXPECT_EQ(url_password_span("http://node#a:b@c").length, 0u);
  EXPECT_EQ(url_password_span("http://user@node:18444").length, 0u);   // a user, no password
  EXPECT_EQ(url_password_span("http://user:@node").length, 0u);        // an empty password
  EXPECT_EQ(url_password_span("").length, 0u);
}

TEST(UrlDisplay, ShowsEachPasswordCharacterAsAnX) {
  EXPECT_EQ(url_for_display("http://user:secret@127.0.0.1:18444/"), "http://user:xxxxxx@127.0.0.1:18444/");
  EXPECT_EQ(url_for_display("http://user:p@ss@node"), "http://user:xxxx@node");
  EXPECT_EQ(url_for_display("http://127.0.0.1:18444"), "http://127.0.0.1:18444");
  EXPECT_EQ(url_for_display("-x"), "-x");
}

}  // namespace
