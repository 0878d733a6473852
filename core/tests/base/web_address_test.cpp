/*
 * Checks which service addresses are accepted and in what words the others are refused.
 * `check_web_address` returns either the address without trailing slashes or a reason meant for
 * the user, and the tables compare both outcomes exactly. `web_services_problems` applies the
 * check to a set of configured addresses and puts the key in front of each reason. Changing the
 * wording of a reason therefore means changing these rows too.
 */
#include "base/web_address.h"

#include <gtest/gtest.h>

namespace tavro_core::base {
namespace {

TEST(WebAddress, SchemeHostAndPortOnly) {
  struct Case {
    const char* text;
    std::optional<std::string> want;  // none: refused
  };
  // The port is tested at both ends, with 0 and 65536, and must consist of digits: an empty port
  // and "+80" are refused although a lenient number parser might take them.
  const Case cases[] = {
      {"https://musicbrainz.org", "https://musicbrainz.org"},
      {"http://127.0.0.1:8080/", "http://127.0.0.1:8080"},
      {"https://lrclib.example.org//", "https://lrclib.example.org"},
      {"http://[::1]:5000", "http://[::1]:5000"},
      {"http://[::1]", "http://[::1]"},
      {"musicbrainz.org", std::nullopt},
      {"ftp://musicbrainz.org", std::nullopt},
      {"HTTPS://musicbrainz.org", std::nullopt},
      {"https://", std::nullopt},
      {"https://host/ws/2", std::nullopt},
      {"https://host?x=1", std::nullopt},
      {"https://user@host", std::nullopt},
      {"https://ho st", std::nullopt},
      {" https://host", std::nullopt},
      {"http://host:0", std::nullopt},
      {"http://host:65536", std::nullopt},
      {"http://host:", std::nullopt},
      {"http://host:+80", std::nullopt},
      {"http://[::1", std::nullopt},
      {"http://[zz]", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto got = check_web_address(c.text);
    // On a mismatch this prints whichever side exists, the address or the reason. It also ends the
    // test, so `c.want` can be dereferenced below.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << (got ? *got : got.error());
    if (got) EXPECT_EQ(*got, *c.want);
  }
  EXPECT_EQ(check_web_address("http://host:99999").error(), "the port must be a number from 1 to 65535");
  EXPECT_EQ(check_web_address("host").error(),
            "an address like https://example.org (http or https, a host and an optional port)");
}

TEST(WebAddress, TheReasonSaysWhatIsWrong) {
  struct Case {
    const char* text;
    const char* reason;
  };
  const Case cases[] = {
      {"http://host:5000/ws/2", "the address has a path (/ws/2): give the service's address without it"},
      {"https://host/ws/2?key=secret", "the address has a path (/ws/2): give the service's address without it"},
      {"https://host?key=secret", "the address has a query: give the service's address only"},
      {"https://host#top", "the address has a fragment: give the service's address only"},
      {"https://u:p@host", "the address carries user info (a name or password before \"@\"): give it without"},
      {"https://user@host:8080", "the address carries user info (a name or password before \"@\"): give it without"},
      {"http://[:]", "`[:]` is not an IPv6 address"},
      {"http://[1]", "`[1]` is not an IPv6 address"},
      {"http://[zz]:80", "`[zz]` is not an IPv6 address"},
      {"http://[::1", "an IPv6 address lacks its closing \"]\""},
      {"http://[::1]x", "`x` follows the IPv6 address"},
      {"http://..", "`..` is not a host name"},
      {"http://-", "`-` is not a host name"},
      {"http://a..b", "`a..b` is not a host name"},
      {"http://.host", "`.host` is not a host name"},
      {"http://-host.org", "`-host.org` is not a host name"},
      {"http://host-.org", "`host-.org` is not a host name"},
      {"https://ho st", "the address holds white space or a control character"},
      {"http://1.2.3.4.5", "`1.2.3.4.5` is not an IPv4 address"},
      {"http://1.2.3.256", "`1.2.3.256` is not an IPv4 address"},
      {"http://123", "`123` is not an IPv4 address"},
      {"http://::1", "an IPv6 address goes in brackets, as in http://[::1]:8080"},
      {"http://:80", "the address names no host"},
      {"http://host:http", "the port must be a number from 1 to 65535"},
      {"http://host:", "the port must be a number from 1 to 65535"},
      {"http://host", nullptr},
      {"http://my_host.lan:8080", nullptr},
      {"http://1.2.3.4", nullptr},
      {"http://1e100.net", nullptr},
      {"http://[2001:db8::7]:443", nullptr},
      {"http://[::ffff:1.2.3.4]", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto got = check_web_address(c.text);
    // Accepted rows end here, because `got.error()` further down may only be read when there is an
    // error.
    if (!c.reason) {
      EXPECT_TRUE(got.has_value()) << got.error();
      continue;
    }
    ASSERT_FALSE(got.has_value()) << *got;
    EXPECT_EQ(got.error(), c.reason);
    // Neither a password nor a key is repeated.
    EXPECT_EQ(got.error().find("secret"), std::string::npos);
    EXPECT_EQ(got.error().find("u:p"), std::string::npos);
  }
}

TEST(WebAddress, ProblemsNameTheKey) {
  WebServices services;
  // Freshly constructed settings yield no problems, so the built-in addresses must themselves pass
  // the check.
  EXPECT_TRUE(web_services_problems(services, "lookups.").empty());
  services.wikidata_url = "wikidata.org";
  services.lrclib_url = "http://lrclib:0";
  // The caller's prefix is put in front as it is, dot included. The vector comparison fixes the
  // order as well: wikidata comes before lrclib.
  EXPECT_EQ(web_services_problems(services, "lookups."),
            (std::vector<std::string>{
                "lookups.wikidata_url: an address like https://example.org (http or https, a host and an optional port)",
                "lookups.lrclib_url: the port must be a number from 1 to 65535"}));
}

}  // namespace
}  // namespace tavro_core::base
