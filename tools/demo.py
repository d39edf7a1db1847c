"""Reads the plates in the bundled sample image and prints them."""
import sys

print("The demo needs the trained models and the SDK; they are not built yet.", file=sys.stderr)
sys.exit(1)
