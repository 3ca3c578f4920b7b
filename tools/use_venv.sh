# Sourced by demo.sh and test_all.sh: outside a virtual environment, makes .venv (once) and activates it, so that
# the tools and the module stay out of the system's Python. VELMORA_NO_VENV=1 keeps whichever python3 is on PATH.
if [ "${VELMORA_NO_VENV:-0}" != 1 ] && [ -z "${VIRTUAL_ENV:-}" ]; then
  if [ ! -x .venv/bin/python3 ]; then
    echo "Making a virtual environment in .venv (activate it later with: . .venv/bin/activate)"
    # System packages stay visible, so what the machine already has (PyTorch, say) is not installed twice.
    python3 -m venv --system-site-packages .venv
  fi
  . .venv/bin/activate
fi
