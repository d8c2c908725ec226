#pragma once
// "-importRootCACert": makes browsers trust the roots of the main program's
// server certificates. The roots are made per user with the server key sets
// (a root's private key never outlives the signing of its server
// certificate), so the worker imports the ones in the program's key folder,
// making the sets first when there are none yet.
#include <string>

#include "worker/TrustStore.h"

namespace brix::worker {

// Decodes the PEM certificate and adds it to the store; false (logged) when
// the text is no certificate or the store refuses it. Adding one the store
// holds already succeeds and changes nothing.
bool importRootCA(const std::string& pem, const std::string& label, TrustStore& store);

// The command: the EC root, then the RSA root; a failure of the first does
// not stop the second. False (reported) when a root was not imported.
bool importRootCACert();

}  // namespace brix::worker
