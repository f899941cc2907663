#!/usr/bin/env bash
# Runs the local cloud's MQTT broker (mosquitto) in the foreground on loopback
# with a generated configuration: a plain and a TLS listener, one user with a
# password, no anonymous login. The TLS listener uses the PKI of make_pki.sh.
# Usage: broker.sh DIR PLAIN_PORT TLS_PORT USER PASS [PKI_DIR [CERT_NAME]]
#   DIR       folder for the configuration, password file and log
#   PORT 0    leaves that listener out
#   CERT_NAME server certificate of PKI_DIR to serve (default rsa)
# Environment:
#   RAVU_BROKER_USERS  more users, "name:password" separated by spaces
#   RAVU_BROKER_ACL    an ACL file for mosquitto (topics per user or %u pattern)
set -euo pipefail

dir=${1:?usage: broker.sh DIR PLAIN_PORT TLS_PORT USER PASS [PKI_DIR [CERT_NAME]]}
plain=${2:?} tls=${3:?} user=${4:?} pass=${5:?}
pki=${6:-$dir/pki}
cert=${7:-rsa}
bind=${RAVU_BROKER_BIND:-127.0.0.1}
mkdir -p "$dir"
conf="$dir/mosquitto.conf"

rm -f "$dir/passwd"
mosquitto_passwd -b -c "$dir/passwd" "$user" "$pass"
for up in ${RAVU_BROKER_USERS:-}; do
    mosquitto_passwd -b "$dir/passwd" "${up%%:*}" "${up#*:}"
done
chmod 600 "$dir/passwd"

{
    echo "per_listener_settings false"
    echo "allow_anonymous false"
    echo "password_file $dir/passwd"
    if [ -n "${RAVU_BROKER_ACL:-}" ]; then
        echo "acl_file $RAVU_BROKER_ACL"
    fi
    echo "persistence false"
    # The test folders belong to root; stay root rather than dropping to "mosquitto".
    echo "user root"
    echo "log_dest file $dir/mosquitto.log"
    echo "log_type all"
    if [ "$plain" != 0 ]; then
        echo "listener $plain $bind"
    fi
    if [ "$tls" != 0 ]; then
        echo "listener $tls $bind"
        echo "cafile $pki/ca.pem"
        echo "certfile $pki/$cert.pem"
        echo "keyfile $pki/$cert.key"
        echo "tls_version tlsv1.2"
    fi
} > "$conf"

exec mosquitto -c "$conf"
