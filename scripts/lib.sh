# Shared by the scripts: installing Debian packages and locales on demand,
# starting ferrylink-proxy, and building the benchmarks.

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
    proxy_bench scale_bench min_relay bench_echo_server codec_bench
}
