#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// A node URL may carry the RPC password itself (http://user:secret@host:port).
// The miner sends it as given but never shows it: not in its output, not in
// its own command line.

// Where the password of a URL's user information sits: the text between the
// first ':' and the last '@' of the authority (after "scheme://", up to the
// first '/', '?' or '#'). `length` is 0 when the URL names no password.
struct TextSpan {
  size_t begin = 0;
  size_t length = 0;
};
TextSpan url_password_span(std::string_view url);

// The URL with every character of its password replaced by 'x', as the
// password given with -p shows in the command line; anything else unchanged.
std::string url_for_display(std::string_view url);
