#!/usr/bin/env bash
# Installs the Debian packages that building, running and testing pavise need.
set -euo pipefail
packages=(
  cmake ninja-build g++ pkg-config
  qt6-base-dev
  libnetfilter-queue-dev libmnl-dev
  libbpf-dev clang bpftool  # the socket hooks: built from our sources, loaded by the daemon
  zlib1g-dev             # the checksum of the daemon's kept filter table
  libgtest-dev libgmock-dev libbenchmark-dev
  iptables iproute2 iperf3 procps
  libpcap-dev            # capture files for pavisectl match
  iputils-ping curl      # driven by the integration tests inside their namespaces
  qt6-multimedia-dev     # the alert sound
  xvfb xauth x11-utils jwm xdotool fonts-wqy-microhei  # GUI tests: X server, tray host, X events, Chinese font
  pulseaudio             # one sound test plays into a private null sink
  libnetfilter-conntrack-dev hping3  # conntrack accounting; flood tests inside namespaces
  python3-scapy          # crafted packets of the integration tests, inside namespaces
  nftables               # bench: every round starts from an empty ruleset
  ccache
  imagemagick            # run.sh: a picture of the virtual screen without a desktop
  dpkg-dev desktop-file-utils  # the Debian package: dpkg-shlibdeps for cpack, desktop entry checks
  weston xwayland trayer  # the program on a Wayland desktop, through XWayland, with an X tray host
  qt6-wayland            # Qt's Wayland platform, which the program passes over for XWayland
  at-spi2-core python3-pyatspi dbus  # what assistive tools read, over a private session bus
  dnsmasq-base           # a DNS server in the test network's LAN namespace
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
