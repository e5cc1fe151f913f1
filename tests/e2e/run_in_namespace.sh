#!/usr/bin/env bash
# End-to-end test over real TLS, in private user, mount and network namespaces
# made by kelvora-standin --exec.
#
# Inside the namespaces tti-api.kelvora.com resolves to 127.0.0.1, the system
# CA store holds only a test CA, and the stand-in service listens on
# 127.0.0.1:443. The engine therefore runs exactly as shipped: its own fixed
# endpoint, libcurl's default certificate store and verification. Nothing of
# the system changes, and neither root nor a mount program is needed.
#
#   run_in_namespace.sh library --build-dir DIR --host-source DIR --standin BIN --service BIN
#       the installed library, through a host built against the installed package
#   run_in_namespace.sh demo --standin BIN --service BIN --demo BIN
#       kelvora-generate with --config, its real-service path
#
# Exit status 77 (reported as skipped) when the namespaces cannot be made
# here (unprivileged user namespaces off, or a chroot without root).
SKIP=77
suite=${1:-}
shift || true
build_dir="" host_source="" standin="" service="" demo="" work=""
while [ $# -gt 0 ]; do
  case "$1" in
    --build-dir) build_dir=$2 ;;
    --host-source) host_source=$2 ;;
    --standin) standin=$2 ;;
    --service) service=$2 ;;
    --demo) demo=$2 ;;
    --inside) work=$2 ;;
    *) echo "unknown option $1"; exit 2 ;;
  esac
  shift 2
done
case "$suite" in
  library)
    if [ -z "$build_dir" ] || [ -z "$host_source" ]; then
      echo "library needs --build-dir and --host-source"
      exit 2
    fi
    ;;
  demo) [ -n "$demo" ] || { echo "demo needs --demo"; exit 2; } ;;
  *) echo "usage: $0 library|demo OPTIONS"; exit 2 ;;
esac
if [ -z "$standin" ] || [ -z "$service" ]; then
  echo "--standin and --service are needed"
  exit 2
fi


# ---------------------------------------------------------------------------
# Outside: check that we may, prepare, and enter the namespace.
if [ -z "$work" ]; then
  work=$(mktemp -d "${TMPDIR:-/tmp}/kelvora-e2e.XXXXXX")
  chmod 755 "$work"
  trap 'rm -rf "$work"' EXIT
  mkdir -p "$work/pki"
  "$service" pki "$work/pki"
  exec_standin=("$standin" --cert "$work/pki/server.pem" --key "$work/pki/server.key" --trust "$work/pki/ca.pem"
                --port 0 --exec --)
  probe=0
  why=$("${exec_standin[@]}" true 2>&1) || probe=$?
  if [ $probe -eq 125 ]; then
    echo "SKIPPED: kelvora-standin --exec cannot make private namespaces here: $why"
    exit $SKIP
  elif [ $probe -ne 0 ]; then
    echo "FAIL: kelvora-standin --exec -- true: exit status $probe: $why"
    exit 1
  fi
  args=(--standin "$standin" --service "$service")
  if [ "$suite" = library ]; then
    echo "installing the build into $work/prefix and building a host against the installed package"
    cmake --install "$build_dir" --prefix "$work/prefix" >"$work/install.log" 2>&1 || { cat "$work/install.log"; exit 1; }
    # Installed libraries carry no RPATH: the loader finds the engine's host
    # logger in a private prefix only through the library path.
    libdir=$(sed -n 's/^CMAKE_INSTALL_LIBDIR:[A-Z]*=//p' "$build_dir/CMakeCache.txt")
    export LD_LIBRARY_PATH=$work/prefix/${libdir:-lib}${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}
    if ! { cmake -S "$host_source" -B "$work/host-build" -DCMAKE_PREFIX_PATH="$work/prefix" \
             -DCMAKE_BUILD_TYPE=RelWithDebInfo && cmake --build "$work/host-build"; } >"$work/host-build.log" 2>&1; then
      cat "$work/host-build.log"
      exit 1
    fi
    # Proof that the host runs the installed library and not the build tree's.
    # Read whole first: grep -q stopping early would end ldd with SIGPIPE, a
    # failure under pipefail.
    loaded=$(ldd "$work/host-build/kelvora-e2e-host")
    if ! grep -q "=> $work/prefix/${libdir:-lib}/libkelvora-vision-engine.so.1 " <<<"$loaded"; then
      echo "FAIL: the host does not load the installed library"
      echo "$loaded"
      exit 1
    fi
    args+=(--build-dir "$build_dir" --host-source "$host_source")
  else
    args+=(--demo "$demo")
  fi
  status=0
  # The stand-in that --exec starts listens on a free port; the cases below
  # start their own servers on 443, with certificates of the trusted CA.
  "${exec_standin[@]}" bash "$0" "$suite" "${args[@]}" --inside "$work" || status=$?
  exit $status
