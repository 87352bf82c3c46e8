#pragma once
// Signing update archives in tests with the key pair kept in tests/agent/keys (never the product's).
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace testsigning {

inline std::string keysFolder() { return std::string(std::getenv("TD_SOURCE_DIR")) + "/tests/agent/keys/"; }

// The private key of the test pair; free with EVP_PKEY_free.
inline EVP_PKEY* loadTestKey() {
  FILE* pem = std::fopen((keysFolder() + "test-update-signing.pem").c_str(), "r");
  if (!pem) return nullptr;
  EVP_PKEY* key = PEM_read_PrivateKey(pem, nullptr, nullptr, nullptr);
  std::fclose(pem);
  return key;
}

inline std::string base64(const std::string& bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), int(bytes.size()));
  out.resize(size_t(n));
  return out;
}

// Base64 of the Ed25519 signature of bytes.
inline std::string sign(EVP_PKEY* key, const std::string& bytes) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  size_t length = 64;
  std::string signature(length, '\0');
  EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key);
  EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(signature.data()), &length,
                 reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  EVP_MD_CTX_free(ctx);
  signature.resize(length);
  return base64(signature);
}

inline std::string sha256(const std::string& bytes) {
  unsigned char digest[32];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  std::string hex;
  char buf[3];
  for (unsigned i = 0; i < length; ++i) {
    std::snprintf(buf, sizeof buf, "%02x", digest[i]);
    hex += buf;
  }
  return hex;
}

}  // namespace testsigning
