#!/usr/bin/env bash
# Installs the Debian packages one job needs, and nothing more:
#   install-deps.sh [SET ...]
# SET is build (compile the programs), demo (make demo), package (make package), bench
# (make bench), fuzz (the libFuzzer targets) or test (everything make test and CI run:
# every set above, since make test also builds the fuzzers and runs the packaging tests).
# Without a set, test. Idempotent and non-interactive: packages already present are not
# fetched again. One package per line, so additions merge cleanly.
set -euo pipefail

# Compiling the programs, their manual pages (python3) and the embedded root
# certificates (ca-certificates).
build=(
  build-essential
  cmake
  ninja-build
  pkg-config
  python3
  ca-certificates
  libpcap-dev
  libcurl4-openssl-dev
  libssl-dev
  zlib1g-dev
  libsnappy-dev
  libzstd-dev
  libre2-dev
  nlohmann-json3-dev
  libfmt-dev
  libcap-dev
  libsystemd-dev
)

# The demo's stand-ins: the API's certificates (openssl) and the metrics agent (Go).
demo=(
  openssl
  golang-go
)

# CPack's DEB generator: dpkg-shlibdeps computes the dependencies, file finds the ELF files.
package=(
  dpkg-dev
  file
)

bench=(
  libbenchmark-dev
  python3-pymongo
  python3-snappy
  python3-zstandard
  tcpreplay
  iproute2
  time
)

fuzz=(
  clang-19
  libclang-rt-19-dev
)

# Unit and system tests, on top of every set above.
test=(
  clang-format
  libgtest-dev
  libgmock-dev
  python3-pytest
  tcpdump
  tshark
  libcap2-bin
  procps
  systemd
  lintian
  logrotate
  microsocks
  tinyproxy
  python3-botocore
  libgoogle-perftools-dev
  google-perftools
  chromium
)

sets=("$@")
[ ${#sets[@]} -gt 0 ] || sets=(test)
packages=()
for set in "${sets[@]}"; do
  case "$set" in
    build)   packages+=("${build[@]}") ;;
    demo)    packages+=("${build[@]}" "${demo[@]}") ;;
    package) packages+=("${build[@]}" "${package[@]}") ;;
    bench)   packages+=("${build[@]}" "${bench[@]}") ;;
    fuzz)    packages+=("${build[@]}" "${fuzz[@]}") ;;
    test)    packages+=("${build[@]}" "${demo[@]}" "${package[@]}" "${bench[@]}" "${fuzz[@]}" "${test[@]}") ;;
    *)
      echo "install-deps: unknown set '$set' (build, demo, package, bench, fuzz or test)" >&2
      exit 2
      ;;
  esac
done

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
# A package named by two sets is asked for once.
mapfile -t missing < <(printf '%s\n' "${missing[@]}" | awk 'NF && !seen[$0]++')

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "install-deps: installing ${missing[*]}"
if [ "$(id -u)" -ne 0 ]; then
  SUDO=sudo
else
  SUDO=
fi
export DEBIAN_FRONTEND=noninteractive
if [[ " ${missing[*]} " == *" tshark "* ]]; then
  # tshark asks whether non-root users may capture; answer once, without a prompt.
  echo "wireshark-common wireshark-common/install-setuid boolean false" | $SUDO debconf-set-selections
fi
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
