#!/usr/bin/env bash
# Requests on different servers at the same moment never mix: four clients,
# on two ports and both address families, each send their own mix of good
# requests, unreadable bodies (answered 400 with the reason) and refused
# hosts, each with its own origin, and each must get exactly its own answers.
source "$(dirname "$0")/lib.sh"

start_lumacrest || finish
ROUNDS=24

worker() {
  local name=$1 url=$2 i kind origin body rc result acao status
  for ((i = 0; i < ROUNDS; i++)); do
    origin="https://$name-$i.example"
    kind=$((i % 3))
    case $kind in
      0) body=$(curl -s --max-time 10 --cacert "$ROOT_EC" -g -D "$RUN/h.$name" -H "Origin: $origin" \
                  -H "Host: localhost:1" \
                  --data "Parameter=$(param "{\"FunctionName\":\"Echo\",\"SessionId\":\"$name-$i\"}")" "$url") ;;
      1) body=$(curl -s --max-time 10 --cacert "$ROOT_EC" -g -D "$RUN/h.$name" -H "Origin: $origin" \
                  -H "Host: localhost:1" --data "Parameter=$(param "broken $name $i")" "$url") ;;
      2) body=$(curl -s --max-time 10 --cacert "$ROOT_EC" -g -D "$RUN/h.$name" -H "Origin: $origin" \
                  -H "Host: elsewhere:1" \
                  --data "Parameter=$(param "{\"FunctionName\":\"Echo\",\"SessionId\":\"$name-$i\"}")" "$url") ;;
    esac
    rc=$?
    result=$(answer_value "$body" result)
    acao=$(grep -i '^Access-Control-Allow-Origin:' "$RUN/h.$name" 2>/dev/null | cut -d' ' -f2- | tr -d '\r')
    case $kind in
      0) [ "$rc" = 0 ] && [ "$acao" = "$origin" ] && [ "$result" != 61904 ] && [ "$result" != 61012 ] &&
           [ "$result" != "<bad answer>" ] || echo "$name $i: good request got rc=$rc result=$result origin=$acao" ;;
      1) status=$(head -1 "$RUN/h.$name" 2>/dev/null | cut -d' ' -f2)
         [ "$rc" = 0 ] && [ "$status" = 400 ] && [ "$acao" = "$origin" ] && [[ $body == *URLSearchParams* ]] ||
           echo "$name $i: broken body got rc=$rc status=$status origin=$acao body=$body" ;;
      2) [ "$rc" = 0 ] && [ "$result" = 61904 ] && [ -z "$acao" ] || echo "$name $i: bad host got rc=$rc result=$result origin=$acao" ;;
    esac
    rm -f "$RUN/h.$name"
  done >"$RUN/worker.$name"
}

workers=()
worker a4 "https://127.0.0.1:${PORTS[0]}/" & workers+=($!)
worker a6 "https://[::1]:${PORTS[0]}/" & workers+=($!)
worker b4 "https://127.0.0.1:${PORTS[1]}/" & workers+=($!)
worker b6 "https://[::1]:${PORTS[1]}/" & workers+=($!)
wait "${workers[@]}"

for w in a4 a6 b4 b6; do
  check "worker $w: every answer its own" [ ! -s "$RUN/worker.$w" ]
  [ -s "$RUN/worker.$w" ] && head -5 "$RUN/worker.$w"
done
check "still serving" [ "$(answer_value "$(post "https://127.0.0.1:${PORTS[2]}/" '{"FunctionName":"Echo"}' -H 'Origin: https://x.example')" result)" != "<bad answer>" ]
finish
