#!/usr/bin/env bash
# Runs one of the API document's checks. Usage:
#   run.sh lint                      validate docs/api/openapi.yaml with Redocly's OpenAPI linter
#   run.sh agent AGENT TOKEN_FOLDER  the real agent's answers against the document's schemas
#   run.sh links REPOSITORY          the links of README.md and docs/ into the repository
# Exits 77 (skipped) when a tool is missing.
set -u
here=$(cd "$(dirname "$0")" && pwd)
if ! command -v node >/dev/null 2>&1; then
  echo "SKIP: node is not installed"
  exit 77
fi
if [ "${1:-}" = links ]; then
  exec node "$here/doc_links_test.js" "$2"
fi
for module in @redocly/cli ajv ajv-formats js-yaml; do
  if [ ! -d "$here/node_modules/$module" ]; then
    echo "SKIP: $module is not installed (scripts/install-deps.sh installs it)"
    exit 77
  fi
done
# No telemetry or update checks: the tests run without a network.
export REDOCLY_TELEMETRY=off REDOCLY_SUPPRESS_UPDATE_NOTICE=true
case "${1:-}" in
  lint)
    exec node "$here/node_modules/@redocly/cli/bin/cli.js" lint --config "$here/redocly.yaml" \
      "$here/../../docs/api/openapi.yaml"
    ;;
  agent)
    for tool in xvfb-run Xvfb xauth dbus-run-session; do
      if ! command -v "$tool" >/dev/null 2>&1; then
        echo "SKIP: $tool is not installed"
        exit 77
      fi
    done
    # A session bus of its own: opening a certificate announces itself on it, and without one the
    # desktop library would start a bus that outlives the test.
    exec dbus-run-session -- xvfb-run -a -s "-screen 0 1024x768x24 -nolisten tcp" \
      node "$here/agent_schemas_test.js" "$2" "$3"
    ;;
  *)
    echo "usage: run.sh lint | run.sh agent AGENT TOKEN_FOLDER | run.sh links REPOSITORY" >&2
    exit 2
    ;;
esac
