#!/usr/bin/env bash
# Builds the metrics-agent stand-in into OUT (default build/tools/metricsagent) with Go's
# standard library only: no modules, no network, caches under the output directory.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
out=${1:-$here/../../build/tools/metricsagent}
mkdir -p "$out"
export GO111MODULE=off GOFLAGS= GOPROXY=off GOCACHE="$out/gocache" GOPATH="$out/gopath"
go build -o "$out/metricsagent" "$here/main.go"
