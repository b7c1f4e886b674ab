#!/usr/bin/env bash
# Makes docs/gallery.png, the README's picture of kvzgallery's page on
# samples/, again: builds kvzgallery, writes the gallery of samples/ into a
# scratch directory and takes the picture in the browser the tests use.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/scripts/lib/options.sh"
kvz_standard_options "usage: scripts/screenshot.sh
Installs what is missing (scripts/setup.sh --test: chromium and the browser
tests' npm packages), builds kvzgallery in build/release, writes the gallery
of samples/ and takes docs/gallery.png of it in headless chromium." "$@"
"$root/scripts/setup.sh" --test
cd "$root"
cmake --preset release >/dev/null
cmake --build --preset release --target kvzgallery >/dev/null
scratch=$(mktemp -d -t kvzgallery-screenshot.XXXXXX)
trap 'rm -rf "$scratch"' EXIT
# Relative, so the page's title says "samples".
build/release/kvzgallery/kvzgallery samples "$scratch/gallery" >/dev/null
mkdir -p docs
node tests/browser/screenshot.js "$scratch/gallery" "$root/docs/gallery.png"
echo "wrote docs/gallery.png"
