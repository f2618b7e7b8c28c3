# The window benchmarks run under one Xvfb server and a private session bus
# with an unlocked keyring (as the tests do), in a throw-away HOME.
# Sourced by the bench scripts; needs xvfb-run, dbus-run-session and
# gnome-keyring-daemon.
#
#   rerun_under_xvfb "$0" "$@"
#
# runs the calling script again inside that session and exits with its status;
# inside the session (TARVINE_BENCH_UNDER_XVFB set) it returns at once.
rerun_under_xvfb() {
  [ -z "${TARVINE_BENCH_UNDER_XVFB:-}" ] || return 0
  export TARVINE_BENCH_UNDER_XVFB=1
  export HOME="$(mktemp -d /tmp/tarvine-bench-home.XXXXXX)"
  export XDG_DATA_HOME="$HOME/.local/share" XDG_CONFIG_HOME="$HOME/.config" XDG_CACHE_HOME="$HOME/.cache"
  export XDG_RUNTIME_DIR="$HOME/.run"
  mkdir -p "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME" "$XDG_RUNTIME_DIR"
  chmod 700 "$XDG_RUNTIME_DIR"
  local status=0
  xvfb-run -a -s "-screen 0 1600x1000x24" dbus-run-session -- sh -c '
    eval "$(printf pw | gnome-keyring-daemon --unlock --components=secrets)"
    export GNOME_KEYRING_CONTROL
    exec "$0" "$@"' "$@" 2>&1 | grep -v -e '^dbus-daemon' -e '^SpiRegistry' -e '^GNOME_KEYRING' || status=$?
  # WebKit's helper processes may still be leaving; give them a moment.
  rm -rf "$HOME" 2>/dev/null || { sleep 2; rm -rf "$HOME" || true; }
  exit "$status"
}
