/*
 * Runs a table of listen addresses through parse_socket_address and exposure_note and compares the
 * whole result, level and text, with the expected note. The address decides whether there is a
 * note at all, and for an address that means every network the container flag decides which note
 * it is.
 */
#include "server/exposure.h"

#include "config/socket_address.h"

#include <gtest/gtest.h>

namespace tavro::server {
namespace {

using tavro_core::log::Level;

TEST(Exposure, LoopbackAndTailnetAreQuietEverythingElseIsSaid) {
  const std::string every_network =
      "listening on every network of this machine without HTTPS: fine at home, never on a machine reachable from "
      "the internet (prefer its Tailscale address)";
  const std::string container =
      "listening on every network of the container: publish the port only on the host's Tailscale address (or use "
      "host networking with that address)";
  // A row whose note is nullopt expects silence; the other rows must match in both level and
  // wording.
  struct Row {
    const char* listen;
    bool in_container;
    std::optional<ExposureNote> note;
  };
  const Row rows[] = {
      {"127.0.0.1:4747", false, std::nullopt},
      {"127.8.9.10:4747", false, std::nullopt},
      {"[::1]:4747", false, std::nullopt},
      {"100.101.102.103:4747", false, std::nullopt},
      {"100.64.0.1:4747", false, std::nullopt},
      {"100.127.255.255:4747", false, std::nullopt},
      {"[fd7a:115c:a1e0::5]:4747", false, std::nullopt},
      {"100.128.0.1:4747", false,
       ExposureNote{Level::Warn, "listening on 100.128.0.1 without HTTPS: make sure only trusted networks reach it"}},
      {"100.63.255.255:4747", false,
       ExposureNote{Level::Warn, "listening on 100.63.255.255 without HTTPS: make sure only trusted networks reach it"}},
      {"192.168.1.5:4747", false,
       ExposureNote{Level::Warn, "listening on 192.168.1.5 without HTTPS: make sure only trusted networks reach it"}},
      {"[fd7a:115c:a1e1::5]:4747", false,
       ExposureNote{Level::Warn, "listening on fd7a:115c:a1e1::5 without HTTPS: make sure only trusted networks reach it"}},
      {"[::ffff:127.0.0.1]:4747", false,
       ExposureNote{Level::Warn, "listening on ::ffff:127.0.0.1 without HTTPS: make sure only trusted networks reach it"}},
      {"0.0.0.0:4747", false, ExposureNote{Level::Warn, every_network}},
      {"[::]:4747", false, ExposureNote{Level::Warn, every_network}},
      {"0.0.0.0:4747", true, ExposureNote{Level::Info, container}},
      {"[::]:4747", true, ExposureNote{Level::Info, container}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.listen);
    const auto address = tavro_core::config::parse_socket_address(row.listen);
    // Stops the whole test, because the next line dereferences the address.
    ASSERT_TRUE(address);
    EXPECT_EQ(exposure_note(*address, row.in_container), row.note);
  }
}

}  // namespace
}  // namespace tavro::server
