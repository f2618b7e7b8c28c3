#!/usr/bin/env bash
# Installs every Homebrew and npm package the launcher needs to build, run and
# test on macOS. Idempotent: when everything is present it only checks and returns.
# (Homebrew's bash as well: the scripts use features macOS's own bash 3.2 lacks.)
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

command -v brew >/dev/null || { echo "install-deps-macos: Homebrew is needed (https://brew.sh)" >&2; exit 1; }

packages=(
  bash cmake ninja pkgconf ccache
  curl libzip openssl@3 ca-certificates nlohmann-json cpp-httplib libmicrohttpd googletest zstd
  node
)
missing=()
for p in "${packages[@]}"; do
  brew list --versions "$p" >/dev/null 2>&1 || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "installing: ${missing[*]}" >&2
  HOMEBREW_NO_AUTO_UPDATE=1 brew install --quiet "${missing[@]}"
fi

# Front-end packages: reinstall only when the lock file changed since the last install.
cd "$here/frontend"
stamp=node_modules/.install-stamp
if [ ! -f "$stamp" ] || ! cmp -s package-lock.json "$stamp"; then
  npm ci --no-audit --no-fund --loglevel=error
  cp package-lock.json "$stamp"
fi
