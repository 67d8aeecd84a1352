#!/usr/bin/env bash
# Runs every browser test of the front end: builds it once, then runs the test
# files one at a time (the page tests start the server on 127.0.0.1:8080).
#   TARN_EXE=path/to/tarn_editor_admin web/test/run.sh [node --test options]
# Without TARN_EXE the pages are served by a static server over the build.
set -euo pipefail
web="$(cd "$(dirname "$0")/.." && pwd)"
cd "$web"
if [ ! -d node_modules ]; then
  echo "web/node_modules is missing: run 'cd web && npm ci' (scripts/deps.sh does)" >&2
  exit 1
fi
out="$web/test-output"
mkdir -p "$out"
dist="$(mktemp -d "$out/dist.XXXXXX")"
trap 'rm -rf "$dist"' EXIT
node build.mjs --out "$dist"
export TARN_WEB_DIST="$dist"
node --test --test-concurrency=1 --test-reporter=spec "$@" \
  test/element.test.mjs test/element-preview.test.mjs \
  test/pages.test.mjs test/pages-edit.test.mjs test/fileapi.test.mjs test/fileops.test.mjs test/perf.test.mjs \
  test/voice-recorder.test.mjs test/voice-editor.test.mjs test/voice-editor-voice.test.mjs \
  test/voice-pages.test.mjs
