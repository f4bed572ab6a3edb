#!/usr/bin/env bash
# Installs every Debian package the build, the tests, the demo and the benchmarks need.
# Idempotent and non-interactive: packages already present are not fetched again.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config clang-19 libclang-rt-19-dev clang-format
  libpcap-dev libcurl4-openssl-dev libssl-dev zlib1g-dev libsnappy-dev libzstd-dev
  libre2-dev nlohmann-json3-dev libfmt-dev libsystemd-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  python3-pytest python3-pymongo python3-snappy python3-zstandard
  tcpdump tshark tcpreplay libcap2-bin libcap-dev iproute2 procps systemd dpkg-dev file time
  ca-certificates openssl microsocks tinyproxy python3-botocore
  libgoogle-perftools-dev google-perftools
  golang-go
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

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
# tshark asks whether non-root users may capture; answer once, without a prompt.
echo "wireshark-common wireshark-common/install-setuid boolean false" | $SUDO debconf-set-selections
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
