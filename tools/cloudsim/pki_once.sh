#!/usr/bin/env bash
# Makes the test PKI of make_pki.sh in OUT_DIR once for many test runs: kept
# while younger than 30 days, else made again. Made in a folder of its own and
# renamed into place whole, so test runs sharing OUT_DIR never see half of it.
# Usage: pki_once.sh OUT_DIR
set -euo pipefail

out=${1:?usage: pki_once.sh OUT_DIR}
# One made before its last certificate (rogue_future.pem) is made again.
if [ -n "$(find "$out" -maxdepth 0 -mtime -30 2>/dev/null)" ] && [ -s "$out/rogue_future.pem" ]; then
    exit 0
fi
rm -rf "$out"
tmp=$(mktemp -d "$out.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
bash "$(dirname "$0")/make_pki.sh" "$tmp" >/dev/null
chmod 755 "$tmp"
# Another run may have put its own in place meanwhile: either one serves.
mv -T "$tmp" "$out" 2>/dev/null || [ -d "$out" ]
