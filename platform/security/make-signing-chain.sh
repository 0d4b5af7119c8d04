#!/bin/sh
# Makes a code-signing chain with openssl: an anchor CA, an intermediate CA
# carrying the Developer ID intermediate marker and a code-signing leaf
# carrying the Developer ID application marker, subject OU "K8RW3TQ5VJ".
#   make-signing-chain.sh OUTDIR NAME [--test-leaves]
# OUTDIR receives anchor.pem, intermediate.pem, leaf.pem and leaf.key; the CA
# keys are thrown away. --test-leaves adds two leaves that must be refused:
# plain-leaf (no code-signing usage) and odd-leaf (an unknown critical
# extension).
set -eu
out=$1
name=$2
extras=${3:-}
work=$(mktemp -d "${TMPDIR:-/tmp}/kalvento-chain.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"

cat > ext.cnf <<'CNF'
[req]
distinguished_name = dn
[dn]
[anchor]
basicConstraints = critical,CA:TRUE
keyUsage = critical,keyCertSign,cRLSign
subjectKeyIdentifier = hash
[intermediate]
basicConstraints = critical,CA:TRUE,pathlen:0
keyUsage = critical,keyCertSign,cRLSign
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
1.2.840.113635.100.6.2.6 = critical,ASN1:NULL
[leaf]
basicConstraints = critical,CA:FALSE
keyUsage = critical,digitalSignature
extendedKeyUsage = critical,codeSigning
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
1.2.840.113635.100.6.1.13 = critical,ASN1:NULL
[plain_leaf]
basicConstraints = critical,CA:FALSE
keyUsage = critical,digitalSignature
1.2.840.113635.100.6.1.13 = critical,ASN1:NULL
[odd_leaf]
basicConstraints = critical,CA:FALSE
keyUsage = critical,digitalSignature
extendedKeyUsage = critical,codeSigning
1.2.840.113635.100.6.1.13 = critical,ASN1:NULL
1.3.6.1.4.1.57264.99.1 = critical,ASN1:NULL
CNF

key() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1" 2>/dev/null; }
serial() { echo "0x$(openssl rand -hex 8)"; }

# issue NAME SECTION SUBJECT ISSUER: NAME.key and NAME.pem, signed by ISSUER.
issue() {
  key "$1.key"
  openssl req -new -key "$1.key" -subj "$3" -config ext.cnf -out "$1.csr"
  openssl x509 -req -in "$1.csr" -CA "$4.pem" -CAkey "$4.key" -set_serial "$(serial)" \
    -days 3650 -sha256 -extfile ext.cnf -extensions "$2" -out "$1.pem" 2>/dev/null
}

key anchor.key
openssl req -x509 -new -key anchor.key -subj "/O=$name/CN=$name Root CA" -config ext.cnf -extensions anchor \
  -set_serial "$(serial)" -days 3650 -sha256 -out anchor.pem

issue intermediate intermediate "/O=$name/OU=Developer Relations/CN=$name Developer ID Certification Authority" anchor

leafSubject="/UID=K8RW3TQ5VJ/CN=Developer ID Application: $name (K8RW3TQ5VJ)/OU=K8RW3TQ5VJ/O=$name"
issue leaf leaf "$leafSubject" intermediate
files="anchor.pem intermediate.pem leaf.pem leaf.key"
if [ "$extras" = --test-leaves ]; then
  issue plain-leaf plain_leaf "$leafSubject" intermediate
  issue odd-leaf odd_leaf "$leafSubject" intermediate
  files="$files plain-leaf.pem plain-leaf.key odd-leaf.pem odd-leaf.key"
fi

mkdir -p "$out"
chmod 600 ./*.key
# The list of outputs is what the build waits for; the leaf key goes last.
for f in $files; do cp -p "$f" "$out/$f.tmp" && mv "$out/$f.tmp" "$out/$f"; done
