# Shared by the scripts: installing Debian packages and locales on demand.

asRoot() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

# Installs the named Debian packages that are not installed yet; runs
# apt-get update only when something must be installed.
ensurePackages() {
  local missing=()
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' ||
      missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "installing: ${missing[*]}"
  asRoot apt-get update -qq
  DEBIAN_FRONTEND=noninteractive asRoot apt-get install -y -qq --no-install-recommends \
    "${missing[@]}" >/dev/null
}

# Generates a locale such as en_US.UTF-8 when the system lacks it: the real
# mosh-server refuses to start without the locale it is asked for.
ensureLocale() {
  local want=$1 norm
  norm=$(echo "$want" | tr 'A-Z' 'a-z' | sed 's/utf-8/utf8/')
  locale -a 2>/dev/null | tr 'A-Z' 'a-z' | grep -qx "$norm" && return 0
  echo "generating locale $want"
  asRoot sed -i "s/^# *\($want .*\)/\1/" /etc/locale.gen
  grep -q "^$want " /etc/locale.gen || echo "$want UTF-8" | asRoot tee -a /etc/locale.gen >/dev/null
  asRoot locale-gen >/dev/null
}
