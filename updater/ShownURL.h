// The form of a server URL that messages and logs may show: a password in it never reaches
// the screen or a log file, while the request itself still uses the URL as given.
#ifndef UPDATER_SHOWNURL_H
#define UPDATER_SHOWNURL_H

#include <string>
#include <string_view>

// url with the password of its user information replaced by "***" ("http://user:***@host/...");
// a URL without user information, or with a user but no password, comes back unchanged.
std::string ShownURL(std::string_view url);

#endif
