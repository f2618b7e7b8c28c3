#!/usr/bin/env bash
# Signing of launcher updates with the openssl command line.
#
#   scripts/release-sign.sh keygen DIR
#       Makes an Ed25519 key pair: DIR/update-key.pem (private, mode 0600;
#       keep it offline) and DIR/update-key.pub.b64. Prints the public key as
#       base64 of its raw 32 bytes, the value for -DTARVINE_UPDATE_PUBLIC_KEY.
#   scripts/release-sign.sh public-key KEY.pem
#       Prints the base64 raw public key of an existing private key.
#   scripts/release-sign.sh sign KEY.pem EXECUTABLE [SIGNATURE]
#       Writes the base64 text of the 64-byte Ed25519 signature of
#       EXECUTABLE's exact bytes to SIGNATURE (default: EXECUTABLE.sig) and
#       checks it against the key before returning.
#
# Publish the executable as Tarvine-Launcher-macos-update and the signature as
# Tarvine-Launcher-macos-update.sig beside it on the launcher update server.
set -euo pipefail

die() { echo "release-sign: $*" >&2; exit 1; }
command -v openssl >/dev/null || die "openssl is not installed"

raw_public_key() {
  # The DER form of an Ed25519 public key ends with the 32 raw key bytes.
  openssl pkey -in "$1" -pubout -outform DER | tail -c 32 | base64 | tr -d '\n'
}

case "${1:-}" in
  keygen)
    [ $# -eq 2 ] || die "usage: $0 keygen DIR"
    dir="$2"
    mkdir -p "$dir"
    [ ! -e "$dir/update-key.pem" ] || die "$dir/update-key.pem exists; refusing to overwrite a signing key"
    (umask 077 && openssl genpkey -algorithm ED25519 -out "$dir/update-key.pem")
    raw_public_key "$dir/update-key.pem" > "$dir/update-key.pub.b64"
    cat "$dir/update-key.pub.b64"
    echo
    ;;
  public-key)
    [ $# -eq 2 ] || die "usage: $0 public-key KEY.pem"
    raw_public_key "$2"
    echo
    ;;
  sign)
    [ $# -eq 3 ] || [ $# -eq 4 ] || die "usage: $0 sign KEY.pem EXECUTABLE [SIGNATURE]"
    key="$2" exe="$3" out="${4:-$3.sig}"
    [ -f "$exe" ] || die "no such file: $exe"
    work="$(mktemp -d)"
    trap 'rm -rf "$work"' EXIT
    openssl pkeyutl -sign -inkey "$key" -rawin -in "$exe" -out "$work/sig.bin"
    openssl pkey -in "$key" -pubout -out "$work/public.pem"
    openssl pkeyutl -verify -pubin -inkey "$work/public.pem" -rawin -in "$exe" -sigfile "$work/sig.bin" >/dev/null \
      || die "the new signature does not verify"
    base64 < "$work/sig.bin" | tr -d '\n' > "$out"
    echo "signed $exe -> $out" >&2
    ;;
  *)
    die "usage: $0 keygen DIR | public-key KEY.pem | sign KEY.pem EXECUTABLE [SIGNATURE]"
    ;;
esac
