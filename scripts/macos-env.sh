# Sourced by the macOS scripts: Homebrew keeps curl and OpenSSL out of the
# default search paths (macOS has its own), so pkg-config is pointed at them.
brew_prefix="$(brew --prefix)"
export PATH="$brew_prefix/bin:$PATH"
export PKG_CONFIG_PATH="$(brew --prefix curl)/lib/pkgconfig:$(brew --prefix openssl@3)/lib/pkgconfig:$brew_prefix/lib/pkgconfig${PKG_CONFIG_PATH:+:$PKG_CONFIG_PATH}"
export CMAKE_PREFIX_PATH="$brew_prefix${CMAKE_PREFIX_PATH:+:$CMAKE_PREFIX_PATH}"
