"""Test stand-in for PyCUDA (see ../README.md)."""
