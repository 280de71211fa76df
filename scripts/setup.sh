#!/usr/bin/env bash
# Installs everything a fresh Debian 12 machine lacks to build, run and test
# Tolvane. Safe to run again: it installs only what is missing.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)

APT_PACKAGES=(
  # toolchain
  build-essential cmake ninja-build ccache pkg-config git python3 clang-14 lld-14
  libclang-rt-14-dev libgtest-dev libgmock-dev libbenchmark-dev
  # libraries
  libgtk-3-dev libwebkit2gtk-4.1-dev libcurl4-openssl-dev libboost-dev
  libssl-dev nlohmann-json3-dev libsodium-dev zlib1g-dev libarchive-dev
  libsecret-1-dev libicu-dev libbrotli-dev libdnnl-dev
  # tests: headless window, WebDriver, keyring, page tests
  xvfb xauth webkit2gtk-driver dbus dbus-x11 gnome-keyring libsecret-tools
  chromium imagemagick
  # end-to-end tests: focus another window, open links as the desktop does
  xdotool x11-utils libglib2.0-bin
  # OAuth tests: an outside ES256 verifier and stand-in servers
  python3-cryptography
)

missing=()
for p in "${APT_PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
# Node.js may come from another Debian-format source that bundles npm; only
# ask Debian for it where neither is there.
command -v node >/dev/null || missing+=(nodejs)
command -v npm >/dev/null || missing+=(npm)
if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  SUDO=; [[ $(id -u) == 0 ]] || SUDO=sudo
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# Page tests drive headless Chromium through playwright-core.
if [[ -f "$here/tests/page/package.json" ]]; then
  if [[ ! -d "$here/tests/page/node_modules" || "$here/tests/page/package-lock.json" -nt "$here/tests/page/node_modules" ]]; then
    (cd "$here/tests/page" && npm ci --silent --no-audit --no-fund && touch node_modules)
  fi
fi

# The reference AT Protocol server that the account tests talk to, in a
# cache shared by every work tree (tests/pds/install.sh).
"$here/tests/pds/install.sh" >/dev/null

"$here/scripts/build-engine.sh"
