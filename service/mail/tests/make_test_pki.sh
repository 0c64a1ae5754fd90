#!/usr/bin/env bash
# Makes throwaway keys for the mail tests in folder $1: a test CA (ca.pem), a relay certificate
# it signs for 127.0.0.1 and localhost (server.pem, server.key), and a DKIM key pair
# (dkim_private.pem, dkim_public.pem), and an unrelated CA (other_ca.pem). Nothing here is ever used outside tests.
set -euo pipefail
out=${1:?usage: make_test_pki.sh FOLDER}
mkdir -p "$out"
cd "$out"
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=velmo test CA" \
  -keyout ca.key -out ca.pem 2>/dev/null
openssl req -newkey rsa:2048 -nodes -subj "/CN=127.0.0.1" -keyout server.key -out server.csr \
  2>/dev/null
printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n' > server.ext
openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 \
  -extfile server.ext -out server.pem 2>/dev/null
# A second authority that signed nothing here: trusting only it must fail the TLS handshake.
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=velmo other CA" \
  -keyout other_ca.key -out other_ca.pem 2>/dev/null
openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out dkim_private.pem 2>/dev/null
openssl pkey -in dkim_private.pem -pubout -out dkim_public.pem
