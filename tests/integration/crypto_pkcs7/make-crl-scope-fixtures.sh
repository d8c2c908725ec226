#!/usr/bin/env bash
# make-crl-scope-fixtures.sh OUT_DIR
# Builds the certificates and CRLs of the store test's CRL scope table
# (CrlScopeTest.cpp) with the openssl command line.
#
# A root sr issues, at the intermediate level, one intermediate CA per
# variant below (sr-VARIANT, each with a leaf sr-VARIANT-leaf and its own
# complete CRL sr-VARIANT.crl), leaves straight under the root for the
# two-level chain (sr-ee-*), and the intermediate si, whose distribution
# point is http://crl.example/sr.crl. si issues the same variants as leaves
# (si-VARIANT). Each of the two issuers X publishes the same kinds of lists,
# X-c-KIND.crl:
#   full, full-old   complete, no issuing distribution point (-old: two days older)
#   uri, rel, user   for the point http://crl.example/X.crl, for the point
#                    relative to X's name (CN=X CRL), for end-entity
#                    certificates only
#   p1, p2 (-old)    partitions by point: X-p1.crl, X-p2.crl
#   kc, rest         partitions by reason: keyCompromise at X-kc.crl, every
#                    other reason at X.crl
#   all              for X.crl, every reason named
#   base, delta, delta-nc
#                    a complete list and its delta (critical and non-critical
#                    indicator), which lists delta-revoked alone
#   delta-far        a newer delta, empty, on a complete list never published
#   p1-ahead, p1-lapsed
#                    the partition p1 issued hours ahead, and lapsed
#   idpuri           for the point HTTP://CRL.Example/X-%70%31.crl (X-p1.crl)
#   noaki            complete, without an authority key identifier
#   delta-bad        the newest delta, empty, on the complete list before base,
#                    with a critical extension nobody knows
#   num-lo, num-hi   complete lists whose dates run against their numbers:
#                    num-lo, lower numbered and issued later, leaves out
#                    num-revoked
#   full-ahead       complete, issued hours ahead
#   delta-samebad    the newest delta on base, like delta, empty, with a
#                    critical extension nobody knows
#   delta-ahead, delta-lapsed
#                    deltas on base newer than delta, like it, issued hours
#                    ahead, and past their next update
#   full-badsig      full with its signature's last octet changed
#   num-twin, nonum  complete lists that leave out num-revoked: one with
#                    num-hi's number, issued later, and one without a number
#   other, other-nosign, other-lost
#                    complete lists of another key of X's name, each revoking
#                    X-other-revoked: X's dedicated CRL signer X-signer (issued
#                    by sr, key usage cRLSign only), one without cRLSign, and
#                    si's one whose own certificate sr revoked
#   num-hi-lapsed, num-hi-ahead
#                    complete lists numbered above num-lo that list
#                    num-revoked, past their next update and issued hours ahead
#   num-back         complete, numbered above num-hi, current, that leaves
#                    num-revoked out again
#   hold-base, hold-off
#                    complete lists: one listing hold-revoked on
#                    certificateHold, and the next, which leaves it out
#   delta-hold-lapsed
#                    a delta on base, past its next update, listing
#                    hold-revoked on certificateHold
#   delta-remove, delta-remove-lapsed
#                    deltas on hold-base listing hold-revoked as removeFromCRL,
#                    current and past their next update
#   crit             complete, listing num-revoked, with a critical extension
#                    nobody knows
# An indirect CRL issuer s-crls (issued by sr, key usage cRLSign) publishes
# s-ind.crl for the point http://crl.example/ind.crl, with entries naming
# their certificate's issuer; s-ind-nosign.crl and s-ind-foreign.crl come
# from a certificate of the same name without cRLSign, and from one issued
# by another root sx; s-ind-loop.crl from one whose own status is served by
# that same list. Two roots of one name rx (keys a and b) publish lists
# without an authority key identifier; b also holds a cross-certificate from
# a (rx-b-by-a, a rolled-over root key), and each key publishes a list with
# its key identifier: a's lists nothing, b's revokes rx-leaf. Three levels
# of dedicated CRL signers hang from the root nr (nr -> nb -> nc -> nc-leaf),
# and a CRL signer of si's name from the root sy, which sr cross-certifies.
# The same three levels also publish their own lists and, by their signers,
# lists for every certificate. Under the root kr, the CA kq has 64 CRL
# signers of its own name, issued by kq itself, each with a list, and three
# more with distribution points whose lists revoke one another.
set -euo pipefail
here=$(dirname "$(readlink -f "${BASH_SOURCE[0]}")")
out=$1
rm -rf "$out"
mkdir -p "$out"
cd "$out"

. "$here/ca-kit.sh"

