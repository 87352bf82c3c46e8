#pragma once
// A test certificate authority made with the openssl tool at test time, and server certificates it
// issues for a DNS name, written as PEM files (the way `tailscale cert` writes them).
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

namespace td::test {

class TestCertificates {
 public:
  // Makes the authority in a private temporary folder, removed with the object.
  TestCertificates() {
    std::string pattern = (std::filesystem::temp_directory_path() / "td-test-ca-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    dir_ = pattern;
    openssl("req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " + q(dir_ / "ca.key") +
            " -out " + q(caFile()) + " -days 30 -subj '/CN=Tarn Desktop test CA'");
  }
  ~TestCertificates() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  TestCertificates(const TestCertificates&) = delete;
  TestCertificates& operator=(const TestCertificates&) = delete;

  std::filesystem::path caFile() const { return dir_ / "ca.pem"; }

  // A server certificate for `domain`, valid from now for `days` days, with its key.
  void issue(const std::string& domain, int days, const std::filesystem::path& certFile,
             const std::filesystem::path& keyFile) {
    auto csr = dir_ / "leaf.csr";
    auto ext = dir_ / "leaf.ext";
    std::ofstream(ext) << "subjectAltName=DNS:" << domain << "\nextendedKeyUsage=serverAuth\nbasicConstraints=CA:FALSE\n";
    openssl("req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " + q(keyFile) + " -out " + q(csr) +
            " -subj '/CN=" + domain + "'");
    openssl("x509 -req -in " + q(csr) + " -CA " + q(caFile()) + " -CAkey " + q(dir_ / "ca.key") +
            " -set_serial " + std::to_string(++serial_ + 1000 * ::getpid()) + " -days " + std::to_string(days) +
            " -extfile " + q(ext) + " -out " + q(certFile));
  }

 private:
  static std::string q(const std::filesystem::path& p) { return "'" + p.string() + "'"; }
  static void openssl(const std::string& args) {
    std::string command = "openssl " + args + " >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
  }
  std::filesystem::path dir_;
  int serial_ = 0;
};

}  // namespace td::test
