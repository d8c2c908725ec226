#pragma once
// The token provider: a CSP whose key containers are the key pairs of a
// PKCS#11 token, so that a card's certificates show in the personal store
// and sign through CryptoAPI as they would with the card vendor's CSP.
//
// Machine settings, <Windows folder>/BrixCapi.ini, section [TokenCSP]:
//   Module=      the PKCS#11 module (a bare name or a path; loaded only from
//                the module folder and the system PKCS#11 folders, after the
//                export check)
//   Provider=    the provider's name (default kDefaultTokenProvider)
//   TokenLabel=  the token to use (default: the first slot with a token)
// Without a Module the provider does not exist.
//
// Containers are named by the hex CKA_ID of a certificate that has a private
// key with the same CKA_ID; the key is AT_KEYEXCHANGE. The PIN given with
// PP_KEYEXCHANGE_PIN / PP_SIGNATURE_PIN is the token's user PIN (C_Login);
// a context without one uses the PIN the token last accepted in this
// process, as a card's provider caches it; with none a private-key
// operation is "cancelled" (no prompt is shown).
namespace brix::capi {

inline constexpr char kTokenSettingsFile[] = "BrixCapi.ini";
inline constexpr char kDefaultTokenProvider[] = "Brix PKCS#11 Token Provider";

}  // namespace brix::capi
