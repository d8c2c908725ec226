#pragma once
// One import of a key and its certificate as one unit. The key's lock (a
// hidden file beside the container's folder, or beside the key file of the
// software key storage provider) is held from before the container is made
// until the store lists the certificate, so two imports into one container
// never mix their files. A marker beside it says what the import is writing
// while it runs: what a killed import left (a key that no certificate
// lists, the properties of a certificate never stored, publishing
// temporaries) is removed when an import next starts, and by a failed
// import at once. The marker names the key the import writes (its public
// key's digest), so a clean-up never takes a key that another writer put
// under the same name since; and an import never puts a key where another
// key is kept or listed, so no certificate is listed over a key not its own.
// It also says what the place held when the import began (the same key, made
// for a certificate request, say): a clean-up removes only what the import
// made.
#include <openssl/evp.h>

#include <string>

#include "platform/capi/PlaceLock.h"

namespace brix::capi {

// Where an import writes.
struct ImportPlace {
  bool cng = false;      // a key of the software key storage provider
  bool machine = false;
  std::string provider;  // the provider's name as the key link gives it
  std::string container;
  std::string store;     // the system store's name as given
  std::string thumbprint;  // of the certificate, lower-case hex
  std::string keyId;       // the imported key's (keyIdOf)
};

// What the place held when an import began: that stays when it fails.
struct PlaceFound {
  bool folder = false;       // the container's folder
  bool key = false;          // the key file (holding the import's key)
  bool certificate = false;  // the container's copy of a certificate
};

// The SHA-256 of a key's SubjectPublicKeyInfo, lower-case hex; empty when
// it cannot be encoded.
std::string keyIdOf(const EVP_PKEY* key);

class ImportUnit {
 public:
  // Waits for the key's lock and marks the import as under way. 0, or an
  // errno with `why` saying what failed (the file and the cause): EEXIST
  // when the place holds another key, or a certificate of another key is
  // listed on it.
  int begin(const ImportPlace& place, std::string& why);
  // Ends the unit: a stored import only drops its marker; one that failed
  // is cleaned up as a killed one would be.
  void finish(bool stored);

 private:
  ImportPlace place_;
  PlaceFound found_;
  detail::PlaceLock lock_;
};

// Cleans up after the imports that were killed in the user's (or the
// machine's) folders and whose keys nobody holds now.
void removeKilledImports(bool machine);

}  // namespace brix::capi
