#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# The main job: installs what is missing, builds, and runs the demo round trip through the plug-in.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh qt6
exec build/qt6/bin/vesk-pgp demo
