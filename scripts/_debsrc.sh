# Sourced by windows-build.sh and cpython.sh: CPython's release tarball out of a Debian source
# package, pinned by its upstream version and sha256.
#
#   t_debian_orig PACKAGE UPSTREAM SUITE SHA256 DEST_DIR
#       prints the path of PACKAGE's upstream tarball (PACKAGE_UPSTREAM.orig.tar.*), fetched with
#       apt-get source into DEST_DIR unless it is already there with that sha256.
#
# The tarball is the same for every Debian revision of one upstream version (security updates
# change the revision's patches, not the tarball), so the newest revision the archive lists is
# taken; a mirror may list a revision whose files it does not carry, so older ones are tried
# next. SUITE is the Debian suite that has the package (bookworm for python3.11, trixie for
# python3.13, sid for python3.14): a deb-src entry for it is added when the machine has none
# (the machine's own suites: beside its deb entries; another suite: a file of its own, on the
# machine's mirror). Needs root for that and for apt-get update.

_t_apt_updated=
_t_apt_update() {
  [ -n "$_t_apt_updated" ] || apt-get update -qq
  _t_apt_updated=1
}

_t_deb_src_entry() {
  local suite=$1 codename mirror file
  codename=$(. /etc/os-release 2>/dev/null; echo "${VERSION_CODENAME:-}")
  if [ "$suite" = "$codename" ]; then
    # The machine's own suites: deb-src beside every deb entry, unless some deb-src is there.
    grep -rqsE --exclude='t-native-deb-src-*' '^(Types:.*deb-src|deb-src )' /etc/apt/sources.list /etc/apt/sources.list.d/ &&
      return 0
    if [ -f /etc/apt/sources.list.d/debian.sources ]; then
      sed -E 's/^Types:.*/Types: deb-src/' /etc/apt/sources.list.d/debian.sources \
        >/etc/apt/sources.list.d/t-native-deb-src.sources
    else
      grep -E '^deb ' /etc/apt/sources.list | sed 's/^deb /deb-src /' \
        >/etc/apt/sources.list.d/t-native-deb-src.list
    fi
  else
    file=/etc/apt/sources.list.d/t-native-deb-src-$suite.sources
    [ -f "$file" ] && return 0
    # Source packages only (deb-src), so nothing the machine installs comes from that suite.
    mirror=$(awk -v c="$codename" '/^URIs:/ {u = $2} /^Suites:/ {for (i = 2; i <= NF; i++) if ($i == c) {print u; exit}}' \
      /etc/apt/sources.list.d/debian.sources 2>/dev/null)
    [ -n "$mirror" ] || mirror=$(awk -v c="$codename" '$1 == "deb" && $3 == c {print $2; exit}' /etc/apt/sources.list 2>/dev/null)
    printf 'Types: deb-src\nURIs: %s\nSuites: %s\nComponents: main\nSigned-By: /usr/share/keyrings/debian-archive-keyring.gpg\n' \
      "${mirror:-http://deb.debian.org/debian}" "$suite" >"$file"
  fi
  _t_apt_updated=
}

t_debian_orig() {
  local package=$1 upstream=$2 suite=$3 sha=$4 dest=$5 orig versions v fetched=
  mkdir -p "$dest"
  orig=$(ls "$dest/${package}_$upstream".orig.tar.* 2>/dev/null | grep -v '\.asc$' | head -n1) || true
  if [ -n "$orig" ] && echo "$sha  $orig" | sha256sum -c --quiet - >/dev/null 2>&1; then
    echo "$orig"
    return 0
  fi
  [ "$(id -u)" -eq 0 ] || { echo "fetching the $package source package needs root (apt-get)" >&2; return 1; }
  _t_deb_src_entry "$suite"
  _t_apt_update
  versions=$(apt-cache showsrc "$package" 2>/dev/null | awk '/^Version: /{print $2}' | grep -F "$upstream-" | sort -Vr -u) || true
  [ -n "$versions" ] || { echo "no $package $upstream source package in Debian $suite's index" >&2; return 1; }
  chmod 755 "$dest"  # apt's download user writes there
  for v in $versions; do
    if (cd "$dest" && apt-get source -qq --download-only "$package=$v" >"$dest/apt.log" 2>&1); then
      echo "$package source package $v" >&2
      fetched=1
      break
    fi
  done
  [ -n "$fetched" ] || { cat "$dest/apt.log" >&2; echo "apt-get source $package failed for: $versions" >&2; return 1; }
  orig=$(ls "$dest/${package}_$upstream".orig.tar.* 2>/dev/null | grep -v '\.asc$' | head -n1) || true
  [ -n "$orig" ] || { echo "no upstream tarball in the $package source package" >&2; return 1; }
  echo "$sha  $orig" | sha256sum -c --quiet - >&2 ||
    { echo "$(basename "$orig") is not the pinned tarball (sha256 $sha)" >&2; return 1; }
  echo "$orig"
}
