#!/usr/bin/env bash
# Builds the documentation site into docs/_build/html with warnings as errors
# (numpydoc's validation of the public API included), runs the pages'
# doctests, then opens the site in headless Chromium (tests/docs) and writes
# screenshots to docs/_build/screenshots.
#
#   bash scripts/docs.sh               install the package with its docs extra, then build
#   bash scripts/docs.sh --tools-only  install only the docs extra's tools: for a tree whose
#                                      package is imported through PYTHONPATH
#
# Python runs with -P, so that the package imported is the installed one (or
# the one PYTHONPATH names), never the source folder drelmodel/ of the
# working directory, which holds no compiled module.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh --docs
if [ "${1:-}" = "--tools-only" ]; then
  tools=$(python3 -c 'import tomllib; print(" ".join(d for d in tomllib.load(open("pyproject.toml", "rb"))
                      ["project"]["optional-dependencies"]["docs"] if not d.startswith("drelmodel")))')
  python3 -m pip install --quiet $tools
else
  python3 -m pip install --quiet ".[docs]"
fi

start=$SECONDS
# Every page is read afresh (-E), so that a warning of an unchanged page is
# not missed; the gallery reruns only the scripts that changed. The two
# builders share the parsed pages (-d), so the doctest run does not execute
# the pages' plots again.
python3 -P -m sphinx -b html -E -W --keep-going -q -d docs/_build/doctrees docs docs/_build/html
python3 -P -m sphinx -b doctest -W --keep-going -q -d docs/_build/doctrees docs docs/_build/doctest
tail -n 5 docs/_build/doctest/output.txt
echo "site built and its doctests run in $((SECONDS - start)) s"

start=$SECONDS
python3 -P -m pytest -q -p no:cacheprovider tests/docs
echo "browser checks in $((SECONDS - start)) s; screenshots in docs/_build/screenshots"
