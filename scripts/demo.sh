#!/usr/bin/env bash
# The agent's main job on a bundled capture, shown end to end. Grows with the agent.
set -euo pipefail
bin=build/release/qv-docdb-query
"$bin" --version
"$bin" --help
