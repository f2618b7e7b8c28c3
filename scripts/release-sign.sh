#!/usr/bin/env bash
# The studio's two Ed25519 key pairs, with the openssl command line: the
# update key signs launcher executables, the release key signs game builds.
#
#   scripts/release-sign.sh keygen DIR
#       Makes the update key pair: DIR/update-key.pem (private, mode 0600;
#       keep it offline) and DIR/update-key.pub.b64. Prints the public key as
#       base64 of its raw 32 bytes, the value for -DTARVINE_UPDATE_PUBLIC_KEY.
#   scripts/release-sign.sh release-keygen DIR
#       Makes the release key pair: DIR/release-key.pem and
#       DIR/release-key.pub.b64. Prints the public key, a value for
#       -DTARVINE_RELEASE_PUBLIC_KEYS; give the private key to
#       tarvine-publish --sign-key.
#   scripts/release-sign.sh public-key KEY.pem
#       Prints the base64 raw public key of an existing private key.
#   scripts/release-sign.sh sign-update KEY.pem EXECUTABLE VERSION
#       Signs a launcher update built as launcher version VERSION: writes
#       EXECUTABLE.statement (the update statement naming the platform, the
#       version, the executable's SHA-256 and size), EXECUTABLE.statement.sig
#       (its signature, base64) and EXECUTABLE.sig (the signature of the bytes
#       alone, which launchers of earlier releases read), each checked
#       against the key before returning.
#   scripts/release-sign.sh sign KEY.pem EXECUTABLE [SIGNATURE]
#       Only EXECUTABLE.sig (or SIGNATURE), for launchers of earlier releases.
#   scripts/release-sign.sh sign-bundle KEY.pem ARCHIVE VERSION
#       Signs a macOS bundle update: ARCHIVE is a zip of the signed and
#       notarized "Tarvine Launcher.app" (ditto -c -k --keepParent); writes
#       Tarvine-Launcher-macos-bundle.statement (naming the platform, the
#       version, the archive's file name, SHA-256 and size) and its
#       signature, .statement.sig, beside it, checked against the key.
#
# Publish the executable as Tarvine-Launcher-macos-update with the three files
# beside it (same name plus .statement, .statement.sig and .sig) on the
# launcher update server; a bundle update's archive and its two files go
# beside them, for launchers that run from a signed bundle.
set -euo pipefail

die() { echo "release-sign: $*" >&2; exit 1; }
command -v openssl >/dev/null || die "openssl is not installed"

raw_public_key() {
  # The DER form of an Ed25519 public key ends with the 32 raw key bytes.
  openssl pkey -in "$1" -pubout -outform DER | tail -c 32 | base64 | tr -d '\n'
}

keygen_into() {
  local dir="$1" name="$2"
  mkdir -p "$dir"
  [ ! -e "$dir/$name.pem" ] || die "$dir/$name.pem exists; refusing to overwrite a signing key"
  (umask 077 && openssl genpkey -algorithm ED25519 -out "$dir/$name.pem")
  raw_public_key "$dir/$name.pem" > "$dir/$name.pub.b64"
  cat "$dir/$name.pub.b64"
  echo
}

# Signs FILE's exact bytes with KEY into OUT (base64), verifying first.
sign_file() {
  local key="$1" file="$2" out="$3" work
  work="$(mktemp -d)"
  openssl pkeyutl -sign -inkey "$key" -rawin -in "$file" -out "$work/sig.bin"
  openssl pkey -in "$key" -pubout -out "$work/public.pem"
  if ! openssl pkeyutl -verify -pubin -inkey "$work/public.pem" -rawin -in "$file" -sigfile "$work/sig.bin" >/dev/null; then
    rm -rf "$work"
    die "the new signature of $file does not verify"
  fi
  base64 < "$work/sig.bin" | tr -d '\n' > "$out"
  rm -rf "$work"
}

case "${1:-}" in
  keygen)
    [ $# -eq 2 ] || die "usage: $0 keygen DIR"
    keygen_into "$2" update-key
    ;;
  release-keygen)
    [ $# -eq 2 ] || die "usage: $0 release-keygen DIR"
    keygen_into "$2" release-key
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
    sign_file "$key" "$exe" "$out"
    echo "signed $exe -> $out" >&2
    ;;
  sign-update)
    [ $# -eq 4 ] || die "usage: $0 sign-update KEY.pem EXECUTABLE VERSION"
    key="$2" exe="$3" version="$4"
    [ -f "$exe" ] || die "no such file: $exe"
    # The launcher compares versions as numbers and accepts one spelling only.
    [[ "$version" =~ ^(0|[1-9][0-9]{0,17})$ ]] || die "VERSION must be a decimal launcher version such as 28"
    sha="$(openssl dgst -sha256 -r "$exe" | cut -d' ' -f1)"
    size="$(wc -c < "$exe" | tr -d ' ')"
    # The canonical bytes the launcher checks, byte for byte.
    printf 'tarvine-launcher-update 1\nplatform macos\nversion %s\nsha256 %s\nsize %s\n' \
      "$version" "$sha" "$size" > "$exe.statement"
    sign_file "$key" "$exe.statement" "$exe.statement.sig"
    sign_file "$key" "$exe" "$exe.sig"
    echo "signed $exe as launcher version $version -> $exe.statement, $exe.statement.sig, $exe.sig" >&2
    ;;
  sign-bundle)
    [ $# -eq 4 ] || die "usage: $0 sign-bundle KEY.pem ARCHIVE VERSION"
    key="$2" archive="$3" version="$4"
    [ -f "$archive" ] || die "no such file: $archive"
    [[ "$version" =~ ^(0|[1-9][0-9]{0,17})$ ]] || die "VERSION must be a decimal launcher version such as 28"
    name="$(basename "$archive")"
    # The launcher fetches the archive by this name from beside the statement.
    [[ "$name" =~ ^[A-Za-z0-9_-][A-Za-z0-9._-]{0,254}$ ]] || die "the archive's file name may hold only letters, digits, '.', '_' and '-'"
    sha="$(openssl dgst -sha256 -r "$archive" | cut -d' ' -f1)"
    size="$(wc -c < "$archive" | tr -d ' ')"
    statement="$(dirname "$archive")/Tarvine-Launcher-macos-bundle.statement"
    printf 'tarvine-launcher-bundle 1\nplatform macos\nversion %s\narchive %s\nsha256 %s\nsize %s\n' \
      "$version" "$name" "$sha" "$size" > "$statement"
    sign_file "$key" "$statement" "$statement.sig"
    echo "signed $archive as launcher version $version -> $statement, $statement.sig" >&2
    ;;
  *)
    die "usage: $0 keygen DIR | release-keygen DIR | public-key KEY.pem | sign-update KEY.pem EXECUTABLE VERSION | sign-bundle KEY.pem ARCHIVE VERSION | sign KEY.pem EXECUTABLE [SIGNATURE]"
    ;;
esac
