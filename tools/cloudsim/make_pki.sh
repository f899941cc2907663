#!/usr/bin/env bash
# Makes the test PKI of the local cloud in OUT_DIR with the openssl command line:
#   ca.pem/ca.der/ca.key        the test CA that devices are told to trust
#   rsa.pem/rsa.key             RSA server certificate for the test host names
#   ec.pem/ec.key               EC (P-256) server certificate for the same names
#   expired.pem/expired.key     RSA, signed by the CA, already expired
#   wrongname.pem/wrongname.key RSA, signed by the CA, for "other.invalid" only
#   lapsed.pem/lapsed.key       RSA, signed by the CA for the test host names,
#                               valid from two years ago until yesterday
#   future.pem/future.key       the same, valid only from five years on
#   rogue_ca.pem, rogue.pem/rogue.key  a second CA nobody trusts, and a
#                               certificate from it for the test host names
#   rogue_lapsed.pem/.key, rogue_future.pem/.key  from that CA too, dated as
#                               lapsed and future: a bad chain with bad dates
#   storage_ca1.pem/.der, storage_ca2.pem/.der  two CAs of the object store,
#                               trusted only through the certificate API
#   storage1.pem/.key, storage2.pem/.key  a leaf from each for the store's
#                               names (*.s3/*.oss/*.blob.storage.test, ai.storage.test)
# Host names (DNS SANs) default to the ones the tests resolve to loopback.
# Usage: make_pki.sh OUT_DIR [host ...]
set -euo pipefail

out=${1:?usage: make_pki.sh OUT_DIR [host ...]}
shift
hosts=("$@")
[ ${#hosts[@]} -eq 0 ] && hosts=(broker.test api.test localhost)
mkdir -p "$out"
cd "$out"

san="subjectAltName="
for h in "${hosts[@]}"; do san+="DNS:$h,"; done
san+="IP:127.0.0.1"

ssl() { openssl "$@" 2>/dev/null; }

make_ca() { # name subject
    ssl req -x509 -newkey rsa:2048 -nodes -keyout "$1.key" -out "$1.pem" -days 3650 \
        -subj "/O=Ravu Test/CN=$2" -addext "basicConstraints=critical,CA:TRUE" \
        -addext "keyUsage=critical,keyCertSign,cRLSign"
}

# sign NAME CA KEYSPEC DAYS SAN
sign() {
    local name=$1 ca=$2 keyspec=$3 days=$4 ext=$5
    if [ "$keyspec" = ec ]; then
        ssl ecparam -name prime256v1 -genkey -noout -out "$name.key"
    else
        ssl genrsa -out "$name.key" 2048
    fi
    ssl req -new -key "$name.key" -out "$name.csr" -subj "/O=Ravu Test/CN=$name"
    printf '%s\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' "$ext" > "$name.ext"
    ssl x509 -req -in "$name.csr" -CA "$ca.pem" -CAkey "$ca.key" -CAcreateserial -days "$days" \
        -extfile "$name.ext" -out "$name.pem"
    rm -f "$name.csr" "$name.ext"
}

# sign_dated NAME CA START END SAN: as sign, valid from START to END (date -d
# texts); openssl ca is the command line's way to set both ends.
sign_dated() {
    local name=$1 ca=$2 start end db
    start=$(date -u -d "$3" +%Y%m%d%H%M%SZ)
    end=$(date -u -d "$4" +%Y%m%d%H%M%SZ)
    db=$(mktemp -d "$name.db.XXXXXX")
    : >"$db/index.txt"
    ssl rand -hex 8 >"$db/serial"
    printf '[ca]\ndefault_ca=dated\n[dated]\ndatabase=%s/index.txt\nnew_certs_dir=%s\nserial=%s/serial\n' \
        "$db" "$db" "$db" >"$db/ca.cnf"
    printf 'default_md=sha256\npolicy=any\nunique_subject=no\n[any]\norganizationName=optional\n' >>"$db/ca.cnf"
    printf 'commonName=supplied\n' >>"$db/ca.cnf"
    ssl genrsa -out "$name.key" 2048
    ssl req -new -key "$name.key" -out "$db/req.csr" -subj "/O=Ravu Test/CN=$name"
    printf '%s\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' "$5" >"$db/ext"
    ssl ca -batch -config "$db/ca.cnf" -cert "$ca.pem" -keyfile "$ca.key" -in "$db/req.csr" -out "$name.pem" \
        -notext -extfile "$db/ext" -startdate "$start" -enddate "$end"
    rm -rf "$db"
}

make_ca ca "Ravu Test CA"
openssl x509 -in ca.pem -outform der -out ca.der
sign rsa ca rsa 825 "$san"
sign ec ca ec 825 "$san"
# A negative validity gives a certificate whose end lies before its start.
sign expired ca rsa -1 "$san"
sign wrongname ca rsa 825 "subjectAltName=DNS:other.invalid"
# Each differs from rsa in its validity alone.
sign_dated lapsed ca "2 years ago" "1 day ago" "$san"
sign_dated future ca "5 years" "7 years" "$san"
make_ca rogue_ca "Ravu Rogue CA"
sign rogue rogue_ca rsa 825 "$san"
storage_san="subjectAltName=DNS:*.s3.storage.test,DNS:*.oss.storage.test,DNS:*.blob.storage.test,DNS:ai.storage.test"
for n in 1 2; do
    make_ca "storage_ca$n" "Ravu Storage CA $n"
    openssl x509 -in "storage_ca$n.pem" -outform der -out "storage_ca$n.der"
    sign "storage$n" "storage_ca$n" rsa 825 "$storage_san"
done
# The last ones made: pki_once.sh and the tests take a PKI holding
# rogue_future.pem as whole.
sign_dated rogue_lapsed rogue_ca "2 years ago" "1 day ago" "$san"
sign_dated rogue_future rogue_ca "5 years" "7 years" "$san"
chmod 644 ./*.key
echo "pki ready in $out"
