#!/usr/bin/python3
"""Draws the desktop icons of the package at 64, 128 and 256 pixels, with the
same drawing as the window icon (res/make_images.py); the 16, 32 and 48 pixel
ones are the window icon's own pictures. tarvo.svg beside them is the same
picture drawn by hand at 48 units. Run it again after changing the drawing:

    /usr/bin/python3 app/packaging/make_icons.py
"""

import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "res"))

import make_images  # noqa: E402


def main():
    for pixels in (64, 128, 256):
        make_images.make_icon(pixels).save(os.path.join(HERE, "icons", f"tarvo-{pixels}.png"))


if __name__ == "__main__":
    main()
