// HTTPS for plain test servers: a test CA with a server certificate for 127.0.0.1, made
// with openssl at run time, and a TLS front that terminates TLS with that certificate and
// passes the bytes through unchanged to a plain server on 127.0.0.1.
//
//   kestrova_testing::TestCertificates certs;
//   kestrova_testing::TlsFront front;
//   ASSERT_TRUE(front.start(certs, plainPort)) << front.error();
//   ... https://127.0.0.1:<front.port()>/ ... trusted only through certs.ca_file() ...
#pragma once

#include <sys/types.h>

#include <string>

namespace kestrova_testing {

// A test CA and a server certificate for IP 127.0.0.1 signed by it, in a temporary
// folder removed with the object.
class TestCertificates {
public:
  TestCertificates();
  ~TestCertificates();
  TestCertificates(const TestCertificates&) = delete;
  TestCertificates& operator=(const TestCertificates&) = delete;

  bool ok() const { return ok_; }
  const std::string& error() const { return error_; }
  const std::string& ca_file() const { return ca_; }       // PEM, what clients trust
  const std::string& cert_file() const { return cert_; }   // the server's certificate
  const std::string& key_file() const { return key_; }
  const std::string& dir() const { return dir_; }

private:
  bool ok_ = false;
  std::string error_, dir_, ca_, cert_, key_;
};

// A python3 process listening on 127.0.0.1 that terminates TLS with the certificates'
// server certificate and relays each connection to 127.0.0.1:`backend_port`. A client
// that refuses the certificate just ends its connection; the backend never sees it.
class TlsFront {
public:
  TlsFront() = default;
  ~TlsFront();
  TlsFront(const TlsFront&) = delete;
  TlsFront& operator=(const TlsFront&) = delete;

  // Listens on `port` (0: a free one; a fixed one only inside a private network
  // namespace). False, with error(), when it could not be started. The certificates must
  // outlive the front.
  bool start(const TestCertificates& certs, int backend_port, int port = 0);
  void stop();
  int port() const { return port_; }
  const std::string& error() const { return error_; }

private:
  pid_t pid_ = -1;
  int port_ = 0;
  std::string error_;
};

}  // namespace kestrova_testing