fi

# ---------------------------------------------------------------------------
# Inside the namespaces, as the caller's own user.
resolved=$(getent hosts tti-api.kelvora.com | awk '{print $1}' | head -n1)
[ "$resolved" = 127.0.0.1 ] || { echo "FAIL: tti-api.kelvora.com resolves to '$resolved'"; exit 1; }

config=$work/config.json
printf '{"appId":"standin-app","apiKey":"standin-key","secretKey":"standin-secret"}\n' >"$config"

server_pid=""
server_log=""
start_server() {  # <name> <command...>; serves on 127.0.0.1:443
  local name=$1
  shift
  server_log=$work/$name.log
  rm -f "$work/port"
  "$@" --port 443 --port-file "$work/port" >"$server_log" 2>&1 &
  server_pid=$!
  for _ in $(seq 1200); do
    [ -s "$work/port" ] && return 0
    kill -0 "$server_pid" 2>/dev/null || break
    sleep 0.05
  done
  echo "FAIL: $name did not start"
  cat "$server_log"
  exit 1
}
stop_server() {
  if [ -n "$server_pid" ]; then
    kill -TERM "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
    server_pid=""
  fi
}
trap stop_server EXIT

failed=0
fail() {
  echo "FAIL: $*"
  failed=1
}
# Runs a step and shows its output; a non-zero status counts as a failure.
step() {  # <description> <command...>
  local description=$1
  shift
  echo "=== $description"
  if ! "$@"; then
    fail "$description"
    echo "--- service log"
    cat "$server_log"
  fi
}

expect_png() {  # <file> <width> <height>
  local kind
  kind=$(file -b "$1" 2>/dev/null || true)
  case "$kind" in
    "PNG image data, $2 x $3,"*) echo "  ok    $1: $kind" ;;
    *) echo "  FAIL  $1 is not a ${2}x$3 PNG: $kind"; return 1 ;;
  esac
}

if [ "$suite" = library ]; then
  host=$work/host-build/kelvora-e2e-host

  start_server standin "$standin" --host 127.0.0.1 --cert "$work/pki/server.pem" --key "$work/pki/server.key"
  step "an image through the facade, certificate verified against the system store" \
    "$host" image "$config" "$work/image.png"
  step "the delivered bytes are the PNG the service rendered" expect_png "$work/image.png" 768 768
  stop_server

  # Without --cert the stand-in makes a fresh CA of its own, which nobody trusts.
  start_server standin-unknown-ca "$standin" --host 127.0.0.1
  step "a certificate from an unknown CA" "$host" unknown-ca "$config"
  stop_server

  start_server scripted "$service" serve --cert "$work/pki/server.pem" --key "$work/pki/server.key" \
    --marker "$work/stall-received"
  step "a service error" "$host" service-error "$config"
  step "a stop from a second thread" "$host" stop "$config" "$work/stall-received"
  stop_server
