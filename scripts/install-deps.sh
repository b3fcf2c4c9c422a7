#!/usr/bin/env bash
# Installs the Debian packages pavise needs.
#   install-deps.sh run    building it (and its Debian package) and running it: scripts/run.sh
#   install-deps.sh        that and everything the tests and benchmarks use: scripts/test.sh, CI
set -euo pipefail
run_packages=(
  cmake ninja-build g++ pkg-config
  qt6-base-dev
  libnetfilter-queue-dev libmnl-dev
  libbpf-dev clang bpftool  # the socket hooks: built from our sources, loaded by the daemon
  zlib1g-dev             # the checksum of the daemon's kept filter table
  libsqlite3-dev         # the daemon's traffic history
  libnetfilter-conntrack-dev  # conntrack accounting
  libpcap-dev            # capture files for pavisectl match
  qt6-multimedia-dev     # the alert sound
  qt6-charts-dev libqt6opengl6-dev  # the traffic history window's chart (its CMake files need OpenGL's, which it does not pull in)
  iptables iproute2 procps  # the daemon's netfilter rules; run.sh's process control
  xvfb xauth x11-utils jwm fonts-wqy-microhei  # run.sh without a desktop: X server, tray host; Chinese font
  imagemagick            # run.sh: a picture of the virtual screen without a desktop
  xdg-utils              # HELP and the news window open their pages with xdg-open
  dpkg-dev               # the Debian package: dpkg-shlibdeps for cpack
)
test_packages=(
  libgtest-dev libgmock-dev libbenchmark-dev
  iperf3
  iputils-ping curl      # driven by the integration tests inside their namespaces
  xdotool                # GUI tests: X events
  pulseaudio             # one sound test plays into a private null sink
  hping3                 # flood tests inside namespaces
  python3-scapy          # crafted packets of the integration tests, inside namespaces
  nftables               # bench: every round starts from an empty ruleset
  ccache
  desktop-file-utils     # the package tests: desktop entry checks
  weston xwayland trayer  # the program on a Wayland desktop, through XWayland, with an X tray host
  qt6-wayland            # Qt's Wayland platform, which the program passes over for XWayland
  at-spi2-core python3-pyatspi dbus  # what assistive tools read, over a private session bus
  dnsmasq-base           # a DNS server in the test network's LAN namespace
)
case "${1:-all}" in
run) packages=("${run_packages[@]}") ;;
all) packages=("${run_packages[@]}" "${test_packages[@]}") ;;
*)
  echo "usage: install-deps.sh [run]" >&2
  exit 2
  ;;
esac
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
