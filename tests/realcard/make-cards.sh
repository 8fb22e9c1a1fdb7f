#!/usr/bin/env bash
# Usage: make-cards.sh FOLDER
# Makes the emulated PIV cards of the real-card tier with openssl: a test CA (FOLDER/ca.pem) and two
# cards, each a state folder for piv_card.py (card.json, keys, DER certificates).
#   card-a: 9a RSA-2048 (PIN), 9c EC P-384 (PIN before every signature), 9e EC P-256 (no PIN)
#   card-b: 9a EC P-384 (PIN), another holder: the card a swap puts in the reader
# PIN 123456, PUK 12345678, three tries each.
set -euo pipefail
out=$1
mkdir -p "$out"
cd "$out"

openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 3650 -sha256 \
  -subj "/C=TR/O=Varno Test/CN=Varno Test Kök SM" -utf8 \
  -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null

serial=100
# card slot algorithm common-name
make_slot() {
  local card=$1 slot=$2 algorithm=$3 name=$4 key=$1/$2.key.pem
  case $algorithm in
    rsa2048) openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$key" 2>/dev/null ;;
    p256) openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$key" ;;
    p384) openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-384 -out "$key" ;;
  esac
  serial=$((serial + 1))
  openssl req -new -key "$key" -subj "/C=TR/serialNumber=1234567890$((serial % 10))/CN=$name" -utf8 \
    -out "$card/$slot.csr"
  openssl x509 -req -in "$card/$slot.csr" -CA ca.pem -CAkey ca.key -set_serial "$serial" -days 730 \
    -sha256 -extfile <(printf 'keyUsage=critical,digitalSignature,nonRepudiation\nbasicConstraints=CA:FALSE\n') \
    -outform DER -out "$card/$slot.der" 2>/dev/null
  openssl x509 -inform DER -in "$card/$slot.der" -out "$card/$slot.pem"
  rm "$card/$slot.csr"
}

# card guid slot:algorithm:name...
make_card() {
  local card=$1 guid=$2 slots="" entry slot algorithm name
  shift 2
  mkdir -p "$card"
  for entry in "$@"; do
    IFS=: read -r slot algorithm name <<<"$entry"
    make_slot "$card" "$slot" "$algorithm" "$name"
    slots+="${slots:+, }\"$slot\": {\"algorithm\": \"$algorithm\", \"key\": \"$slot.key.pem\", \"certificate\": \"$slot.der\"}"
  done
  cat >"$card/card.json" <<EOF
{"pin": "123456", "puk": "12345678", "max_tries": 3, "pin_tries": 3, "puk_tries": 3,
 "guid": "$guid", "slots": {$slots}}
EOF
  cp "$card/card.json" "$card/card.json.fresh"
}

make_card card-a 5641524e4f0000000000000000000a01 \
  "9a:rsa2048:Ayşe Yılmaz" "9c:p384:Ayşe Yılmaz (nitelikli)" "9e:p256:Ayşe Yılmaz (kart)"
make_card card-b 5641524e4f0000000000000000000b02 "9a:p384:Mehmet Öztürk"
