# Sourced by scripts/test-macos.sh, before HOME is changed:
#   test_keychain_create DIR    makes DIR/Library/Keychains/login.keychain-db,
#                               unlocked, first in the user's search list and
#                               the default keychain
#   test_keychain_remove        deletes it and restores the list and default
#
# The admin key tests store their entry in the keychain. Under the tests'
# private HOME macOS finds no login keychain, and a runner's own may be
# locked; a keychain of the tests' own serves both cases. It sits where a
# login keychain would under the private HOME, and the user's search list
# (kept in the real preferences) names it too, so the Security framework
# finds it whichever of the two it consults.

test_keychain=""
test_keychain_old_default=""
test_keychain_old_list=()

test_keychain_create() {
  test_keychain="$1/Library/Keychains/login.keychain-db"
  mkdir -p "$(dirname "$test_keychain")"
  local password line
  password="$(openssl rand -hex 16)"
  test_keychain_old_default="$(security default-keychain -d user | sed -e 's/^[[:space:]]*"//' -e 's/"[[:space:]]*$//')"
  test_keychain_old_list=()
  while IFS= read -r line; do
    line="$(printf '%s' "$line" | sed -e 's/^[[:space:]]*"//' -e 's/"[[:space:]]*$//')"
    [ -n "$line" ] && test_keychain_old_list+=("$line")
  done < <(security list-keychains -d user)

  security create-keychain -p "$password" "$test_keychain"
  # No lock after a timeout or on sleep while the tests run.
  security set-keychain-settings "$test_keychain"
  security unlock-keychain -p "$password" "$test_keychain"
  security list-keychains -d user -s "$test_keychain" ${test_keychain_old_list[@]+"${test_keychain_old_list[@]}"}
  security default-keychain -d user -s "$test_keychain"
}

test_keychain_remove() {
  [ -n "$test_keychain" ] || return 0
  if [ -n "$test_keychain_old_default" ]; then
    security default-keychain -d user -s "$test_keychain_old_default" || true
  fi
  security list-keychains -d user -s ${test_keychain_old_list[@]+"${test_keychain_old_list[@]}"} || true
  security delete-keychain "$test_keychain" 2>/dev/null || true
  test_keychain=""
}
