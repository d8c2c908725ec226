#pragma once
// A self-signed certificate for a benchmark's own key (one hour, SHA-256),
// and the PEM text of certificates and CRLs.
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <string>

namespace brix::bench {

inline X509* selfSignedCert(EVP_PKEY* key, const char* commonName) {
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0);
  X509_set_issuer_name(cert, name);
  X509_gmtime_adj(X509_getm_notBefore(cert), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_set_pubkey(cert, key);
  X509_sign(cert, key, EVP_sha256());
  return cert;
}

// The PEM text of a certificate or a CRL.
inline std::string pemText(int (*write)(BIO*, void*), void* object) {
  BIO* bio = BIO_new(BIO_s_mem());
  write(bio, object);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  std::string text(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return text;
}
inline std::string certPem(X509* cert) {
  return pemText([](BIO* bio, void* c) { return PEM_write_bio_X509(bio, static_cast<X509*>(c)); }, cert);
}
inline std::string crlPem(X509_CRL* crl) {
  return pemText([](BIO* bio, void* c) { return PEM_write_bio_X509_CRL(bio, static_cast<X509_CRL*>(c)); }, crl);
}

}  // namespace brix::bench
