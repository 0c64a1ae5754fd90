#!/usr/bin/env bash
# Makes the service's DKIM key pair when it does not exist yet, and prints the DNS record that
# publishes its public half. Idempotent: an existing key is never replaced.
#
#   service/mail/tools/dkim_keygen.sh KEYFILE [SELECTOR DOMAIN]
#
# KEYFILE is the setting dkimKeyFile (by default secret/dkim_private.pem beside the service):
# a 2048-bit RSA key in PEM without passphrase, readable by its owner only. With SELECTOR and
# DOMAIN the record is printed with its name:
#   SELECTOR._domainkey.DOMAIN. IN TXT ( "v=DKIM1; k=rsa; p=..." "..." )
set -euo pipefail
key=${1:?usage: dkim_keygen.sh KEYFILE [SELECTOR DOMAIN]}
if [[ ! -s $key ]]; then
  mkdir -p "$(dirname "$key")"
  umask 077
  openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$key.tmp" 2>/dev/null
  mv "$key.tmp" "$key"
  echo "dkim_keygen: made $key" >&2
fi
public=$(openssl pkey -in "$key" -pubout -outform DER | base64 -w0)
if [[ $# -ge 3 ]]; then
  # Zone files cap one string at 255 bytes: the record is given as several strings.
  chunks=$(printf 'v=DKIM1; k=rsa; p=%s' "$public" | fold -w 250 | sed 's/.*/"&"/' | paste -sd' ')
  echo "$2._domainkey.$3. IN TXT ( $chunks )"
else
  echo "v=DKIM1; k=rsa; p=$public"
fi
