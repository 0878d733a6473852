#include "base/web_address.h"

#include <gtest/gtest.h>

namespace tavro_core::base {
namespace {

TEST(WebAddress, SchemeHostAndPortOnly) {
  struct Case {
    const char* text;
    std::optional<std::string> want;  // none: refused
  };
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
    ASSERT_EQ(got.has_value(), c.want.has_value()) << (got ? *got : got.error());
    if (got) EXPECT_EQ(*got, *c.want);
  }
  EXPECT_EQ(check_web_address("http://host:99999").error(), "the port must be a number from 1 to 65535");
  EXPECT_EQ(check_web_address("host").error(),
            "an address like https://example.org (http or https, a host and an optional port)");
}

TEST(WebAddress, ProblemsNameTheKey) {
  WebServices services;
  EXPECT_TRUE(web_services_problems(services, "lookups.").empty());
  services.wikidata_url = "wikidata.org";
  services.lrclib_url = "http://lrclib:0";
  EXPECT_EQ(web_services_problems(services, "lookups."),
            (std::vector<std::string>{
                "lookups.wikidata_url: an address like https://example.org (http or https, a host and an optional port)",
                "lookups.lrclib_url: the port must be a number from 1 to 65535"}));
}

}  // namespace
}  // namespace tavro_core::base
