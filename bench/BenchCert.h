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

// A CRL of the issuer's name issued `ago` seconds ago, good for a day, with
// an entry for the serial; the caller adds its extensions, sorts and signs.
inline X509_CRL* crlWithEntry(X509* issuer, long serial, long ago) {
  X509_CRL* crl = X509_CRL_new();
  X509_CRL_set_version(crl, 1);
  X509_CRL_set_issuer_name(crl, X509_get_subject_name(issuer));
  ASN1_TIME* last = X509_gmtime_adj(nullptr, -ago);
  ASN1_TIME* next = X509_gmtime_adj(nullptr, 86400);
  X509_CRL_set1_lastUpdate(crl, last);
  X509_CRL_set1_nextUpdate(crl, next);
  X509_REVOKED* entry = X509_REVOKED_new();
  ASN1_INTEGER* number = ASN1_INTEGER_new();
  ASN1_INTEGER_set(number, serial);
  X509_REVOKED_set_serialNumber(entry, number);
  X509_REVOKED_set_revocationDate(entry, last);
  X509_CRL_add0_revoked(crl, entry);
  ASN1_INTEGER_free(number);
  ASN1_TIME_free(last);
  ASN1_TIME_free(next);
  return crl;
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
