# Debian's source packages for the scripts that build for Windows (scripts/qt-windows.sh,
# scripts/qt-windows-psql.sh): deb-src entries derived from apt's own sources when there
# are none, and fetch_source, which downloads one source package and unpacks it.
# Sourced; the caller sets SUDO, downloads (apt-get source files), work (logs and the
# unpacked sources below work/src), defines say and die, and sources scripts/apt.sh.

# apt-get source needs deb-src entries. When there are none, add a deb-src twin of each of
# the machine's own Debian entries (those whose suite belongs to this release), so the
# sources come from the same archive as the binary packages.
codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
debsrc_file=/etc/apt/sources.list.d/bridgemp-deb-src.sources

have_debsrc() {   # have_debsrc PKG; reads all of apt-cache's output: a reader that stops early fails the pipe
  [ -n "$(apt-cache showsrc "$1" 2>/dev/null | sed -n '/^Package:/p')" ]
}

add_debsrc() {
  [ -n "$codename" ] || die "no VERSION_CODENAME in /etc/os-release; add deb-src entries by hand"
  local out
  out=$(mktemp)
  # deb822 files: copy each enabled stanza of type deb for this release, as deb-src.
  local f
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    [ "$f" = "$debsrc_file" ] && continue
    awk -v codename="$codename" '
      function flush() {
        if (n > 0 && types ~ /(^| )deb( |$)/ && types !~ /deb-src/ && enabled != "no" && suite_ok) {
          print "Types: deb-src"
          for (i = 1; i <= n; i++) print lines[i]
          print ""
        }
        n = 0; types = ""; enabled = ""; suite_ok = 0
      }
      /^[ \t]*$/ { flush(); next }
      /^#/ { next }
      /^Types:/ { types = $0; sub(/^Types:[ \t]*/, "", types); next }
      /^Enabled:/ { enabled = tolower($2) }
      /^Suites:/ {
        for (i = 2; i <= NF; i++) { s = $i; sub(/[-\/].*/, "", s); if (s == codename) suite_ok = 1 }
      }
      /^Architectures:/ { next }
      { lines[++n] = $0 }
      END { flush() }
    ' "$f" >>"$out"
  done
  # One-line entries (sources.list and *.list).
  local one_line
  one_line=$(cat /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null |
    awk -v codename="$codename" '
      $1 == "deb" {
        i = 2
        if ($2 ~ /^\[/) { while (i <= NF && $i !~ /\]$/) i++; i++ }
        s = $(i + 1); sub(/[-\/].*/, "", s)
        if (s == codename) { $1 = "deb-src"; print }
      }' || true)
  if [ -n "$one_line" ]; then
    # Written to a .list file of its own; the deb822 twins go to the .sources file.
    printf '%s\n' "$one_line" | $SUDO tee /etc/apt/sources.list.d/bridgemp-deb-src.list >/dev/null
  fi
  if [ -s "$out" ]; then
    $SUDO install -m 0644 "$out" "$debsrc_file"
  fi
  rm -f "$out"
  if [ -z "$one_line" ] && [ ! -s "$debsrc_file" ]; then
    die "found no Debian entry for $codename in apt's sources to derive deb-src entries from"
  fi
  say "added deb-src entries derived from apt's own sources; updating apt's lists"
  apt_get update -qq
}

# ensure_debsrc PKG: apt knows the source package PKG, through deb-src entries added when
# there are none.
ensure_debsrc() {
  if ! have_debsrc "$1"; then
    add_debsrc
    have_debsrc "$1" || die "apt still has no source of $1 after adding deb-src entries"
  fi
}

# Downloads one source package and unpacks it with its Debian patches applied; prints the
# source folder. Tries the given version first, then the versions apt knows, newest first:
# an archive's index can name a version whose files it no longer (or not yet) serves.
fetch_source() {
  mkdir -p "$downloads" "$work/src"
  local pkg=$1 want=${2:-} dsc dir v got=""
  local versions
  versions=$( { [ -z "$want" ] || echo "$want"
                apt-cache showsrc "$pkg" 2>/dev/null | sed -n 's/^Version: //p' | sort -rV; } |
              awk '!seen[$0]++')
  for v in $versions; do
    if (cd "$downloads" && apt-get source -qq --download-only "$pkg=$v" >"$work/apt-source-$pkg.log" 2>&1); then
      got=$v
      break
    fi
    say "apt could not download $pkg $v; trying another version" >&2
  done
  [ -n "$got" ] || die "could not download the source of $pkg (see $work/apt-source-$pkg.log)"
  dsc=$downloads/${pkg}_${got#*:}.dsc
  dir=$work/src/$pkg
  rm -rf "$dir"
  dpkg-source -x "$dsc" "$dir" >"$work/dpkg-source-$pkg.log" 2>&1 ||
    die "dpkg-source could not unpack $dsc (see $work/dpkg-source-$pkg.log)"
  echo "$dir"
}
