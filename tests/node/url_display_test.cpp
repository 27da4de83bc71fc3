// Where a URL keeps its password, how the URL is shown without it, and how
// a backup node's URL gives up its credentials.
#include <gtest/gtest.h>

#include <string>

#include "node/node_address.h"
#include "node/url_display.h"

namespace {

std::string password_of(const std::string& url) {
  const TextSpan span = url_password_span(url);
  return url.substr(span.begin, span.length);
}

TEST(UrlDisplay, FindsThePasswordInEveryFormAUrlCarriesIt) {
  const struct { const char* url; const char* password; } cases[] = {
      {"http://user:secret@127.0.0.1:18444", "secret"},
      {"https://user:a:b@node/path", "a:b"},            // colons after the first
      {"http://user:p@ss@node:1", "p@ss"},              // up to the last '@' before the host
      {"user:secret@node:18444", "secret"},             // no scheme
      {"http://:secret@node", "secret"},                // no user name
      {"http://user:p%2Fss@node/", "p%2Fss"},           // encoded, as given
      {"http://user:pa/ss@node:18444/", "pa/ss"},       // unencoded '/', '?', '#'
      {"http://user:pa?ss@node/", "pa?ss"},
      {"http://user:pa#ss@node/", "pa#ss"},
      {"http://user:a/b?c#d@e@node:1/x?q=@y#@z", "a/b?c#d@e"},
      {"http://user:s@node/?q=a:b@c", "s"},             // an '@' in the query is not the password's
      // Could be a password too: hidden rather than shown.
      {"http://node:18444/a:b@c", "18444/a:b"},
      {"http://user@node:18444", ""},                   // a user, no password
      {"http://user:@node", ""},                        // an empty password
      {"http://node:18444/path", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(password_of(c.url), c.password) << c.url;
}

TEST(UrlDisplay, ShowsEachPasswordCharacterAsAnX) {
  EXPECT_EQ(url_for_display("http://user:secret@127.0.0.1:18444/"), "http://user:xxxxxx@127.0.0.1:18444/");
  EXPECT_EQ(url_for_display("http://user:p@ss@node"), "http://user:xxxx@node");
  EXPECT_EQ(url_for_display("http://u:se/c#r?t@node/w"), "http://u:xxxxxxxx@node/w");
  EXPECT_EQ(url_for_display("http://127.0.0.1:18444"), "http://127.0.0.1:18444");
  EXPECT_EQ(url_for_display("-x"), "-x");
}

TEST(BackupNodeAddress, TakesTheCredentialsOutOfTheUrl) {
  const struct { const char* given; NodeAddress asked; } cases[] = {
      {"http://alice:secret@10.0.0.2:8332/", {"http://10.0.0.2:8332/", "alice", "secret"}},
      {"http://alice:p%40ss%3a1@node:1", {"http://node:1", "alice", "p@ss:1"}},  // decoded as libcurl does
      {"http://alice:pa/ss@node:1/", {"http://node:1/", "alice", "pa/ss"}},      // libcurl could not read it
      {"http://alice:a?b#c@node:1/w", {"http://node:1/w", "alice", "a?b#c"}},
      {"http://alice:p@ss@node", {"http://node", "alice", "p@ss"}},
      {"http://alice@node:1", {"http://node:1", "alice", ""}},
      {"http://:secret@node", {"http://node", "", "secret"}},
      {"node:1", {"node:1", "", ""}},
      {"http://node:18444/a@b", {"http://node:18444/a@b", "", ""}},  // a port: a path with an '@'
      {"http://node:1/", {"http://node:1/", "", ""}},
      {"http://a:100%@n", {"http://n", "a", "100%"}},  // a '%' without two hex digits stays
  };
  for (const auto& c : cases) {
    const NodeAddress address = backup_node_address(c.given);
    EXPECT_EQ(address.url, c.asked.url) << c.given;
    EXPECT_EQ(address.user, c.asked.user) << c.given;
    EXPECT_EQ(address.pass, c.asked.pass) << c.given;
  }
}

}  // namespace
