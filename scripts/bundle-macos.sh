#!/usr/bin/env bash
# Makes the built app bundle one a player's Mac can run: a copy named
# "Tarvine Launcher.app" that carries every library it needs.
#
#   scripts/bundle-macos.sh BUILT.app OUT_DIR
#
# - Every library the launcher loads from outside the system (Homebrew's curl,
#   OpenSSL, libzip and what they load in turn) is copied into
#   Contents/Frameworks and named @rpath/NAME, in the executable and in each
#   other; the executable finds them through @executable_path/../Frameworks
#   and through no other run path.
# - Each of them must run on the macOS the bundle declares
#   (LSMinimumSystemVersion) and hold the executable's architectures, or the
#   script fails and names the library: Homebrew's bottles are built for the
#   machine that installed them, so the bundle's minimum comes from the
#   deployment target the build was given.
# - Mozilla's certificate authorities (Homebrew's ca-certificates) go into
#   Contents/Resources/cacert.pem; the launcher points libcurl at that file,
#   as Homebrew's libcurl looks for one under Homebrew's own prefix.
# - The bundle is signed ad hoc (Apple silicon runs nothing unsigned);
#   .github/workflows/macos.yml signs it again with a Developer ID.
set -euo pipefail
die() { echo "bundle-macos: $*" >&2; exit 1; }
# Associative arrays: Homebrew's bash (scripts/install-deps-macos.sh), not macOS's 3.2.
((BASH_VERSINFO[0] >= 4)) || die "needs bash 4 or later; run it with Homebrew's bash"
[ $# -eq 2 ] || die "usage: $0 BUILT.app OUT_DIR"
built="${1%/}" out_dir="$2"
[ -d "$built/Contents/MacOS" ] || die "$built is not an app bundle"

app="$out_dir/Tarvine Launcher.app"
rm -rf "$app"
mkdir -p "$out_dir"
ditto "$built" "$app"
plist="$app/Contents/Info.plist"
exe="$app/Contents/MacOS/$(plutil -extract CFBundleExecutable raw "$plist")"
[ -x "$exe" ] || die "no executable at $exe"
minimum="$(plutil -extract LSMinimumSystemVersion raw "$plist")"
frameworks="$app/Contents/Frameworks"
mkdir -p "$frameworks" "$app/Contents/Resources"

is_system() { case "$1" in /usr/lib/* | /System/*) return 0 ;; esac; return 1; }

# The libraries a Mach-O file loads, as written in it (its own id left out).
load_names() {
  local own
  own="$(otool -D "$1" | sed -n 2p)"
  otool -L "$1" | grep -v ':$' | sed -E 's/^[[:space:]]+//; s/ \(compatibility version.*$//' |
    while IFS= read -r name; do [ "$name" = "$own" ] || printf '%s\n' "$name"; done
}
run_paths() { otool -l "$1" | awk '$1 == "cmd" && $2 == "LC_RPATH" { getline; getline; print $2 }'; }

# The file NAME stands for, loaded by the file at LOADER (its original place).
resolve() {
  local name="$1" loader="$2" dir candidate="" rp
  dir="$(dirname "$loader")"
  case "$name" in
    @loader_path/*) candidate="$dir/${name#@loader_path/}" ;;
    @executable_path/*) candidate="$(dirname "$built_exe")/${name#@executable_path/}" ;;
    @rpath/*)
      while IFS= read -r rp; do
        rp="${rp/@loader_path/$dir}"
        rp="${rp/@executable_path/$(dirname "$built_exe")}"
        if [ -e "$rp/${name#@rpath/}" ]; then candidate="$rp/${name#@rpath/}"; break; fi
      done < <(run_paths "$loader"; run_paths "$built_exe")
      ;;
    *) candidate="$name" ;;
  esac
  [ -n "$candidate" ] && [ -e "$candidate" ] || die "cannot find $name, which $loader loads"
  realpath "$candidate"
}

built_exe="$built/Contents/MacOS/$(basename "$exe")"
declare -A copied=()    # bundled name -> the original file
queue=("$built_exe")
while ((${#queue[@]})); do
  loader="${queue[0]}"
  queue=("${queue[@]:1}")
  while IFS= read -r name; do
    is_system "$name" && continue
    source="$(resolve "$name" "$loader")"
    base="$(basename "$name")"
    if [ -n "${copied[$base]:-}" ]; then
      [ "${copied[$base]}" = "$source" ] || die "two different libraries are both named $base"
      continue
    fi
    copied[$base]="$source"
    cp "$source" "$frameworks/$base"
    chmod 0644 "$frameworks/$base"
    queue+=("$source")
  done < <(load_names "$loader")
done

# Every reference to a bundled library goes through the run path.
relink() {
  local file="$1" name base
  while IFS= read -r name; do
    is_system "$name" && continue
    base="$(basename "$name")"
    [ -n "${copied[$base]:-}" ] || die "$file loads $name, which is not bundled"
    [ "$name" = "@rpath/$base" ] || install_name_tool -change "$name" "@rpath/$base" "$file"
  done < <(load_names "$file")
  while IFS= read -r rp; do
    [ "$rp" = "@executable_path/../Frameworks" ] || install_name_tool -delete_rpath "$rp" "$file"
  done < <(run_paths "$file")
}
for base in "${!copied[@]}"; do
  install_name_tool -id "@rpath/$base" "$frameworks/$base"
  relink "$frameworks/$base"
done
relink "$exe"
run_paths "$exe" | grep -qxF "@executable_path/../Frameworks" ||
  install_name_tool -add_rpath "@executable_path/../Frameworks" "$exe"

# Each binary must run where the bundle says it does, on its architectures.
version_of() {  # the minimum macOS a Mach-O file was built for
  otool -l "$1" | awk '
    $2 == "LC_BUILD_VERSION" { build = 1 } build && $1 == "minos" { print $2; exit }
    $2 == "LC_VERSION_MIN_MACOSX" { old = 1 } old && $1 == "version" { print $2; exit }'
}
newer_than() { [ "$1" != "$2" ] && [ "$(printf '%s\n%s\n' "$1" "$2" | sort -V | tail -n 1)" = "$1" ]; }
archs="$(lipo -archs "$exe")"
for file in "$exe" "$frameworks"/*; do
  [ -f "$file" ] || continue
  needs="$(version_of "$file")"
  [ -n "$needs" ] || die "$file names no minimum macOS"
  if newer_than "$needs" "$minimum"; then
    die "$(basename "$file") needs macOS $needs, newer than the bundle's minimum $minimum; build on (or for) macOS $minimum, or raise CMAKE_OSX_DEPLOYMENT_TARGET to $needs"
  fi
  for arch in $archs; do
    lipo -archs "$file" | tr ' ' '\n' | grep -qxF "$arch" || die "$(basename "$file") has no $arch code"
  done
done

ca="$(brew --prefix ca-certificates 2>/dev/null)/share/ca-certificates/cacert.pem"
[ -f "$ca" ] || die "no certificate authorities at $ca (brew install ca-certificates)"
cp "$ca" "$app/Contents/Resources/cacert.pem"
chmod 0644 "$app/Contents/Resources/cacert.pem"

# Inside out: the libraries, then the bundle, whose seal covers them.
for file in "$frameworks"/*; do
  [ -f "$file" ] && codesign --force --sign - "$file"
done
codesign --force --sign - "$app"
codesign --verify --deep --strict "$app"

# Nothing outside the system and the bundle is left to load.
for file in "$exe" "$frameworks"/*; do
  [ -f "$file" ] || continue
  while IFS= read -r name; do
    case "$name" in /usr/lib/* | /System/* | @rpath/*) ;; *) die "$(basename "$file") still loads $name" ;; esac
  done < <(load_names "$file")
done
echo "$app: ${#copied[@]} libraries bundled, macOS $minimum or later, $archs" >&2
