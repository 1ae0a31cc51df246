// What a server URL looks like in messages and logs: the password never shows, everything
// else does, whatever odd form the URL takes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ShownURL.h"

namespace {

TEST(ShownURL, HidesThePasswordAndNothingElse)
{
    struct Case {
        const char* what;
        const char* url;
        const char* shown;
    };
    const std::vector<Case> cases = {
        {"no user information", "http://127.0.0.1:8080/cgi/u?op=hi&rv=2&", "http://127.0.0.1:8080/cgi/u?op=hi&rv=2&"},
        {"user and password", "http://user:secret@host/cgi/u", "http://user:***@host/cgi/u"},
        {"with port and query", "https://user:secret@host:8443/cgi/u?op=hi&rv=2&",
         "https://user:***@host:8443/cgi/u?op=hi&rv=2&"},
        {"authority only", "http://user:secret@host", "http://user:***@host"},
        {"query straight after the host", "http://user:secret@host?op=hi&", "http://user:***@host?op=hi&"},
        {"user without a password", "http://user@host/cgi/u", "http://user@host/cgi/u"},
        {"empty password", "http://user:@host/cgi/u", "http://user:***@host/cgi/u"},
        {"empty user", "http://:secret@host/", "http://:***@host/"},
        {"':' inside the password", "http://user:se:cr:et@host/", "http://user:***@host/"},
        {"'@' inside the password", "http://user:se@cret@host/", "http://user:***@host/"},
        {"escaped '@' inside the password", "http://user:se%40cret@host/", "http://user:***@host/"},
        {"'@' and ':' in the path only", "http://host/a:b@c/d", "http://host/a:b@c/d"},
        {"'@' and ':' in the query only", "http://host/cgi/u?fw=a:b@c&", "http://host/cgi/u?fw=a:b@c&"},
        {"'@' in the fragment only", "http://host#x:y@z", "http://host#x:y@z"},
        {"'@' in the query with credentials too", "http://user:secret@host/u?fw=a:b@c&",
         "http://user:***@host/u?fw=a:b@c&"},
        {"no scheme", "user:secret@host:80/cgi/u", "user:***@host:80/cgi/u"},
        {"no scheme, no credentials", "host:8080/cgi/u", "host:8080/cgi/u"},
        {"one slash after the scheme", "http:/user:secret@host/", "http:/user:***@host/"},
        {"three slashes after the scheme", "http:///user:secret@host/", "http:///user:***@host/"},
        {"upper-case scheme", "HTTP://user:secret@host/", "HTTP://user:***@host/"},
        {"other scheme", "ftp://user:secret@host/file", "ftp://user:***@host/file"},
        {"IPv6 host", "http://user:secret@[::1]:8080/cgi/u", "http://user:***@[::1]:8080/cgi/u"},
        {"IPv6 host, no credentials", "http://[::1]:8080/cgi/u", "http://[::1]:8080/cgi/u"},
        {"empty", "", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ShownURL(c.url), c.shown) << c.what;
    }
}

} // namespace