scope_ca_sections() { # issuer-name
  local x=$1
  cat >>"$x.cnf" <<CNF
[ s_rdn ]
CN = $x CRL
[ s_dp_rel ]
relativename = s_rdn
[ s_dp_kconly ]
fullname = URI:http://crl.example/$x.crl
reasons = keyCompromise
[ s_dp_kc ]
fullname = URI:http://crl.example/$x-kc.crl
reasons = keyCompromise
[ s_dp_rest ]
fullname = URI:http://crl.example/$x.crl
reasons = CACompromise, affiliationChanged, superseded, cessationOfOperation, certificateHold, privilegeWithdrawn, AACompromise
[ s_dp_main ]
fullname = URI:http://crl.example/$x.crl
[ s_dp_ind ]
fullname = URI:http://crl.example/ind.crl
CRLissuer = dirName:s_crls_dn
[ s_crls_dn ]
C = TW
O = Brix Test
CN = s-crls
[ s_crlsigner ]
basicConstraints = CA:FALSE
keyUsage = critical,cRLSign
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid:always
[ s_loopsigner ]
basicConstraints = CA:FALSE
keyUsage = critical,cRLSign
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid:always
crlDistributionPoints = s_dp_ind
[ s_nosigner ]
basicConstraints = CA:FALSE
keyUsage = critical,digitalSignature
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid:always
[ c_uri_dp ]
fullname = URI:http://crl.example/$x.crl
[ c_rel_dp ]
relativename = s_rdn
[ c_p1_dp ]
fullname = URI:http://crl.example/$x-p1.crl
[ c_p2_dp ]
fullname = URI:http://crl.example/$x-p2.crl
[ c_kc_dp ]
fullname = URI:http://crl.example/$x-kc.crl
onlysomereasons = keyCompromise
[ c_rest_dp ]
fullname = URI:http://crl.example/$x.crl
onlysomereasons = CACompromise, affiliationChanged, superseded, cessationOfOperation, certificateHold, privilegeWithdrawn, AACompromise
[ c_all_dp ]
fullname = URI:http://crl.example/$x.crl
onlysomereasons = keyCompromise, CACompromise, affiliationChanged, superseded, cessationOfOperation, certificateHold, privilegeWithdrawn, AACompromise
[ c_ind_dp ]
fullname = URI:http://crl.example/ind.crl
indirectCRL = TRUE
[ c_idpuri_dp ]
fullname = URI:HTTP://CRL.Example/$x-%70%31.crl
CNF
  local kind
  for kind in uri rel p1 p2 kc rest all ind idpuri; do
    printf '[ c_%s ]\nauthorityKeyIdentifier = keyid:always\nissuingDistributionPoint = critical,@c_%s_dp\n' \
      "$kind" "$kind" >>"$x.cnf"
  done
  printf '[ c_user ]\nauthorityKeyIdentifier = keyid:always\nissuingDistributionPoint = critical,onlyuser:TRUE\n' \
    >>"$x.cnf"
}

# Extension sections for the subjects of issuer $1, named $3VARIANT; $2 =
# ca or leaf.
scope_subject_sections() { # issuer-name kind prefix
  local x=$1 prefix=$3 basic variant points
  if [ "$2" = ca ]; then
    basic=$'basicConstraints = critical,CA:TRUE\nkeyUsage = critical,keyCertSign,cRLSign'
  else
    basic=$'basicConstraints = CA:FALSE\nkeyUsage = critical,digitalSignature,nonRepudiation'
  fi
  while read -r variant points; do
    {
      printf '[ %s%s ]\n%s\nsubjectKeyIdentifier = hash\nauthorityKeyIdentifier = keyid:always\n' \
        "$prefix" "$variant" "$basic"
      [ "$points" = - ] || printf 'crlDistributionPoints = %s\n' "$points"
    } >>"$x.cnf"
  done <<ROWS
plain -
dp URI:http://crl.example/$x.crl
rel s_dp_rel
p1 URI:http://crl.example/$x-p1.crl
p2 URI:http://crl.example/$x-p2.crl
kconly s_dp_kconly
split s_dp_kc, s_dp_rest
case URI:HTTP://CRL.EXAMPLE/$x.crl
casepath URI:http://crl.example/$x.CRL
uripct URI:http://crl.example/$x-p%31.crl
uridot URI:http://crl.example/x/../$x-p1.crl
uriport URI:http://crl.example:80/$x-p1.crl
uriesc URI:http://crl.example/x%2F..%2F$x-p1.crl
indfirst s_dp_ind, s_dp_main
indlast s_dp_main, s_dp_ind
ROWS
}

# A certificate for a prepared request, under the given common name.
scope_issue() { # ca file cn csr ext [ca options...]
  local ca=$1 name=$2 cn=$3 csr=$4 ext=$5
  shift 5
  ossl ca -batch -preserveDN -config "$ca.cnf" -extensions "$ext" -in "$csr" -subj "/C=TW/O=Brix Test/CN=$cn" \
    -out "$name.pem" -notext "$@"
}

