#!/usr/bin/env bash
# The Debian packages as CI checks them, in clean chroots made from Debian's
# archive with mmdebstrap, never on this machine's own packages. Per suite
# (bookworm, trixie):
#   1. a build chroot (essential, build-essential, apt): the source package of
#      this tree is unpacked, scripts/install-deps.sh installs exactly its
#      Build-Depends (cpr from the local repository, built there first when it
#      lacks one for the suite), dpkg-buildpackage builds it, and the suite's
#      own lintian --pedantic checks it (an error or a warning fails);
#   2. piuparts: install, remove and purge in a chroot of its own, nothing left;
#   3. a second clean chroot: the packages installed with apt from the local
#      repository (cpr and ours, as on another machine), and the autopkgtests
#      of debian/tests run against them.
# The build-time test suites run in the trixie build only
# (DEB_BUILD_OPTIONS=nocheck for bookworm, whose suites ./run test has run on
# this machine already): both builds fit CI's hour on two cores that way.
#   scripts/package-check.sh [OUT_DIR]      (default build-deb/)
# KELVORA_SUITES (default "bookworm trixie"), KELVORA_CHECK_SUITES (the suites
# whose build runs the tests, default "trixie"), KELVORA_PIUPARTS (0 skips it),
# KELVORA_MIRROR (default: the mirror of this machine's apt sources, as
# scripts/debian-mirror.sh finds it), KELVORA_JOBS (default: nproc). Needs root
# (chroots), mmdebstrap and piuparts (scripts/install-deps.sh --tests); git is
# used when there is one. Each suite's source package names that suite in its
# changelog.
set -euo pipefail
cd "$(dirname "$0")/.."
out=$(realpath -m "${1:-build-deb}")
suites=${KELVORA_SUITES:-bookworm trixie}
check_suites=${KELVORA_CHECK_SUITES:-trixie}
mirror=$(scripts/debian-mirror.sh)
repo_base=${KELVORA_APT_REPO:-/var/lib/kelvora-vision-engine/apt}
jobs=${KELVORA_JOBS:-$(nproc)}

if [ "$(id -u)" -ne 0 ]; then
  echo "package-check: the chroots need root (sudo $0)" >&2
  exit 1
fi
for tool in mmdebstrap piuparts dpkg-source; do
  command -v "$tool" >/dev/null || { echo "package-check: $tool missing: scripts/install-deps.sh --tests" >&2; exit 1; }
done

started=$(date +%s)
step() {
  echo
  echo "=== packages: $1 ($(($(date +%s) - started)) s so far)"
}

# Runs a command inside a chroot, in mount and PID namespaces of its own:
# the chroot's root is a mount point there (as on a real machine), /proc is
# its own, and every process it leaves is ended with it. BINDS holds
# "HOST_DIR:CHROOT_DIR" pairs to bind-mount.
chroot_run() {  # <dir> <command...>
  local dir=$1
  shift
  BINDS=${BINDS:-} unshare --mount --pid --fork --kill-child -- bash -c '
    set -e
    dir=$1
    shift
    mount --make-rprivate /
    mount --bind "$dir" "$dir"
    mount -t proc proc "$dir/proc"
    mount --rbind /dev "$dir/dev"
    for pair in $BINDS; do
      mkdir -p "$dir/${pair#*:}"
      mount --bind "${pair%%:*}" "$dir/${pair#*:}"
    done
    cp /etc/resolv.conf "$dir/etc/resolv.conf" 2>/dev/null || true
    exec chroot "$dir" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LC_ALL=C.UTF-8 \
      DEBIAN_FRONTEND=noninteractive "$@"
  ' chroot-run "$dir" "$@"
}

make_chroot() {  # <suite> <variant> <dir> [packages]
  rm -rf "$3"
  mmdebstrap --quiet --variant="$2" ${4:+--include="$4"} "$1" "$3" "$mirror"
}

echo "package-check: Debian's archive from $mirror"
rm -rf "$out"

