#!/usr/bin/env bash
# Creates a local test certificate authority and a server certificate it signs, for the
# simulator's HTTPS mode:  simulator/make-test-ca.sh <folder> [host names or addresses...]
# The folder receives ca.crt (to trust), ca.key, server.crt and server.key. Nothing here is a
# secret worth keeping: the keys are made on this machine for loopback tests and must never be
# committed (run/ and build folders are ignored by git). Existing files are kept unless the
# server certificate does not cover the names asked for.
set -euo pipefail
dir=${1:?usage: make-test-ca.sh <folder> [names...]}
shift || true
names=("$@")
((${#names[@]})) || names=(localhost 127.0.0.1 ::1)

san=""
for n in "${names[@]}"; do
  if [[ $n =~ ^[0-9.]+$ || $n == *:* ]]; then san+="IP:$n,"; else san+="DNS:$n,"; fi
done
san=${san%,}

mkdir -p "$dir"
chmod 700 "$dir"
cd "$dir"
if [[ -s server.crt && -s server.key && -s ca.crt ]] && [[ "$(cat san.txt 2>/dev/null)" == "$san" ]]; then
  exit 0
fi
umask 077
openssl req -x509 -newkey rsa:2048 -nodes -days 825 -sha256 \
  -keyout ca.key -out ca.crt -subj "/CN=velmo local test CA" \
  -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" \
  2>/dev/null
openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr \
  -subj "/CN=${names[0]}" 2>/dev/null
printf 'subjectAltName=%s\nbasicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature,keyEncipherment\nextendedKeyUsage=serverAuth\n' \
  "$san" >server.ext
openssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 825 -sha256 \
  -extfile server.ext -out server.crt 2>/dev/null
rm -f server.csr server.ext ca.srl
chmod 644 ca.crt server.crt
echo "$san" >san.txt
echo "test CA and server certificate in $PWD (trust ca.crt)"
