#!/usr/bin/env bash
# Builds and runs the endpoint benchmark against a fresh SoftHSM token: bash bench/service/run.sh [BUILD]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
cmake --build "$build" --target bench-service hsm-service-jar -j"$(nproc)" >/dev/null
token=$(mktemp -d)
trap 'rm -rf "$token"' EXIT
bash "$root/tests/fixtures/make-softhsm-token.sh" "$token" >/dev/null
openssl x509 -in "$token/rsa-cert.pem" -outform DER | base64 -w0 > "$token/rsa-cert.b64"
cd "$token"
LD_LIBRARY_PATH="$token/lib" SOFTHSM2_CONF="$token/softhsm2.conf" VARNO_BENCH_RSA_CERT_B64="$token/rsa-cert.b64" \
  "$build/bench-service"
