#!/usr/bin/env bash
# The main job on a fresh machine: install the package, fit the shipped data
# set, forecast one of its days (left out of the fit) and draw the forecast
# beside the climatology in forecast.png.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
python3 -m pip install --quiet ".[plot]"
python3 examples/fit_and_forecast.py --date 2019-01-12 --plot forecast.png "$@"
