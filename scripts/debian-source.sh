# Sourced by the scripts that build a library from Debian's own source package (protobuf for the
# Windows and the zig builds, CPython's Windows headers): apt-get source with the machine's own
# mirrors. Needs APT (the apt-get command line, with sudo where needed).

# Adds deb-src entries mirroring the machine's own deb entries (same mirrors, suites and
# keys), so that apt-get source finds Debian's protobuf. Nothing about the mirror is fixed here.
add_source_entries() {
  local dir=/etc/apt/sources.list.d
  local list=""
  if [ -f /etc/apt/sources.list ]; then
    list=$(sed -n 's/^[[:space:]]*deb[[:space:]]/deb-src /p' /etc/apt/sources.list)
  fi
  if [ -n "$list" ]; then
    echo "$list" | $SUDO tee "$dir/kavlith-deb-src.list" >/dev/null
  fi
  local stanzas=""
  shopt -s nullglob
  for f in "$dir"/*.sources; do
    [ "$(basename "$f")" = kavlith-deb-src.sources ] && continue
    # One deb822 stanza per paragraph: keep those whose Types include deb, as deb-src.
    stanzas+=$(awk -v RS= -v ORS='\n\n' '
      /(^|\n)Types:[^\n]*[[:space:]]deb([[:space:]]|\n|$)/ {
        sub(/(^|\n)Types:[^\n]*/, "\nTypes: deb-src"); sub(/^\n/, ""); print }' "$f")
    stanzas+=$'\n'
  done
  shopt -u nullglob
  if [ -n "${stanzas//[[:space:]]/}" ]; then
    printf '%s\n' "$stanzas" | $SUDO tee "$dir/kavlith-deb-src.sources" >/dev/null
  fi
  "${APT[@]}" update -qq
}

# apt-get source needs deb-src entries; add them only when the package's source is not found.
ensure_source() {
  if ! apt-get source --print-uris "$1" >/dev/null 2>&1; then
    echo "== adding deb-src entries for apt-get source"
    add_source_entries
  fi
}

# debian_source PACKAGE=VERSION DIR: unpacks that source package into DIR (emptied first) and
# prints the folder of its tree.
debian_source() {
  local spec=$1 dir=$2
  ensure_source "$spec" >&2
  rm -rf "$dir" && mkdir -p "$dir"
  (cd "$dir" && apt-get source -qq "$spec" >/dev/null)
  find "$dir" -maxdepth 1 -mindepth 1 -type d | head -n 1
}
