#!/usr/bin/env bash
# Signs the bundle made by scripts/bundle-macos.sh with a Developer ID, with
# the hardened runtime, has Apple notarize it and staples the ticket to it.
#
#   scripts/sign-macos.sh "dist/Tarvine Launcher.app"
#
# Reads from the environment (in CI: the repository's secrets):
#   MACOS_DEVELOPER_ID_P12        base64 of the Developer ID Application certificate and key (.p12)
#   MACOS_DEVELOPER_ID_PASSWORD   the .p12's password
#   MACOS_NOTARY_APPLE_ID         the Apple ID notarytool submits as
#   MACOS_NOTARY_PASSWORD         an app-specific password of that Apple ID
#   MACOS_NOTARY_TEAM_ID          the team the certificate belongs to
# Without them it changes nothing, says so, and succeeds: the bundle stays
# signed ad hoc, which runs where it was built but not on a player's Mac
# through Gatekeeper.
set -euo pipefail
die() { echo "sign-macos: $*" >&2; exit 1; }
[ $# -eq 1 ] || die "usage: $0 APP"
app="${1%/}"
[ -d "$app/Contents" ] || die "$app is not an app bundle"

needed=(MACOS_DEVELOPER_ID_P12 MACOS_DEVELOPER_ID_PASSWORD MACOS_NOTARY_APPLE_ID MACOS_NOTARY_PASSWORD MACOS_NOTARY_TEAM_ID)
missing=()
for name in "${needed[@]}"; do
  [ -n "${!name:-}" ] || missing+=("$name")
done
if ((${#missing[@]})); then
  message="$app is signed ad hoc only, not with a Developer ID nor notarized: ${missing[*]} not set"
  if [ -n "${GITHUB_ACTIONS:-}" ]; then echo "::notice title=macOS bundle not signed::$message"; else echo "$message" >&2; fi
  exit 0
fi

work="$(mktemp -d)"
keychain="$work/signing.keychain-db"
keychain_password="$(openssl rand -hex 16)"
old_list=()
while IFS= read -r line; do
  line="$(printf '%s' "$line" | sed -e 's/^[[:space:]]*"//' -e 's/"[[:space:]]*$//')"
  [ -n "$line" ] && old_list+=("$line")
done < <(security list-keychains -d user)
cleanup() {
  security list-keychains -d user -s ${old_list[@]+"${old_list[@]}"} || true
  security delete-keychain "$keychain" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# A keychain of its own for the certificate, unlocked for codesign alone.
printf '%s' "$MACOS_DEVELOPER_ID_P12" | base64 --decode > "$work/identity.p12"
security create-keychain -p "$keychain_password" "$keychain"
security set-keychain-settings -lut 3600 "$keychain"
security unlock-keychain -p "$keychain_password" "$keychain"
security import "$work/identity.p12" -k "$keychain" -P "$MACOS_DEVELOPER_ID_PASSWORD" -T /usr/bin/codesign
security set-key-partition-list -S apple-tool:,apple:,codesign: -s -k "$keychain_password" "$keychain" >/dev/null
security list-keychains -d user -s "$keychain" ${old_list[@]+"${old_list[@]}"}
identity="$(security find-identity -v -p codesigning "$keychain" | awk -F'"' '/Developer ID Application/ { print $2; exit }')"
[ -n "$identity" ] || die "the certificate holds no Developer ID Application identity"

# Inside out, each with the hardened runtime and a secure timestamp: the
# bundled libraries, then the bundle, whose seal covers them.
sign() { codesign --force --options runtime --timestamp --keychain "$keychain" --sign "$identity" "$1"; }
for file in "$app/Contents/Frameworks"/*; do
  [ -f "$file" ] && sign "$file"
done
sign "$app"
codesign --verify --deep --strict --verbose=2 "$app"

# Notarization: Apple scans the submitted copy; the ticket is then stapled to
# the bundle so Gatekeeper accepts it without asking Apple.
ditto -c -k --keepParent "$app" "$work/notarize.zip"
xcrun notarytool submit "$work/notarize.zip" --apple-id "$MACOS_NOTARY_APPLE_ID" \
  --password "$MACOS_NOTARY_PASSWORD" --team-id "$MACOS_NOTARY_TEAM_ID" \
  --wait --output-format json > "$work/notarization.json"
status="$(plutil -extract status raw "$work/notarization.json" 2>/dev/null || true)"
if [ "$status" != "Accepted" ]; then
  cat "$work/notarization.json" >&2
  id="$(plutil -extract id raw "$work/notarization.json" 2>/dev/null || true)"
  [ -z "$id" ] || xcrun notarytool log "$id" --apple-id "$MACOS_NOTARY_APPLE_ID" \
    --password "$MACOS_NOTARY_PASSWORD" --team-id "$MACOS_NOTARY_TEAM_ID" >&2 || true
  die "notarization ended as \"${status:-unknown}\""
fi
xcrun stapler staple "$app"
xcrun stapler validate "$app"
spctl --assess --type execute --verbose=2 "$app"
echo "$app: signed as $identity, notarized and stapled" >&2
