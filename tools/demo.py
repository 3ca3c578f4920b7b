"""Smallest end-to-end use of velmora."""
import velmora

print("velmora imported from", velmora.__file__)
