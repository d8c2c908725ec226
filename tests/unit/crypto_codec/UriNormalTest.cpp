// Distribution point URIs compare in their normal form: a table of pairs
// that name the same resource and pairs that must stay apart, through the
// comparison (which takes URIs already in normal form as they are) and
// through the normal forms themselves.
#include <gtest/gtest.h>

#include <string>

#include "crypto/ZQXCryptCrlUri.h"

namespace {

struct UriPair {
  const char* a;
  const char* b;
  bool same;
};

const UriPair kPairs[] = {
    {"http://crl.example/p1.crl", "http://crl.example/p1.crl", true},
    {"HTTP://CRL.Example/p1.crl", "http://crl.example/p1.crl", true},
    {"http://crl.example/p1.crl", "http://crl.example/P1.crl", false},  // the path keeps its case
    // Escapes of unreserved characters stand for the characters; the hex
    // digits of other escapes compare without case.
    {"http://crl.example/p%31.crl", "http://crl.example/p1.crl", true},
    {"http://C.Example/%70%31.crl", "http://c.example/p1.crl", true},
    {"http://%63rl.example/a%7e%2D%5F.crl", "http://crl.example/a~-_.crl", true},
    {"http://crl.example/a%2fb", "http://crl.example/a%2Fb", true},
    {"http://crl.example/a%20b", "http://crl.example/a b", false},
    // An escaped slash is no slash, and no dot segment is made of it.
    {"http://crl.example/a%2Fb", "http://crl.example/a/b", false},
    {"http://crl.example/x%2F..%2Fp1.crl", "http://crl.example/p1.crl", false},
    // Dot segments.
    {"http://crl.example/x/../p1.crl", "http://crl.example/p1.crl", true},
    {"http://crl.example/./a/./b/../p1.crl", "http://crl.example/a/p1.crl", true},
    {"http://crl.example/../../p1.crl", "http://crl.example/p1.crl", true},
    {"http://crl.example/a/%2E%2E/p1.crl", "http://crl.example/p1.crl", true},
    {"http://crl.example/a/..p1.crl", "http://crl.example/p1.crl", false},
    {"http://crl.example/a/b/..", "http://crl.example/a/", true},
    // The scheme's default port and an empty port are no port; others stay.
    {"http://crl.example:80/p1.crl", "http://crl.example/p1.crl", true},
    {"http://crl.example:/p1.crl", "http://crl.example/p1.crl", true},
    {"https://crl.example:443/p1.crl", "https://crl.example/p1.crl", true},
    {"ldap://dir.example:389/cn=ca", "ldap://dir.example/cn=ca", true},
    {"http://crl.example:8080/p1.crl", "http://crl.example/p1.crl", false},
    {"https://crl.example:80/p1.crl", "https://crl.example/p1.crl", false},
    {"http://[2001:DB8::1]:80/p1.crl", "http://[2001:db8::1]/p1.crl", true},
    {"http://crl.example", "http://crl.example/", true},
    // The user part keeps its case; query and fragment are left as they are.
    {"http://Ann@crl.example/p1.crl", "http://ann@crl.example/p1.crl", false},
    {"http://crl.example/p1.crl?a=/../b", "http://crl.example/p1.crl?a=/b", false},
    // Text without a scheme gets the escape normalization only.
    {"crl.example/x/../p1.crl", "crl.example/p1.crl", false},
    {"p%31.crl", "p1.crl", true},
    // Bad escapes are left alone.
    {"http://crl.example/p%3.crl", "http://crl.example/p%3.crl", true},
    {"http://crl.example/p%zz", "http://crl.example/p%ZZ", false},
    // Plain on one side only.
    {"http://crl.example/p1.crl", "http://crl.example/p1.crl#", false},
    {"http://crl.example/a/.", "http://crl.example/a/", true},
    {"http://crl.example/a/.b", "http://crl.example/a/.b", true},
    // Dot segments end where the path ends: at a query or a fragment.
    {"http://crl.example/a/.?x=1", "http://crl.example/a/?x=1", true},
    {"http://crl.example/a/b/..#f", "http://crl.example/a/#f", true},
    {"http://crl.example/a?x=/./", "http://crl.example/a?x=/./", true},
    {"ldap://dir.example/cn=ca?certificateRevocationList", "LDAP://dir.example:389/cn=ca?certificateRevocationList", true},
};

TEST(UriNormal, PairsCompareAsTheirNormalForms) {
  for (const UriPair& p : kPairs) {
    EXPECT_EQ(zqxCryptUriSame(p.a, p.b), p.same) << p.a << " | " << p.b;
    EXPECT_EQ(zqxCryptUriNormal(p.a) == zqxCryptUriNormal(p.b), p.same)
        << p.a << " | " << p.b << " -> " << zqxCryptUriNormal(p.a) << " | " << zqxCryptUriNormal(p.b);
  }
}

}  // namespace
