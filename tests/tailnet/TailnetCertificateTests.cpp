// The certificate of this machine's MagicDNS name: asked of the (fake) tailscale tool, which issues
// it from a test CA; kept while it is good, renewed when it nears its end, reloaded when it changes.
#include <gtest/gtest.h>

#include <openssl/x509.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "FakeTailscale.h"
#include "Network/TailnetCertificate.h"
#include "TestCertificates.h"

using namespace std::chrono_literals;
using td::TailnetCertificate;
using td::test::FakeTailscale;
using td::test::TestCertificates;

namespace {

constexpr const char* kDomain = "studio-mac.tail4c2e1.ts.net";

struct CertificateTest : ::testing::Test {
  FakeTailscale fake;
  td::Tailscale::Client client{{fake.tool()}};
  TestCertificates ca;
  std::filesystem::path folder = fake.dir() / "state" / "certificates";
  const std::string certCall = "cert --cert-file " + (folder / (std::string(kDomain) + ".crt")).string() +
                               " --key-file " + (folder / (std::string(kDomain) + ".key")).string() + " " + kDomain;

  // What the tool hands out on its next `cert`: a certificate valid for `days`.
  void toolIssues(int days) { ca.issue(kDomain, days, fake.dir() / "cert.pem", fake.dir() / "key.pem"); }

  static double daysLeft(const TailnetCertificate& c) {
    return std::chrono::duration<double>(*c.notAfter() - std::chrono::system_clock::now()).count() / 86400;
  }
  static std::string subjectName(const std::shared_ptr<SSL_CTX>& context) {
    char name[256] = {};
    X509_NAME_oneline(X509_get_subject_name(SSL_CTX_get0_certificate(context.get())), name, sizeof name);
    return name;
  }
};

}  // namespace

TEST_F(CertificateTest, AskedOnceKeptWhileGoodAndPrivateToTheUser) {
  toolIssues(90);
  TailnetCertificate certificate(kDomain, folder, client);
  EXPECT_EQ(certificate.context(), nullptr);
  certificate.refresh();
  ASSERT_NE(certificate.context(), nullptr);
  EXPECT_EQ(subjectName(certificate.context()), std::string("/CN=") + kDomain);
  EXPECT_NEAR(daysLeft(certificate), 90, 0.1);
  EXPECT_EQ(fake.callCount(certCall), 1) << testing::PrintToString(fake.calls());
  EXPECT_EQ(std::filesystem::status(folder).permissions() & std::filesystem::perms::all, std::filesystem::perms::owner_all);

  // Still good for far longer than two weeks: the tool is not asked again, the context stays.
  auto context = certificate.context();
  certificate.refresh();
  EXPECT_EQ(fake.callCount(certCall), 1);
  EXPECT_EQ(certificate.context(), context);

  // A new process finds the files and uses them without asking.
  TailnetCertificate again(kDomain, folder, client);
  again.refresh();
  EXPECT_EQ(fake.callCount(certCall), 1);
  EXPECT_NEAR(daysLeft(again), 90, 0.1);
}

TEST_F(CertificateTest, NearItsEndItIsRenewedAndSwappedIn) {
  toolIssues(10);  // within the two weeks before the end
  TailnetCertificate certificate(kDomain, folder, client);
  certificate.refresh();
  auto old = certificate.context();
  EXPECT_NEAR(daysLeft(certificate), 10, 0.1);

  toolIssues(90);
  std::this_thread::sleep_for(20ms);  // a later modification time for the new files
  certificate.refresh();
  EXPECT_EQ(fake.callCount(certCall), 2);
  EXPECT_NE(certificate.context(), old);
  EXPECT_NEAR(daysLeft(certificate), 90, 0.1);
  // Whoever still holds the old context can finish with it.
  EXPECT_EQ(subjectName(old), std::string("/CN=") + kDomain);
}

TEST_F(CertificateTest, FilesRenewedByAnotherRunAreReloadedWithoutAsking) {
  toolIssues(90);
  TailnetCertificate certificate(kDomain, folder, client);
  certificate.refresh();
  auto old = certificate.context();
  std::this_thread::sleep_for(20ms);
  ca.issue(kDomain, 60, certificate.certFile(), certificate.keyFile());
  certificate.refresh();
  EXPECT_EQ(fake.callCount(certCall), 1);
  EXPECT_NE(certificate.context(), old);
  EXPECT_NEAR(daysLeft(certificate), 60, 0.1);
}

TEST_F(CertificateTest, FailuresKeepAGoodCertificateAndReportTheToolsWords) {
  // Nothing yet and the tool refuses: the refusal is the error.
  {
    std::ofstream(fake.dir() / "cert.err") << "your Tailscale account does not support getting TLS certs\n";
    TailnetCertificate certificate(kDomain, folder, client);
    try {
      certificate.refresh();
      FAIL() << "no certificate, yet no error";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find("failed: your Tailscale account does not support getting TLS certs"),
                std::string::npos) << e.what();
    }
    EXPECT_EQ(certificate.context(), nullptr);
  }
  // A certificate near its end stays in use when its renewal fails.
  std::filesystem::remove(fake.dir() / "cert.err");
  toolIssues(5);
  TailnetCertificate certificate(kDomain, folder, client);
  certificate.refresh();
  auto context = certificate.context();
  std::ofstream(fake.dir() / "cert.err") << "rate limited\n";
  EXPECT_NO_THROW(certificate.refresh());
  EXPECT_EQ(certificate.context(), context);
  EXPECT_NEAR(daysLeft(certificate), 5, 0.1);
}

TEST_F(CertificateTest, KeepFreshRenewsOnItsOwnQueue) {
  toolIssues(3);
  TailnetCertificate certificate(kDomain, folder, client);
  certificate.refresh();
  toolIssues(90);
  certificate.keepFresh(50ms);
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (daysLeft(certificate) < 80 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
  EXPECT_NEAR(daysLeft(certificate), 90, 0.1);
}
