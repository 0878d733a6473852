#pragma once
// Reads "server.toml" text through the document reader and the mapping onto
// ServerConfig, without validation, and checks tables of refusals against it.

#include "config/document.h"
#include "config/visit.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace tavro_test {

inline tavro_core::config::Read<tavro_core::config::ServerConfig> read_text(std::string_view text) {
  auto document = tavro_core::config::parse_document(text);
  if (!document) return std::unexpected(document.error());
  return tavro_core::config::visit_server_config(*document);
}

struct Refusal {
  const char* name;
  std::string text;
  std::string message;
  std::vector<std::string> path;
  tavro_core::config::SourceSpan span;
};

// Each text is refused with exactly that message, key path and span.
inline void expect_refusals(const std::vector<Refusal>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto read = read_text(c.text);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().message, c.message);
    EXPECT_EQ(read.error().key_path, c.path);
    EXPECT_EQ(read.error().span, c.span);
  }
}

}  // namespace tavro_test
