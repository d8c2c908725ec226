# Sourced by the fixture scripts (in their output folder): openssl with its
# messages in openssl.log, keys, one openssl "ca" set-up per issuing CA, and
# certificates issued under it.

ossl() { openssl "$@" 2>>openssl.log; }

rsa_key() { ossl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$1"; }
ec_key() { ossl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1"; }

# One openssl "ca" set-up per issuing CA so that CRLs can be made from its
# index. $1 = CA name.
ca_init() {
  mkdir -p "$1.db/new"
  : >"$1.db/index.txt"
  echo 1000 >"$1.db/serial"
  echo 1000 >"$1.db/crlnumber"
  cat >"$1.cnf" <<CNF
[ ca ]
default_ca = this
[ this ]
dir = $1.db
database = \$dir/index.txt
new_certs_dir = \$dir/new
serial = \$dir/serial
crlnumber = \$dir/crlnumber
certificate = $1.pem
private_key = $1.key
default_md = sha256
policy = anything
unique_subject = no

copy_extensions = none
default_crl_days = 30
crl_extensions = crl_ext
[ anything ]
commonName = supplied
organizationName = optional
countryName = optional
[ ca_ext ]
basicConstraints = critical,CA:TRUE
keyUsage = critical,keyCertSign,cRLSign
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid:always
[ leaf_ext ]
basicConstraints = CA:FALSE
keyUsage = critical,digitalSignature,nonRepudiation,keyEncipherment,dataEncipherment,keyAgreement
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid:always
[ ca_nocrlsign_ext ]
basicConstraints = critical,CA:TRUE
keyUsage = critical,keyCertSign
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid:always
[ crl_ext ]
authorityKeyIdentifier = keyid:always
[ crl_critical_ext ]
authorityKeyIdentifier = keyid:always
1.3.6.1.4.1.55555.1 = critical,ASN1:NULL
CNF
}

self_signed() { # name key
  ossl req -new -x509 -key "$2" -out "$1.pem" -days 3650 -sha256 \
    -subj "/C=TW/O=Brix Test/CN=$1" \
    -addext "basicConstraints=critical,CA:TRUE" \
    -addext "keyUsage=critical,keyCertSign,cRLSign" \
    -addext "subjectKeyIdentifier=hash"
}

issue() { # ca name key ext [ca options...]
  local ca=$1 name=$2 key=$3 ext=$4
  shift 4
  ossl req -new -key "$key" -out "$name.csr" -subj "/C=TW/O=Brix Test/CN=$name"
  ossl ca -batch -preserveDN -config "$ca.cnf" -extensions "$ext" -in "$name.csr" -out "$name.pem" \
    -notext "$@"
  rm -f "$name.csr"
}

