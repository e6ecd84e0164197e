# Shared by the scripts: failing with the script's name, steps run at exit,
# installing Debian packages and locales on demand, the Debian roots the
# checks run in, the C library a program needs, starting ferrylink-proxy,
# and building the benchmarks.

# Prints "SCRIPT: MESSAGE" to standard error and exits with status 1.
fail() {
  echo "${0##*/}: $*" >&2
  exit 1
}

# Runs the command "$@" (its words as they are now) when the script exits,
# the step registered last first; a step that fails does not stop the rest.
# Subshells and background jobs do not run their parent's steps.
exit_steps=()
atExit() {
  exit_steps+=("$(printf '%q ' "$@")")
  trap runExitSteps EXIT
}
runExitSteps() {
  local i
  for ((i = ${#exit_steps[@]} - 1; i >= 0; i--)); do eval "${exit_steps[i]}" || true; done
}

# Ends the process PID at exit, unless it has ended already.
killAtExit() {
  atExit eval "kill $1 2>/dev/null"
}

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

# The Debian roots the checks run in are made once, with debootstrap, and
# kept here for the next run.
test_cache=${FERRYLINK_TEST_CACHE:-/var/cache/ferrylink-test}

# The Debian archive this machine installs from (not its security archive).
debianMirror() {
  local m
  m=$({
    sed -n 's/^URIs: *//p' /etc/apt/sources.list.d/*.sources 2>/dev/null | tr ' ' '\n'
    awk '$1 == "deb" {print $2}' /etc/apt/sources.list 2>/dev/null
  } | grep -E -m 1 '/debian/?$' || true)
  [ -n "$m" ] || fail "no Debian mirror in this machine's apt sources"
  echo "${m%/}"
}

# Makes DIR a minimal Debian SUITE root with the packages named after it
# and the locale en_US.UTF-8, when it is missing or was made with other
# packages; it takes a minute or two, so it is kept.
ensureDebianRoot() {
  local dir=$1 suite=$2 started=$SECONDS packages mirror
  shift 2
  packages=$(IFS=,; echo "$*")
  [ "$(cat "$dir/.ferrylink-packages" 2>/dev/null)" = "$packages" ] && return 0
  mirror=$(debianMirror)
  echo "making a Debian $suite root in $dir (debootstrap from $mirror)"
  rm -rf "$dir.new"
  mkdir -p "$(dirname "$dir")"
  debootstrap --variant=minbase --include="$packages" "$suite" "$dir.new" "$mirror" \
    >"$dir.new.log" 2>&1 || fail "debootstrap $suite failed: $(tail -n 30 "$dir.new.log")"
  echo 'en_US.UTF-8 UTF-8' >"$dir.new/etc/locale.gen"
  chroot "$dir.new" locale-gen >/dev/null
  echo "$packages" >"$dir.new/.ferrylink-packages"
  rm -rf "$dir" "$dir.new.log"
  mv "$dir.new" "$dir"
  echo "made $dir in $((SECONDS - started))s ($(du -sm "$dir" | cut -f1) MB)"
}

# The highest GLIBC_x.y version among the symbols that the programs after
# OBJDUMP (the target's objdump) import.
glibcFloor() {
  local objdump=$1
  shift
  "$objdump" -T "$@" | grep -o 'GLIBC_[0-9][0-9.]*' | sed 's/GLIBC_//' | sort -uV | tail -n 1
}

# Starts "$@" (a command ending in ferrylink-proxy and its options, perhaps
# after a prefix such as ip netns exec NS) in the background with its
# standard error in the file LOG, and waits up to 5 s for its line
# "listening on HOST:PORT, ...". Sets proxy_pid and proxy_addr (HOST:PORT);
# false if the proxy ended or said nothing in time.
startProxy() {
  local log=$1
  shift
  "$@" 2>"$log" &
  proxy_pid=$!
  proxy_addr=
  for _ in $(seq 50); do
    proxy_addr=$(sed -n 's/.*listening on \([^,]*\),.*/\1/p' "$log" | head -n 1)
    [ -n "$proxy_addr" ] && return 0
    kill -0 "$proxy_pid" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}

# Builds the benchmarks in build-bench/ (optimised, without the tests) with
# the two programs they measure; scripts/bench runs them, scripts/test only
# keeps them building.
buildBenchmarks() {
  cmake -S . -B build-bench -DFERRYLINK_BENCH=ON -DFERRYLINK_TESTS=OFF -DFERRYLINK_WERROR=ON \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build build-bench -j"$(nproc)" --target ferrylink ferrylink-proxy relay_bench \
    proxy_bench scale_bench load_bench min_relay bench_echo_server codec_bench guard_bench
}
