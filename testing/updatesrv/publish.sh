#!/bin/sh
# Builds an update package and its index for the test update server.
#   publish.sh ROOT PLATFORM VERSION KEY [INDEX_VERSION [SIGN_FOR [DESC]]]
# A Debian package of VERSION goes to ROOT/upgrade/PLATFORM/ with
# velmar-update.json beside it: "CheckSum" by openssl dgst -sha256,
# "FileVerify" by openssl pkeyutl (PKCS#1 v1.5 over the DigestInfo of the
# SHA-256) of SIGN_FOR (the package itself when empty). The index says
# INDEX_VERSION when given. DIGEST=md5 publishes the older form: the MD5,
# and a signature that opens to its raw 16 bytes.
# Prints the package's path.
#   publish.sh key PEM   makes an RSA-1024 key and prints its modulus (hex).
set -eu
if [ "$1" = key ]; then
    openssl genrsa -out "$2" 1024 2>/dev/null
    openssl rsa -in "$2" -noout -modulus | sed 's/^Modulus=//' | tr 'A-F' 'a-f'
    exit 0
fi
root=$1 platform=$2 version=$3 key=$4
index_version=${5:-$version} sign_for=${6:-} desc=${7:-}
folder=$root/upgrade/$platform
name=velmar_${version}_amd64.deb
mkdir -p "$folder"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$tmp/DEBIAN" "$tmp/opt/velmar-test"
printf 'Package: velmar-test\nVersion: %s\nArchitecture: all\nMaintainer: test <test@localhost>\nDescription: upgrade test package\n' \
    "$version" >"$tmp/DEBIAN/control"
head -c 300000 /dev/urandom >"$tmp/opt/velmar-test/payload"
dpkg-deb --build -Znone "$tmp" "$folder/$name" >/dev/null
digest=${DIGEST:-sha256}
case $digest in
sha256) sign_opts="-pkeyopt digest:sha256" ;;
md5) sign_opts="" ;;
*) echo "DIGEST: sha256 or md5" >&2; exit 2 ;;
esac
hash() { openssl dgst -"$digest" -r "$1" | cut -d' ' -f1; }
checksum=$(hash "$folder/$name")
signed=$checksum
[ -n "$sign_for" ] && signed=$(hash "$sign_for")
# shellcheck disable=SC2086 # the options are words
signature=$(perl -e 'print pack("H*", shift)' "$signed" |
    openssl pkeyutl -sign -inkey "$key" -pkeyopt rsa_padding_mode:pkcs1 $sign_opts | perl -0777 -ne 'print unpack("H*", $_)')
printf '{"Platform":"%s","File":"%s","Version":"%s","CheckSum":"%s","FileVerify":"%s","Desc":["%s"]}\n' \
    "$platform" "$name" "$index_version" "$checksum" "$signature" "$desc" >"$folder/velmar-update.json"
echo "$folder/$name"
