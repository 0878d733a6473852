/*
 * Starts a TLS server with a self-signed certificate on the loopback interface and checks that the
 * remote client's ping fails there as a transport error. The message has to mention the
 * certificate and must not contain the key the client was given. The test needs openssl twice:
 * found through the shell to make the certificate, and at /usr/bin/openssl to serve it.
 */
#include "remote/client.h"

#include "server_fixture.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

namespace tavro_test {
namespace {

using tavro_core::remote::RemoteErrorKind;

// Binds to port 0 on loopback, so the kernel picks an unused port, reads the number back with
// getsockname and closes the socket so that another process can bind it.
std::uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// A TLS server on 127.0.0.1 whose certificate no authority signed.
TEST(RemoteHttps, AServerWithoutATrustedCertificateIsRefused) {
  TempDir tmp;
  const std::string cert = (tmp / "cert.pem").string();
  const std::string key = (tmp / "key.pem").string();
  ASSERT_EQ(run("openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 -keyout '" + key +
                "' -out '" + cert + "' 2>/dev/null"),
            0);
  const std::uint16_t port = free_port();
  Child server("/usr/bin/openssl", {"s_server", "-quiet", "-www", "-accept", std::to_string(port), "-cert", cert,
                                    "-key", key});
  // Until openssl listens, a ping would fail for want of a connection and its message would say
  // nothing of a certificate.
  wait_until([&] { return RawClient(port).connected; }, std::chrono::seconds(4));

  const auto client = tavro_core::remote::RemoteClient::create(
      {"tls", "https://127.0.0.1:" + std::to_string(port), "secret-key", std::nullopt});
  ASSERT_TRUE(client.has_value());
  EXPECT_EQ(client->address(), "https://127.0.0.1:" + std::to_string(port));
  const auto got = client->ping();
  // The server is stopped and reaped before the ASSERT below, which returns from the test when it
  // fails.
  server.signal(SIGTERM);
  server.wait();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind, RemoteErrorKind::Transport);
  EXPECT_NE(got.error().message.find("certificate"), std::string::npos) << got.error().message;
  EXPECT_EQ(got.error().message.find("secret-key"), std::string::npos);
}

}  // namespace
}  // namespace tavro_test
