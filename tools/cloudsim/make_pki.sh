#!/usr/bin/env bash
# Makes the test PKI of the local cloud in OUT_DIR with the openssl command line:
#   ca.pem/ca.der/ca.key        the test CA that devices are told to trust
#   rsa.pem/rsa.key             RSA server certificate for the test host names
#   ec.pem/ec.key               EC (P-256) server certificate for the same names
#   expired.pem/expired.key     RSA, signed by the CA, already expired
#   wrongname.pem/wrongname.key RSA, signed by the CA, for "other.invalid" only
#   rogue_ca.pem, rogue.pem/rogue.key  a second CA nobody trusts, and a
#                               certificate from it for the test host names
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

make_ca ca "Ravu Test CA"
openssl x509 -in ca.pem -outform der -out ca.der
sign rsa ca rsa 825 "$san"
sign ec ca ec 825 "$san"
# A negative validity gives a certificate whose end lies before its start.
sign expired ca rsa -1 "$san"
sign wrongname ca rsa 825 "subjectAltName=DNS:other.invalid"
make_ca rogue_ca "Ravu Rogue CA"
sign rogue rogue_ca rsa 825 "$san"
storage_san="subjectAltName=DNS:*.s3.storage.test,DNS:*.oss.storage.test,DNS:*.blob.storage.test,DNS:ai.storage.test"
for n in 1 2; do
    make_ca "storage_ca$n" "Ravu Storage CA $n"
    openssl x509 -in "storage_ca$n.pem" -outform der -out "storage_ca$n.der"
    sign "storage$n" "storage_ca$n" rsa 825 "$storage_san"
done
chmod 644 ./*.key
echo "pki ready in $out"