# A CRL of issuer $1 from the revoked entries of its index that pass an awk
# condition over the index fields ($3: date and reason, $4: serial).
scope_crl_only() { # issuer out condition [ca options...]
  local x=$1 out=$2 cond=$3
  shift 3
  awk -F'\t' "\$1 != \"R\" || ($cond)" "$x.db/index.txt" >"$x.db/index-part.txt"
  sed 's|^database = .*|database = $dir/index-part.txt|' "$x.cnf" >"$x-part.cnf"
  ossl ca -config "$x-part.cnf" -gencrl -out "$out" "$@"
}

serial_of() { openssl x509 -in "$1" -noout -serial | cut -d= -f2; }

# The list with the last octet of its signature changed: still well formed,
# its signature no longer verifies.
spoil_signature() { # in out
  ossl crl -in "$1" -outform DER -out "$2.der"
  python3 -c 'import sys; d = bytearray(open(sys.argv[1], "rb").read()); d[-1] ^= 1; open(sys.argv[1], "wb").write(d)' \
    "$2.der"
  ossl crl -inform DER -in "$2.der" -out "$2"
  rm -f "$2.der"
}

scope_variants="plain dp dp-revoked rel rel-revoked p1 p1-revoked p2 p2-revoked kconly kconly-revoked
  split split-revoked case case-revoked casepath indfirst indfirst-revoked indlast-revoked
  base-revoked delta-revoked other-revoked num-revoked hold-revoked uripct uripct-revoked uridot uridot-revoked uriport uriport-revoked uriesc"

