#!/usr/bin/env bash
# The main job on a local demo fleet: game servers and a web-service stand-in on 127.0.0.1,
# queried over both backends. The interpreter is chosen as scripts/_python.sh says (.venv in the
# project root unless a virtual environment is active or PYTHON is set); the modules are built
# and installed into it first when they are missing or older than their sources.
set -euo pipefail
source "$(dirname "$0")/_python.sh"
t_use_python
t_install_modules
t_pip_unless_importable trustme trustme   # the demo's web-service stand-in makes its own certificates
exec "$PY" examples/demo.py "$@"
