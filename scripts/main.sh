#!/usr/bin/env bash
# The main job on a fresh machine: install the package, then fit the shipped
# data set and forecast one new day.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
python3 -m pip install --quiet .
python3 examples/fit_and_forecast.py "$@"