# The subjects of issuer $1, its revocations and its lists. $2 = ca: each
# subject is an intermediate with its own leaf and complete CRL.
scope_level() { # issuer-name kind
  local x=$1 kind=$2 v section older
  for v in $scope_variants; do
    section=s_${v%-revoked}
    case $v in base-revoked | delta-revoked | other-revoked | num-revoked | hold-revoked) section=s_plain ;; esac
    if [ "$kind" = ca ]; then
      scope_issue "$x" "$x-$v" "$x-$v" s-mid.csr "$section" -days 3000
      cp s-mid.key "$x-$v.key"
      ca_init "$x-$v"
      scope_issue "$x-$v" "$x-$v-leaf" "$x-$v-leaf" s-leaf.csr leaf_ext -days 365
      ossl ca -config "$x-$v.cnf" -gencrl -out "$x-$v.crl"
    else
      scope_issue "$x" "$x-$v" "$x-$v" s-leaf.csr "$section" -days 365
    fi
  done
  for v in dp rel p1 kconly split case uripct uridot uriport; do
    ossl ca -config "$x.cnf" -revoke "$x-$v-revoked.pem" -crl_reason keyCompromise
  done
  ossl ca -config "$x.cnf" -revoke "$x-p2-revoked.pem" -crl_reason affiliationChanged
  ossl ca -config "$x.cnf" -revoke "$x-base-revoked.pem" -crl_reason cessationOfOperation
  ossl ca -config "$x.cnf" -revoke "$x-num-revoked.pem" -crl_reason keyCompromise

  older=$(date -u -d '-2 days' +%y%m%d%H%M%SZ)
  ossl ca -config "$x.cnf" -gencrl -crl_lastupdate "$older" -out "$x-c-full-old.crl"
  ossl ca -config "$x.cnf" -gencrl -crl_lastupdate "$older" -crlexts c_p1 -out "$x-c-p1-old.crl"
  ossl ca -config "$x.cnf" -gencrl -crl_lastupdate "$older" -crlexts c_p2 -out "$x-c-p2-old.crl"
  for v in uri rel user p1 p2 all idpuri; do
    ossl ca -config "$x.cnf" -gencrl -crlexts "c_$v" -out "$x-c-$v.crl"
  done
  # Partitions out of their time, both newer than full-old: issued three
  # hours ahead (a skewed clock), and past their next update by ten minutes.
  ossl ca -config "$x.cnf" -gencrl -crl_lastupdate "$(date -u -d '+3 hours' +%y%m%d%H%M%SZ)" -crlexts c_p1 \
    -out "$x-c-p1-ahead.crl"
  ossl ca -config "$x.cnf" -gencrl -crl_lastupdate "$(date -u -d '-20 minutes' +%y%m%d%H%M%SZ)" \
    -crl_nextupdate "$(date -u -d '-10 minutes' +%y%m%d%H%M%SZ)" -crlexts c_p1 -out "$x-c-p1-lapsed.crl"
  scope_crl_only "$x" "$x-c-kc.crl" '$3 ~ /keyCompromise/' -crlexts c_kc
  scope_crl_only "$x" "$x-c-rest.crl" '$3 !~ /keyCompromise/' -crlexts c_rest

  # A complete list, one revocation after it, and its delta in two forms.
  local base
  base=$(cat "$x.db/crlnumber")
  ossl ca -config "$x.cnf" -gencrl -out "$x-c-base.crl"
  ossl ca -config "$x.cnf" -revoke "$x-delta-revoked.pem" -crl_reason superseded
  printf '[ c_delta ]\nauthorityKeyIdentifier = keyid:always\n2.5.29.27 = critical,ASN1:INTEGER:0x%s\n' "$base" \
    >>"$x.cnf"
  printf '[ c_delta_nc ]\nauthorityKeyIdentifier = keyid:always\n2.5.29.27 = ASN1:INTEGER:0x%s\n' "$base" >>"$x.cnf"
  local later
  later=$(serial_of "$x-delta-revoked.pem")
  scope_crl_only "$x" "$x-c-delta.crl" "\$4 == \"$later\"" -crlexts c_delta
  scope_crl_only "$x" "$x-c-delta-nc.crl" "\$4 == \"$later\"" -crlexts c_delta_nc
  # A newer delta on a complete list that is never published (the one after
  # the delta-nc's number), with no entries.
  printf '[ c_delta_far ]\nauthorityKeyIdentifier = keyid:always\n2.5.29.27 = critical,ASN1:INTEGER:0x%X\n' \
    $((16#$base + 2)) >>"$x.cnf"
  scope_crl_only "$x" "$x-c-delta-far.crl" '$4 == "none"' -crlexts c_delta_far
  # The newest delta, on the complete list before base, that no one may read.
  printf '[ c_delta_bad ]\nauthorityKeyIdentifier = keyid:always\n2.5.29.27 = critical,ASN1:INTEGER:0x%X\n%s\n' \
    $((16#$base - 1)) '1.3.6.1.4.1.55555.1 = critical,ASN1:NULL' >>"$x.cnf"
  scope_crl_only "$x" "$x-c-delta-bad.crl" '$4 == "none"' -crlexts c_delta_bad
  # Newer deltas on base, out of their time: issued three hours ahead, and
  # past their next update by ten minutes.
  scope_crl_only "$x" "$x-c-delta-ahead.crl" "\$4 == \"$later\"" -crlexts c_delta \
    -crl_lastupdate "$(date -u -d '+3 hours' +%y%m%d%H%M%SZ)"
  scope_crl_only "$x" "$x-c-delta-lapsed.crl" "\$4 == \"$later\"" -crlexts c_delta \
    -crl_lastupdate "$(date -u -d '-20 minutes' +%y%m%d%H%M%SZ)" -crl_nextupdate "$(date -u -d '-10 minutes' +%y%m%d%H%M%SZ)"
  ossl ca -config "$x.cnf" -gencrl -out "$x-c-full.crl"
  spoil_signature "$x-c-full.crl" "$x-c-full-badsig.crl"
  ossl ca -config "$x.cnf" -gencrl -crl_lastupdate "$(date -u -d '+3 hours' +%y%m%d%H%M%SZ)" -out "$x-c-full-ahead.crl"
  local numbered
  numbered=$(serial_of "$x-num-revoked.pem")
  scope_crl_only "$x" "$x-c-num-lo.crl" "\$4 != \"$numbered\"" -crl_lastupdate "$(date -u -d '-10 minutes' +%y%m%d%H%M%SZ)"
  ossl ca -config "$x.cnf" -gencrl -crl_lastupdate "$(date -u -d '-1 hour' +%y%m%d%H%M%SZ)" -out "$x-c-num-hi.crl"
  # The complete list as `openssl ca` writes it without crl_extensions: v2
  # for its reason codes, with no authority key identifier.
  sed '/^crl_extensions/d' "$x.cnf" >"$x-noaki.cnf"
  ossl ca -config "$x-noaki.cnf" -gencrl -out "$x-c-noaki.crl"
  # A newer delta on the same complete list as delta, empty, that no one
  # may read.
  printf '[ c_delta_samebad ]\nauthorityKeyIdentifier = keyid:always\n2.5.29.27 = critical,ASN1:INTEGER:0x%s\n%s\n' \
    "$base" '1.3.6.1.4.1.55555.1 = critical,ASN1:NULL' >>"$x.cnf"
  scope_crl_only "$x" "$x-c-delta-samebad.crl" '$4 == "none"' -crlexts c_delta_samebad
  # Complete lists that leave out num-revoked beside num-hi: one with num-hi's
  # own number, issued five minutes ago, and one without a number, issued
  # half an hour ago.
  local hi next
  hi=$(openssl crl -in "$x-c-num-hi.crl" -noout -crlnumber | sed 's/.*=//; s/^0x//')
  next=$(cat "$x.db/crlnumber")
  echo "$hi" >"$x.db/crlnumber"
  scope_crl_only "$x" "$x-c-num-twin.crl" "\$4 != \"$numbered\"" -crl_lastupdate "$(date -u -d '-5 minutes' +%y%m%d%H%M%SZ)"
  echo "$next" >"$x.db/crlnumber"
  sed '/^crlnumber/d' "$x-part.cnf" >"$x-nonum.cnf"
  ossl ca -config "$x-nonum.cnf" -gencrl -crl_lastupdate "$(date -u -d '-30 minutes' +%y%m%d%H%M%SZ)" \
    -out "$x-c-nonum.crl"
  # Complete lists numbered above num-lo that list num-revoked: lapsed ten
  # minutes ago, and issued three hours ahead; then one numbered above
  # num-hi, current, that leaves num-revoked out again.
  ossl ca -config "$x.cnf" -gencrl -crl_lastupdate "$(date -u -d '-20 minutes' +%y%m%d%H%M%SZ)" \
    -crl_nextupdate "$(date -u -d '-10 minutes' +%y%m%d%H%M%SZ)" -out "$x-c-num-hi-lapsed.crl"
  ossl ca -config "$x.cnf" -gencrl -crl_lastupdate "$(date -u -d '+3 hours' +%y%m%d%H%M%SZ)" -out "$x-c-num-hi-ahead.crl"
  scope_crl_only "$x" "$x-c-num-back.crl" "\$4 != \"$numbered\"" -crl_lastupdate "$(date -u -d '-2 minutes' +%y%m%d%H%M%SZ)"
  # hold-revoked put on hold: a complete list that lists it, the next one
  # without it (the hold taken back), and deltas on the lists before: on
  # base, lapsed, listing the hold; on hold-base, removing it, current and
  # lapsed.
  local held holdbase
  held=$(serial_of "$x-hold-revoked.pem")
  ossl ca -config "$x.cnf" -revoke "$x-hold-revoked.pem" -crl_reason certificateHold -crl_hold holdInstructionReject
  holdbase=$(cat "$x.db/crlnumber")
  ossl ca -config "$x.cnf" -gencrl -crl_lastupdate "$(date -u -d '-5 minutes' +%y%m%d%H%M%SZ)" -out "$x-c-hold-base.crl"
  scope_crl_only "$x" "$x-c-hold-off.crl" "\$4 != \"$held\""
  scope_crl_only "$x" "$x-c-delta-hold-lapsed.crl" "\$4 == \"$held\"" -crlexts c_delta \
    -crl_lastupdate "$(date -u -d '-20 minutes' +%y%m%d%H%M%SZ)" -crl_nextupdate "$(date -u -d '-10 minutes' +%y%m%d%H%M%SZ)"
  # openssl ca writes a hold as "date,holdInstruction,<instruction>".
  sed -i "/\t$held\t/s/,holdInstruction,[A-Za-z]*/,removeFromCRL/" "$x.db/index.txt"
  printf '[ c_delta_hold ]\nauthorityKeyIdentifier = keyid:always\n2.5.29.27 = critical,ASN1:INTEGER:0x%s\n' "$holdbase" \
    >>"$x.cnf"
  scope_crl_only "$x" "$x-c-delta-remove.crl" "\$4 == \"$held\"" -crlexts c_delta_hold
  scope_crl_only "$x" "$x-c-delta-remove-lapsed.crl" "\$4 == \"$held\"" -crlexts c_delta_hold \
    -crl_lastupdate "$(date -u -d '-20 minutes' +%y%m%d%H%M%SZ)" -crl_nextupdate "$(date -u -d '-10 minutes' +%y%m%d%H%M%SZ)"
  # A complete list, listing num-revoked, with a critical extension nobody
  # knows.
  ossl ca -config "$x.cnf" -gencrl -crlexts crl_critical_ext -out "$x-c-crit.crl"
}

ec_key sr.key
self_signed sr sr.key
ca_init sr
scope_ca_sections sr
scope_subject_sections sr ca s_
scope_subject_sections sr leaf e_
ec_key si.key
# Every leaf has the same key, and so has every intermediate of a variant.
ec_key s-leaf.key
ossl req -new -key s-leaf.key -subj "/CN=leaf" -out s-leaf.csr
ec_key s-mid.key
ossl req -new -key s-mid.key -subj "/CN=mid" -out s-mid.csr
# si hangs from the root's point http://crl.example/sr.crl.
issue sr si si.key s_dp -days 3000
ca_init si
scope_ca_sections si
scope_subject_sections si leaf s_
# Leaves straight under the root, for the two-level chain.
for v in dp dp-revoked rel rel-revoked; do
  scope_issue sr "sr-ee-$v" "sr-ee-$v" s-leaf.csr "e_${v%-revoked}" -days 365
done
for v in dp rel; do
  ossl ca -config sr.cnf -revoke "sr-ee-$v-revoked.pem" -crl_reason keyCompromise
done

# The indirect CRL issuer, the same name without cRLSign, and the same name
# under another root.
ec_key sx.key
self_signed sx sx.key
ca_init sx
scope_ca_sections sx
for signer in s-crls s-crls-nosign s-crls-foreign s-crls-loop; do
  ec_key "$signer.key"
  ossl req -new -key "$signer.key" -subj /CN=s-crls -out "$signer.csr"
done
scope_issue sr s-crls s-crls s-crls.csr s_crlsigner -days 3000
scope_issue sr s-crls-nosign s-crls s-crls-nosign.csr s_nosigner -days 3000
scope_issue sx s-crls-foreign s-crls s-crls-foreign.csr s_crlsigner -days 3000
scope_issue sr s-crls-loop s-crls s-crls-loop.csr s_loopsigner -days 3000
cat sr.pem sx.pem >s-anchors.pem

# Dedicated CRL signers of si's and sr's names, with other keys, issued by
# sr: with cRLSign only, without it, and (si's) one that sr revokes.
signers="si-signer si-signer-nosign si-signer-lost sr-signer sr-signer-nosign"
for signer in $signers; do
  ec_key "$signer.key"
  ossl req -new -key "$signer.key" -subj /CN=signer -out "$signer.csr"
done
for signer in $signers; do
  ext=s_crlsigner
  case $signer in *-nosign) ext=s_nosigner ;; esac
  scope_issue sr "$signer" "${signer%%-*}" "$signer.csr" "$ext" -days 3000
done
ossl ca -config sr.cnf -revoke si-signer-lost.pem -crl_reason keyCompromise

scope_level sr ca
scope_level si leaf

# Each signer's complete list revokes its name's other-revoked subject.
for signer in $signers; do
  ca_init "$signer"
  x=${signer%%-*}
  kind=other${signer#*-signer}
  ossl ca -config "$signer.cnf" -revoke "$x-other-revoked.pem" -crl_reason keyCompromise
  ossl ca -config "$signer.cnf" -gencrl -out "$x-c-$kind.crl"
done

# The indirect list: first an entry for si-indfirst's serial issued by sx
# (not si's), then the revocations of both levels' ind*-revoked subjects
# (cACompromise), each issuer named once and inherited by the entry after.
for signer in s-crls s-crls-nosign s-crls-foreign s-crls-loop; do
  ca_init "$signer"
  scope_ca_sections "$signer"
  ossl ca -config "$signer.cnf" -gencrl -crlexts c_ind -out "$signer-empty.crl"
  python3 "$here/recut-crl.py" "$signer-empty.crl" "$signer.key" "s-ind${signer#s-crls}.crl" \
    "$(serial_of si-indfirst.pem):1:sx.pem" \
    "$(serial_of si-indfirst-revoked.pem):2:si.pem" "$(serial_of si-indlast-revoked.pem):2:si.pem" \
    "$(serial_of sr-indfirst-revoked.pem):2:sr.pem" "$(serial_of sr-indlast-revoked.pem):2:sr.pem"
done

# Two roots of one name, rx, with keys a and b (a rolled over to b), each
# with a list without an authority key identifier: a's, older, revokes
# rx-leaf (issued by a); b's, newer, lists nothing.
for k in a b; do
  ec_key "rx-$k.key"
  ossl req -new -x509 -key "rx-$k.key" -out "rx-$k.pem" -days 3650 -sha256 -subj "/C=TW/O=Brix Test/CN=rx" \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" \
    -addext "subjectKeyIdentifier=hash"
  ca_init "rx-$k"
  sed '/^crl_extensions/d' "rx-$k.cnf" >"rx-$k-noaki.cnf"
done
cat rx-a.pem rx-b.pem >rx-anchors.pem
scope_issue rx-a rx-leaf rx-leaf s-leaf.csr leaf_ext -days 365
ossl ca -config rx-a.cnf -revoke rx-leaf.pem -crl_reason keyCompromise
ossl ca -config rx-a-noaki.cnf -gencrl -crl_lastupdate "$(date -u -d '-1 day' +%y%m%d%H%M%SZ)" -out rx-a-noaki.crl
ossl ca -config rx-b-noaki.cnf -gencrl -out rx-b-noaki.crl
# The rolled-over key b reached from a, and each key's list with its key
# identifier.
ossl req -new -key rx-b.key -subj /CN=rx -out rx-b.csr
scope_issue rx-a rx-b-by-a rx rx-b.csr ca_ext -days 3000
scope_crl_only rx-a rx-a-empty.crl '$4 == "none"'
ossl ca -config rx-b.cnf -revoke rx-leaf.pem -crl_reason keyCompromise
ossl ca -config rx-b.cnf -gencrl -out rx-b.crl

# Three levels of dedicated CRL signers under the root nr: nc's only list
# is signed by nc-signer (issued by nb); nb publishes its own list for CA
# certificates and, by nb-signer (issued by nr), one for end entities; nr
# publishes its own list, which lists nothing, and by nr-signer one that
# revokes nb-signer.
# The dedicated signers' extensions, s_crlsigner of sr's set-up.
crl_signer_section() { sed -n '/^\[ s_crlsigner \]/,/^authorityKeyIdentifier/p' sr.cnf >>"$1.cnf"; }
ec_key nr.key
self_signed nr nr.key
ca_init nr
crl_signer_section nr
for n in nb nc; do ec_key "$n.key"; done
issue nr nb nb.key ca_ext -days 3000
ca_init nb
crl_signer_section nb
printf '[ c_ca ]\nauthorityKeyIdentifier = keyid:always\nissuingDistributionPoint = critical,onlyCA:TRUE\n' >>nb.cnf
issue nb nc nc.key ca_ext -days 3000
ca_init nc
scope_issue nc nc-leaf nc-leaf s-leaf.csr leaf_ext -days 365
for n in nr nb nc; do
  ec_key "$n-signer.key"
  ossl req -new -key "$n-signer.key" -subj /CN=signer -out "$n-signer.csr"
done
scope_issue nr nr-signer nr nr-signer.csr s_crlsigner -days 3000
scope_issue nr nb-signer nb nb-signer.csr s_crlsigner -days 3000
scope_issue nb nc-signer nc nc-signer.csr s_crlsigner -days 3000
for n in nr nb nc; do ca_init "$n-signer"; done
printf '[ c_user ]\nauthorityKeyIdentifier = keyid:always\nissuingDistributionPoint = critical,onlyuser:TRUE\n' >>nb-signer.cnf
ossl ca -config nr.cnf -gencrl -out nr-own.crl
ossl ca -config nr-signer.cnf -revoke nb-signer.pem -crl_reason keyCompromise
ossl ca -config nr-signer.cnf -gencrl -out nr-by-signer.crl
ossl ca -config nb.cnf -gencrl -crlexts c_ca -out nb-ca.crl
ossl ca -config nb-signer.cnf -gencrl -crlexts c_user -out nb-by-signer-user.crl
ossl ca -config nc-signer.cnf -gencrl -out nc-by-signer.crl
# Each level's own list and, by its signer, one for every certificate, all
# empty but nc-signer's second list, which revokes nc-leaf-revoked.
scope_issue nc nc-leaf-revoked nc-leaf-revoked s-leaf.csr leaf_ext -days 365
for n in nr nb nc; do ossl ca -config "$n.cnf" -gencrl -out "$n-own.crl"; done
for n in nr nb nc; do scope_crl_only "$n-signer" "$n-by-signer-all.crl" '$4 == "none"'; done
# A delta of nr-signer's list for every certificate, which revokes nb-signer
# (nr-signer's index lists it already).
nrall=$(openssl crl -in nr-by-signer-all.crl -noout -crlnumber | sed 's/.*=//; s/^0x//')
printf '[ c_delta ]\nauthorityKeyIdentifier = keyid:always\n2.5.29.27 = critical,ASN1:INTEGER:0x%s\n' "$nrall" >>nr-signer.cnf
scope_crl_only nr-signer nr-by-signer-delta.crl "\$4 == \"$(serial_of nb-signer.pem)\"" -crlexts c_delta
ossl ca -config nc-signer.cnf -revoke nc-leaf-revoked.pem -crl_reason keyCompromise
ossl ca -config nc-signer.cnf -gencrl -out nc-by-signer-revoking.crl

# A CRL signer of si's name certified across roots: si-signer-y is issued
# by the root sy, which sr cross-certifies (sy-by-sr, sy's key); its list
# revokes si-other-revoked, and sy's own list lists nothing.
ec_key sy.key
self_signed sy sy.key
ca_init sy
crl_signer_section sy
cat sr.pem sy.pem >sy-anchors.pem
ossl req -new -key sy.key -subj /CN=sy -out sy.csr
scope_issue sr sy-by-sr sy sy.csr ca_ext -days 3000
ec_key si-signer-y.key
ossl req -new -key si-signer-y.key -subj /CN=signer -out si-signer-y.csr
scope_issue sy si-signer-y si si-signer-y.csr s_crlsigner -days 3000
ca_init si-signer-y
ossl ca -config si-signer-y.cnf -revoke si-other-revoked.pem -crl_reason keyCompromise
ossl ca -config si-signer-y.cnf -gencrl -out si-c-other-y.crl
ossl ca -config sy.cnf -gencrl -out sy.crl

# Sibling CRL signers: kq (issued by the root kr) issues kq-s1 to kq-s64,
# each of kq's name with its own key (cRLSign only) and an empty list; kq
# and kr keep their own lists.
ec_key kr.key
self_signed kr kr.key
ca_init kr
ec_key kq.key
issue kr kq kq.key ca_ext -days 3000
ca_init kq
crl_signer_section kq
scope_issue kq kq-leaf kq-leaf s-leaf.csr leaf_ext -days 365
for i in $(seq 1 64); do
  ec_key "kq-s$i.key"
  ossl req -new -key "kq-s$i.key" -subj /CN=signer -out "kq-s$i.csr"
  scope_issue kq "kq-s$i" kq "kq-s$i.csr" s_crlsigner -days 3000
  ca_init "kq-s$i"
  ossl ca -config "kq-s$i.cnf" -gencrl -out "kq-s$i.crl"
done
ossl ca -config kr.cnf -gencrl -out kr.crl
ossl ca -config kq.cnf -gencrl -out kq.crl

# Sibling signers that revoke one another: kq-p1 to kq-p3 (issued by kq,
# of its name, cRLSign only) name the point http://crl.example/kq-signers.crl,
# which kq's own list kq-signers.crl serves; kq-pleaf names
# http://crl.example/kq-leaf.crl, which only kq-p1's list kq-p1-leaf.crl
# serves. kq-p2's list for the signers' point revokes kq-p1, and kq-p3's
# revokes kq-p2.
cat >>kq.cnf <<CNF
[ kq_signer_p ]
basicConstraints = CA:FALSE
keyUsage = critical,cRLSign
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid:always
crlDistributionPoints = URI:http://crl.example/kq-signers.crl
[ kq_leaf_p ]
basicConstraints = CA:FALSE
keyUsage = critical,digitalSignature
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid:always
crlDistributionPoints = URI:http://crl.example/kq-leaf.crl
CNF
point_crl_section() { # ca section uri
  printf '[ %s ]\nauthorityKeyIdentifier = keyid:always\nissuingDistributionPoint = critical,@%s_dp\n' "$2" "$2" >>"$1.cnf"
  printf '[ %s_dp ]\nfullname = URI:%s\n' "$2" "$3" >>"$1.cnf"
}
scope_issue kq kq-pleaf kq-pleaf s-leaf.csr kq_leaf_p -days 365
for i in 1 2 3; do
  ec_key "kq-p$i.key"
  ossl req -new -key "kq-p$i.key" -subj /CN=signer -out "kq-p$i.csr"
  scope_issue kq "kq-p$i" kq "kq-p$i.csr" kq_signer_p -days 3000
  ca_init "kq-p$i"
  point_crl_section "kq-p$i" c_signers http://crl.example/kq-signers.crl
  point_crl_section "kq-p$i" c_leaf http://crl.example/kq-leaf.crl
done
point_crl_section kq c_signers http://crl.example/kq-signers.crl
ossl ca -config kq.cnf -gencrl -crlexts c_signers -out kq-signers.crl
ossl ca -config kq-p1.cnf -gencrl -crlexts c_leaf -out kq-p1-leaf.crl
ossl ca -config kq-p2.cnf -revoke kq-p1.pem -crl_reason keyCompromise
ossl ca -config kq-p2.cnf -gencrl -crlexts c_signers -out kq-p2-signers.crl
ossl ca -config kq-p3.cnf -revoke kq-p2.pem -crl_reason keyCompromise
ossl ca -config kq-p3.cnf -gencrl -crlexts c_signers -out kq-p3-signers.crl

# Odd text for a store's texts (odd-*.txt): what may stand outside the
# blocks (a blank line, a comment line, a byte-order mark, openssl's listing
# of the list or certificate that follows, a block of the other label) and
# blocks that cannot be read (empty, a BEGIN line and some base64 without
# END, a character outside base64, an END line alone, a block whose BEGIN
# line lacks its closing dashes) and a BEGIN line without its closing dashes
# ended by CR alone, right before the next block, for the list text
# (odd-crl-*) and the certificate text (odd-cert-*).
printf '\n' >odd-blank.txt
printf '# the next list\n' >odd-comment.txt
printf '\357\273\277' >odd-bom.txt
odd_blocks() { # kind label pem
  local kind=$1 label=$2 pem=$3
  printf -- '-----BEGIN %s-----\n-----END %s-----\n' "$label" "$label" >"odd-$kind-empty.txt"
  { echo "-----BEGIN $label-----"; sed -n 2,4p "$pem"; } >"odd-$kind-begin.txt"
  sed '3s/^..../MI*B/' "$pem" >"odd-$kind-badchar.txt"
  echo "-----END $label-----" >"odd-$kind-end.txt"
  { echo "-----BEGIN $label"; sed 1d "$pem"; } >"odd-$kind-undashed.txt"
  printf -- '-----BEGIN %s\r' "$label" >"odd-$kind-crbegin.txt"
}
openssl crl -in si-c-full.crl -text -noout >odd-crl-listing.txt
cp sr.pem odd-crl-other.txt
odd_blocks crl "X509 CRL" si-c-full.crl
openssl x509 -in si-signer.pem -text -noout >odd-cert-listing.txt
cp sr-c-full.crl odd-cert-other.txt
odd_blocks cert CERTIFICATE si-signer.pem

rm -f ./*.csr openssl.log
echo "CRL scope fixtures ready in $out"
