#!/usr/bin/env bash
# llama-server's chat page in Debian's headless Chromium: serve() starts the
# server on the tiny model, chat_page.mjs loads the page, types a message,
# checks that the answer streams in, and keeps screenshots in the artifact
# folder this prints (BROWSER_ARTIFACTS, default tests/browser/artifacts).
#
# Needs chromium, Node.js and the installed server (install_tormaven(server
# = TRUE)); playwright-core (pinned in package-lock.json) is installed with
# npm ci into the build cache once.
set -euo pipefail
cd "$(dirname "$0")"
HERE=$(pwd)
ARTIFACTS=${BROWSER_ARTIFACTS:-$HERE/artifacts}
CACHE=${TORMAVEN_BUILD_CACHE:-${R_USER_CACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}}/R/tormaven/build}
CHROMIUM=${CHROMIUM:-/usr/bin/chromium}
[[ -x "$CHROMIUM" ]] || { echo "no Chromium at $CHROMIUM (Debian package: chromium)" >&2; exit 1; }

# playwright-core, once per lock file.
LOCK_SUM=$(sha256sum package-lock.json | cut -c1-16)
MODULES="$CACHE/browser-test-$LOCK_SUM"
if [[ ! -f "$MODULES/.ready" ]]; then
  rm -rf "$MODULES" && mkdir -p "$MODULES"
  cp package.json package-lock.json "$MODULES/"
  (cd "$MODULES" && npm ci --ignore-scripts --no-audit --no-fund >&2)
  touch "$MODULES/.ready"
fi
# node finds playwright-core beside the script.
cp chat_page.mjs "$MODULES/"
mkdir -p "$ARTIFACTS"
rm -f "$ARTIFACTS"/chat-page*.png
echo "chat page artifacts: $ARTIFACTS"

# The server runs as long as the R process that started it: R starts it and
# runs node. The tiny model answers its own (ChatML) prompts with blank
# lines; under llama.cpp's llama2 template it writes visible characters,
# which the page test looks for on the page.
export CHROMIUM ARTIFACTS HERE MODULES
Rscript -e '
  library(tormaven)
  server <- serve(tiny_model_path(), parallel = 2L, n_ctx = 1024L, open = FALSE,
                  n_predict = 24L, chat_template = "llama2")
  status <- system2("node", c(file.path(Sys.getenv("MODULES"), "chat_page.mjs"), server$url,
                              Sys.getenv("ARTIFACTS")))
  server_stop(server)
  writeLines(server_log(server), file.path(Sys.getenv("ARTIFACTS"), "llama-server.log"))
  quit(status = status)
'