else
  out=$work/out
  run_demo() {  # <name> <args...>: output in $work/<name>.out and .err, status in $demo_status
    local name=$1
    shift
    demo_status=0
    "$demo" "$@" >"$work/$name.out" 2>"$work/$name.err" || demo_status=$?
    sed 's/^/  | /' "$work/$name.out" "$work/$name.err"
  }
  no_secret() {
    if grep -q standin-secret "$work"/*.out "$work"/*.err; then
      echo "  FAIL  the API secret was printed"
      return 1
    fi
  }

  start_server standin "$standin" --host 127.0.0.1 --cert "$work/pki/server.pem" --key "$work/pki/server.key"
  demo_image() {
    run_demo image "a lighthouse at dusk" --config "$config" --style 油画 --size 1280x720 --out "$out"
    [ "$demo_status" -eq 0 ] || { echo "  FAIL  exit status $demo_status"; return 1; }
    grep -q "^wrote $out/a-lighthouse-at-dusk-0.png (png, 1280x720, [0-9]* bytes)$" "$work/image.out" ||
      { echo "  FAIL  no 'wrote' line for the image"; return 1; }
    if grep -q "stand-in" "$work/image.out"; then
      echo "  FAIL  --config must not use the bundled stand-in"
      return 1
    fi
    expect_png "$out/a-lighthouse-at-dusk-0.png" 1280 720
  }
  step "kelvora-generate --config writes the service's image" demo_image
  stop_server

  start_server standin-unknown-ca "$standin" --host 127.0.0.1
  demo_unknown_ca() {
    run_demo unknown-ca "a red fox" --config "$config" --out "$out"
    [ "$demo_status" -eq 1 ] || { echo "  FAIL  exit status $demo_status, expected 1"; return 1; }
    grep -q "^kelvora-generate: generation failed: error 12: " "$work/unknown-ca.err" ||
      { echo "  FAIL  no error 12 line"; return 1; }
  }
  step "kelvora-generate reports the certificate failure with code 12" demo_unknown_ca
  stop_server

  start_server scripted "$service" serve --cert "$work/pki/server.pem" --key "$work/pki/server.key" \
    --marker "$work/stall-received"
  demo_service_error() {
    run_demo service-error "e2e-service-error now" --config "$config" --out "$out"
    [ "$demo_status" -eq 1 ] || { echo "  FAIL  exit status $demo_status, expected 1"; return 1; }
    grep -q "^kelvora-generate: image 1 of 1 failed: error 104: " "$work/service-error.err" ||
      { echo "  FAIL  the error result was not printed"; return 1; }
  }
  step "kelvora-generate prints the service's error result and fails" demo_service_error

  demo_interrupt() {
    local pid started
    "$demo" "e2e-stall please" --config "$config" --out "$out" >"$work/interrupt.out" 2>"$work/interrupt.err" &
    pid=$!
    for _ in $(seq 1200); do
      [ -e "$work/stall-received" ] && break
      sleep 0.05
    done
    [ -e "$work/stall-received" ] || { echo "  FAIL  the request never arrived"; kill -KILL "$pid"; return 1; }
    started=$SECONDS
    kill -INT "$pid"
    demo_status=0
    wait "$pid" || demo_status=$?
    sed 's/^/  | /' "$work/interrupt.out" "$work/interrupt.err"
    [ "$demo_status" -eq 130 ] || { echo "  FAIL  exit status $demo_status, expected 130"; return 1; }
    [ $((SECONDS - started)) -le 8 ] || { echo "  FAIL  took $((SECONDS - started)) s to stop"; return 1; }
    grep -q "^the engine confirmed the stop$" "$work/interrupt.out" || { echo "  FAIL  no stop notice"; return 1; }
    if compgen -G "$out/e2e-stall*" >/dev/null; then
      echo "  FAIL  a stopped run left a file"
      return 1
    fi
  }
  step "Ctrl-C stops kelvora-generate cleanly" demo_interrupt
  stop_server
  step "the API secret is never printed" no_secret
fi

if [ "$failed" -ne 0 ]; then
  echo "end-to-end $suite: FAILED"
  exit 1
fi
echo "end-to-end $suite: passed"