for suite in $suites; do
  suite_out=$out/$suite
  mkdir -p "$suite_out" "$repo_base/$suite"

  step "$suite: source package"
  src=$suite_out/source/kelvora-vision-engine
  scripts/source-tree.sh "$src" "$suite"
  (cd "$suite_out/source" && dpkg-source -b kelvora-vision-engine >/dev/null)
  rm -rf "$src"
  dsc=$(basename "$(ls "$suite_out"/source/kelvora-vision-engine_*.dsc)")
  echo "package-check: $dsc for $suite"
  work=$out/chroots
  mkdir -p "$work"
  options="parallel=$jobs"
  case " $check_suites " in
    *" $suite "*) ;;
    *) options="nocheck $options" ;;
  esac

  step "$suite: build chroot"
  make_chroot "$suite" buildd "$work/$suite-build" "ca-certificates,iproute2"
  step "$suite: dependencies (scripts/install-deps.sh) and dpkg-buildpackage (DEB_BUILD_OPTIONS=$options)"
  # The tests run where only loopback exists, as scripts/loopback-only.sh
  # arranges on a machine. apt's and dpkg's output stays beside the packages
  # (OUT_DIR/<suite>/install-deps.log).
  BINDS="$suite_out/source:/build/source $suite_out:/build/out $repo_base/$suite:$repo_base/$suite" \
    chroot_run "$work/$suite-build" bash -c '
      set -euo pipefail
      cd /build && rm -rf kelvora-vision-engine && dpkg-source -x "source/$1" kelvora-vision-engine >/dev/null
      cd kelvora-vision-engine
      KELVORA_APT_REPO="$2" KELVORA_DEPS_LOG=/build/out/install-deps.log scripts/install-deps.sh
      export DEB_BUILD_OPTIONS="$3"
      if [ "${DEB_BUILD_OPTIONS#nocheck}" = "$DEB_BUILD_OPTIONS" ]; then
        scripts/loopback-only.sh dpkg-buildpackage -us -uc -b
      else
        dpkg-buildpackage -us -uc -b --build-profiles=nocheck
      fi
      cp ../*.deb ../*.changes ../*.buildinfo /build/out/
      cp /build/source/* /build/out/
      apt-get install -y -qq --no-install-recommends lintian >/dev/null
      echo "lintian $(dpkg-query -W -f="\${Version}" lintian)"
      # --fail-on: an error or a warning fails; info and pedantic tags are shown.
      lintian --pedantic --display-info --fail-on error,warning /build/out/*.changes /build/out/*.dsc
    ' build "$dsc" "$repo_base" "$options"
  rm -rf "$work/$suite-build"

  # The suite's repository: cpr (built by install-deps.sh) and our packages.
  mapfile -t debs < <(find "$suite_out" -maxdepth 1 -name '*.deb' ! -name '*-dbgsym_*' | sort)
  cp "${debs[@]}" "$repo_base/$suite/"
  (cd "$repo_base/$suite" && dpkg-scanpackages --multiversion . /dev/null 2>/dev/null | gzip -9n >Packages.gz)
  echo "package-check: the $suite repository $repo_base/$suite holds $(ls "$repo_base/$suite"/*.deb | wc -l) packages"
  source_line="deb [trusted=yes] file:$repo_base/$suite ./"

  if [ "${KELVORA_PIUPARTS:-1}" != 0 ]; then
    # (debconf's own scratch directory, which a chroot made by mmdebstrap
    # leaves behind whatever is installed, is not counted.)
    step "$suite: piuparts"
    make_chroot "$suite" minbase "$work/$suite-piuparts.tar.gz"
    piuparts --distribution="$suite" --mirror="$mirror main" --basetgz="$work/$suite-piuparts.tar.gz" \
      --extra-repo="$source_line" --bindmount="$repo_base/$suite" --warn-on-debsums-errors \
      --ignore=/var/cache/debconf/tmp.ci/ \
      --log-file="$suite_out/piuparts.log" "${debs[@]}" ||
      { tail -60 "$suite_out/piuparts.log"; echo "package-check: piuparts failed on $suite"; exit 1; }
    tail -3 "$suite_out/piuparts.log"
    rm -f "$work/$suite-piuparts.tar.gz"
  fi

  step "$suite: autopkgtest in a second clean chroot"
  make_chroot "$suite" apt "$work/$suite-test" "autopkgtest,ca-certificates,dpkg-dev"
  echo "$source_line" >"$work/$suite-test/etc/apt/sources.list.d/kelvora.list"
  status=0
  BINDS="$suite_out/source:/build/source $suite_out:/build/out $repo_base/$suite:$repo_base/$suite" \
    chroot_run "$work/$suite-test" bash -c '
      set -euo pipefail
      apt-get update -qq
      # From the repository, as on any other machine.
      apt-get install -y -qq --no-install-recommends libkelvora-vision-engine-dev kelvora-generate >/dev/null
      dpkg -l libcpr1 libkelvora-vision-engine1 libkelvora-vision-engine-dev kelvora-generate | tail -n 4
      rm -rf /build/out/autopkgtest
      autopkgtest --no-built-binaries --output-dir /build/out/autopkgtest "/build/source/$1" -- null
    ' test "$dsc" || status=$?
  rm -rf "$work/$suite-test"
  if [ $status -ne 0 ]; then
    echo "package-check: autopkgtest failed on $suite (exit status $status; logs in $suite_out/autopkgtest)"
    exit 1
  fi
done
rm -rf "$out/chroots"

echo
echo "package-check: built, linted, installed, purged and tested on $suites in $(($(date +%s) - started)) s"
