#!/usr/bin/env bash
# Installs every system and npm package the launcher needs to build, run and test.
# Idempotent: when everything is present it only checks and returns.
# Extra Debian packages a script needs besides these may be named as arguments.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

packages=(
  build-essential cmake ninja-build pkg-config ccache
  libcurl4-openssl-dev libzip-dev zlib1g-dev libzstd-dev libssl-dev openssl
  nlohmann-json3-dev libcpp-httplib-dev libmicrohttpd-dev libgtest-dev libgmock-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev libsecret-1-dev
  xvfb xauth dbus-x11 gnome-keyring
  chromium nginx-light curl zip unzip libarchive-tools
  procps psmisc
  libfuse3-dev
  clang-19 libclang-rt-19-dev
)
packages+=("$@")

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" || missing+=("$p")
done
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  missing+=(nodejs npm)
fi

if ((${#missing[@]})); then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  echo "installing: ${missing[*]}" >&2
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq >/dev/null
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# nginx is only a test peer: never leave the package's system service running.
if command -v systemctl >/dev/null && systemctl is-active --quiet nginx 2>/dev/null; then
  systemctl stop nginx >/dev/null 2>&1 || true
fi

# Front-end packages: reinstall only when the lock file changed since the last install.
cd "$here/frontend"
stamp=node_modules/.install-stamp
if [ ! -f "$stamp" ] || ! cmp -s package-lock.json "$stamp"; then
  npm ci --no-audit --no-fund --loglevel=error
  cp package-lock.json "$stamp"
fi
