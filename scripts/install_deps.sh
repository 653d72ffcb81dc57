#!/usr/bin/env bash
# Installs from Debian's packages whatever building and testing Quiltra needs
# and this machine lacks. Run as root; does nothing when all is there.
set -euo pipefail

# liburing-dev: the benchmark's write reference measures io_uring with it
# (bench/ builds without that mode when it is missing).
packages=(g++ cmake make libgtest-dev libtiff-dev libzstd-dev nlohmann-json3-dev libxxhash-dev liburing-dev)
if [ "${1:-}" = "--test" ]; then
    # Independent readers and writers for the interoperability tests,
    # clang's libFuzzer runtime for the fuzz targets, the formatting check,
    # and what the packaging tests run: CPack's DEB generator (dpkg-dev for
    # dpkg-shlibdeps, file), lintian for the package and groff for the man
    # pages; munge and Slurm's daemons and clients for the single-node
    # cluster the job script is tested on, and GNU parallel; python3-zarr and
    # GDAL read the OME-Zarr output; libvips and ImageMagick read BigTIFF;
    # javac compiles the probe that asks ImageJ's own opener about hyperstacks.
    packages+=(libtiff-tools python3 python3-numpy python3-tifffile python3-pil imagej clang libclang-rt-14-dev
               clang-format dpkg-dev file lintian groff-base munge slurmctld slurmd slurm-client parallel
               python3-zarr python3-numcodecs gdal-bin python3-gdal libvips-tools imagemagick
               default-jdk-headless)
fi

missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
    echo "installing: ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
