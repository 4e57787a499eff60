#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the program need.
# Also fetches the pages' third-party npm packages (scripts/vendor.sh).
# Idempotent: when everything is present it prints nothing and touches nothing.
set -euo pipefail

packages=(
  # toolchain
  build-essential cmake ninja-build pkg-config clang-19 libclang-rt-19-dev ccache
  # llvm-symbolizer turns the sanitizers' addresses into file and line; lld
  # links the sanitizer builds in half the time
  llvm-19 lld-19
  # libraries
  libsqlite3-dev nlohmann-json3-dev libre2-dev libssl-dev libcurl4-openssl-dev
  libcpp-httplib-dev libzip-dev libpng-dev libturbojpeg0-dev libsecret-1-dev
  libx11-dev libx11-xcb-dev libxext-dev libxtst-dev libxrandr-dev x11-utils
  # the desktop window (web view shell); xdotool and wmctrl drive window tests,
  # WebKitWebDriver drives the pages inside the real window (tests/window)
  libwebkit2gtk-4.1-dev libgtk-3-dev xdotool wmctrl webkit2gtk-driver
  # the floating widget's window tests: a window manager and screenshots
  openbox imagemagick
  # tests and benchmarks (bench/idle.sh marks the set-up done with the sqlite3 shell)
  libgtest-dev libgmock-dev libbenchmark-dev xvfb xauth sqlite3
  # a real keyring on a private session bus for the vault's key store tests
  gnome-keyring dbus-daemon
  # streaming_bench: callgrind instruction counts (and its header)
  valgrind
  # the page tests in tests/e2e drive a headless Chromium
  chromium
  # offline speech: the recogniser helper (pocketsphinx with its US English
  # model; sphinxad reads the microphone through PulseAudio), the speaking
  # helper and its voice data with libsonic for tempo past espeak-ng's rates,
  # the espeak-ng program and sox for the recogniser's test fixtures and the
  # voice benchmark's corpus, and notify-send for desktop notifications
  libpocketsphinx-dev libsphinxbase-dev pocketsphinx-en-us libespeak-ng-dev espeak-ng
  libsonic-dev sox
  libnotify-bin
  # Ardun Guard scans with ClamAV (tests bring their own signature file)
  clamav
  # the hosted account's setup script is tested on a real PostgreSQL server
  # (through libpq); remote sessions' ICE servers against a real STUN/TURN server
  postgresql libpq-dev coturn
  # the remote-desktop host answers over GStreamer's webrtcbin (data channels
  # only; libnice does the ICE)
  libgstreamer1.0-dev libgstreamer-plugins-base1.0-dev libgstreamer-plugins-bad1.0-dev
  gstreamer1.0-plugins-base gstreamer1.0-plugins-bad gstreamer1.0-nice
  # written PDFs are checked by real readers in the tests
  qpdf poppler-utils
  # backup archives and written DOCX files are checked by unzip, xmllint
  # reads the DOCX parts
  unzip libxml2-utils
)
# The page tests also need node and npm. A machine may have node from
# elsewhere than Debian; Debian's are installed only when there is none.
if ! command -v node >/dev/null 2>&1; then packages+=(nodejs npm); fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# The pages' third-party files come from the npm registry here, in the set-up
# step, so configuring or building never fetches anything.
if ! bash "$(dirname "${BASH_SOURCE[0]}")/vendor.sh"; then
  echo "warning: scripts/vendor.sh failed: finger drag will report that the hand model is missing" >&2
fi
