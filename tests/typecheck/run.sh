#!/usr/bin/env bash
# TypeScript's checker over the page modules (plain ES modules with JSDoc types), against
# declarations generated from the C++ method table and records:
#   bash tests/typecheck/run.sh
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")"
npm ci --no-audit --no-fund --loglevel=error
node gen.mjs
npx --no-install tsc -p tsconfig.json
echo "typecheck: the page modules match the method table and the records"
