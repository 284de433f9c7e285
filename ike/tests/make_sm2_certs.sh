#!/bin/sh
# SM2 keys and certificates for the certificate and key cases, made with the
# openssl tool: a root, signing and encryption pairs under it, an expired and
# a not-yet-valid certificate, one from an unknown issuer and one with a
# flipped signature byte; an RSA root for mixed root files and an Ed25519
# one, a key type the exchange has no method for.
set -eu
# Debian's Python, with the modules the peers need, whatever else is on PATH.
PYTHON=${QG_PYTHON:-/usr/bin/python3}
cd "$1"
sm2key() { openssl genpkey -algorithm SM2 -out "$1.key" 2>/dev/null; }
sm2key root
openssl req -new -x509 -key root.key -sm3 -days 3650 -subj "/O=IKE Test/CN=IKE Root" -out root.pem
sm2key other
openssl req -new -x509 -key other.key -sm3 -days 3650 -subj "/O=IKE Test/CN=Other Root" -out other.pem
openssl req -new -x509 -newkey rsa:2048 -nodes -keyout rsa.key -days 3650 -subj "/CN=RSA Root" -out rsa.pem 2>/dev/null
openssl req -new -x509 -newkey ed25519 -nodes -keyout ed.key -days 3650 -subj "/CN=Ed Root" -out ed.pem 2>/dev/null

mkdir -p ca && : > ca/index.txt && echo 01 > ca/serial
cat > ca.cnf <<CNF
[ca]
default_ca = test
[test]
dir = ca
database = ca/index.txt
serial = ca/serial
new_certs_dir = ca
default_md = sm3
policy = any
unique_subject = no
copy_extensions = none
[any]
commonName = supplied
CNF
issue() { # name, issuer, start, end
    sm2key "$1"
    openssl req -new -key "$1.key" -sm3 -subj "/CN=$1" -out "$1.csr"
    openssl ca -batch -config ca.cnf -cert "$2.pem" -keyfile "$2.key" -startdate "$3" -enddate "$4" \
        -in "$1.csr" -out "$1.pem" -notext 2>/dev/null
}
issue sign root 20200101000000Z 20491231000000Z
issue enc root 20200101000000Z 20491231000000Z
issue expired root 20200101000000Z 20210101000000Z
issue future root 20480101000000Z 20491231000000Z
issue stranger other 20200101000000Z 20491231000000Z
# the last byte of the signature value
openssl x509 -in sign.pem -outform DER -out sign.der
"$PYTHON" - <<PY
d = bytearray(open("sign.der", "rb").read())
d[-1] ^= 0x01
open("flipped.der", "wb").write(bytes(d))
PY
openssl x509 -inform DER -in flipped.der -out flipped.pem
