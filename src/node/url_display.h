#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// A node URL may carry the RPC password itself (http://user:secret@host:port).
// The miner sends it as given but never shows it: not in its output, not in
// its own command line.

// Where the password of a URL's user information sits: the text between
// the first ':' after "scheme://" and the '@' that ends the user
// information. `length` is 0 when the URL names no password.
//
// A password may hold a '/', '?' or '#' that was not percent-encoded, and
// then the authority cannot be told from the path by those characters; so
// the user information is taken to run up to the last '@' before the first
// '/', '?' or '#' that follows an '@'. A URL that could be read either way
// ("http://node:18444/a@b", a path with an '@', or the password
// "18444/a") is masked as if it held a password: more is hidden, never less.
struct TextSpan {
  size_t begin = 0;
  size_t length = 0;
};
TextSpan url_password_span(std::string_view url);

// The URL with every character of its password replaced by 'x', as the
// password given with -p shows in the command line; anything else unchanged.
std::string url_for_display(std::string_view url);
