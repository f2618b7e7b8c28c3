# Sourced by the macOS scripts: Homebrew keeps curl and OpenSSL out of the
# default search paths (macOS has its own), so pkg-config is pointed at them.
# Homebrew's openssl command comes first on PATH as well: the one in /usr/bin
# is LibreSSL, which lacks options the tests' certificate authority and
# scripts/release-sign.sh use (Ed25519 keys, -rawin signing).
brew_prefix="$(brew --prefix)"
openssl_prefix="$(brew --prefix openssl@3)"
export PATH="$openssl_prefix/bin:$brew_prefix/bin:$PATH"
export PKG_CONFIG_PATH="$(brew --prefix curl)/lib/pkgconfig:$openssl_prefix/lib/pkgconfig:$brew_prefix/lib/pkgconfig${PKG_CONFIG_PATH:+:$PKG_CONFIG_PATH}"
export CMAKE_PREFIX_PATH="$brew_prefix${CMAKE_PREFIX_PATH:+:$CMAKE_PREFIX_PATH}"
