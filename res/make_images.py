#!/usr/bin/python3
"""Draws the window's pictures: the face (bitmap 129), the Refresh, Start and
Close buttons (bitmaps 130, 131, 132) and the window icon (icon 128 at 16, 32
and 48 pixels).

The labels of the face are placed from the control geometry in
tarvo_dialog.ui, so they stay in line with the controls when the template
changes. Run it again after changing the template or the pictures:

    /usr/bin/python3 res/make_images.py

It needs Pillow (Debian: python3-pil) and the DejaVu fonts (fonts-dejavu-core).
"""

import os
import xml.etree.ElementTree as ElementTree

from PIL import Image, ImageDraw, ImageFont

HERE = os.path.dirname(os.path.abspath(__file__))
FONT_DIR = "/usr/share/fonts/truetype/dejavu"

FACE_SIZE = (402, 386)
BACKGROUND = (238, 245, 236)      # light green-grey face
GREEN = (46, 125, 50)             # headings and rules
DARK_GREEN = (27, 94, 32)
BLACK = (20, 20, 20)
TEAL = (0, 137, 123)
DARK_TEAL = (0, 96, 86)
BUTTON_GREEN = (67, 160, 71)
WHITE = (255, 255, 255)


def font(bold, size):
    name = "DejaVuSans-Bold.ttf" if bold else "DejaVuSans.ttf"
    return ImageFont.truetype(os.path.join(FONT_DIR, name), size)


def control_rects(ui_file):
    """Object name -> (x, y, width, height) of every child control."""
    root = ElementTree.parse(ui_file).getroot()
    dialog = root.find("widget")
    rects = {}
    for widget in dialog.findall("widget"):
        rect = widget.find("property[@name='geometry']/rect")
        rects[widget.get("name")] = tuple(
            int(rect.find(part).text) for part in ("x", "y", "width", "height"))
    return rects


def text_size(draw, text, text_font):
    left, top, right, bottom = draw.textbbox((0, 0), text, font=text_font)
    return right - left, bottom - top, left, top


def draw_text_centered_v(draw, x, center_y, text, text_font, fill):
    """Draws text with its left edge at x and its ink centred on center_y."""
    _, height, left, top = text_size(draw, text, text_font)
    draw.text((x - left, round(center_y - height / 2) - top), text, font=text_font, fill=fill)


def draw_heading(draw, x, bottom_y, right, text):
    """A green heading whose ink ends 4 px above the rule at bottom_y."""
    heading_font = font(True, 14)
    _, height, left, top = text_size(draw, text, heading_font)
    draw.text((x - left, bottom_y - 4 - height - top), text, font=heading_font, fill=GREEN)
    draw.rectangle((x, bottom_y, right, bottom_y + 1), fill=GREEN)


def make_face(rects):
    image = Image.new("RGB", FACE_SIZE, BACKGROUND)
    draw = ImageDraw.Draw(image)
    width, height = FACE_SIZE

    # A band across the top and the bottom frames the face.
    draw.rectangle((0, 0, width - 1, 5), fill=GREEN)
    draw.rectangle((0, height - 6, width - 1, height - 1), fill=GREEN)

    device_x, device_y, _, _ = rects["cbDevice_1013"]
    refresh_x, refresh_y, refresh_w, _ = rects["btnRefresh_1009"]
    right = refresh_x + refresh_w
    # "Device" over the device list, its rule above the list and the button.
    draw_heading(draw, device_x, min(device_y, refresh_y) - 6, right, "Device")

    drive_x, drive_y, _, _ = rects["cbDrive_1000"]
    # "Setting" over the lower panel: drive, file system, label, quick format.
    draw_heading(draw, device_x, drive_y - 14, right, "Setting")

    label_font = font(False, 12)
    for name, text in (("cbDrive_1000", "Drive To format"),
                       ("cbFileSystem_1004", "File System"),
                       ("edLabel_1006", "Volume Label")):
        x, y, _, h = rects[name]
        text_width, _, _, _ = text_size(draw, text, label_font)
        assert device_x + text_width < x - 4, f"label {text!r} does not fit left of {name}"
        draw_text_centered_v(draw, device_x, y + h / 2, text, label_font, BLACK)

    check_x, check_y, check_w, check_h = rects["chkQuick_1011"]
    draw_text_centered_v(draw, check_x + check_w + 6, check_y + check_h / 2, "Quick Format",
                         label_font, DARK_GREEN)
    return image


def make_button(size, art_box, color, edge, text, text_size_px, background):
    """A rounded button picture with a word in its middle; outside art_box the
    picture keeps the face's colour so that clipping at the edges shows no cut."""
    image = Image.new("RGB", size, background)
    draw = ImageDraw.Draw(image)
    left, top, right, bottom = art_box
    draw.rounded_rectangle((left, top, right, bottom), radius=7, fill=edge)
    draw.rounded_rectangle((left + 1, top + 1, right - 1, bottom - 2), radius=6, fill=color)
    # A lighter upper half gives the button some depth.
    lighter = tuple(min(255, c + 28) for c in color)
    middle = (top + bottom) // 2
    draw.rounded_rectangle((left + 2, top + 2, right - 2, middle), radius=5, fill=lighter)
    draw.rectangle((left + 2, middle - 4, right - 2, middle), fill=lighter)
    word_font = font(True, text_size_px)
    text_width, text_height, text_left, text_top = text_size_of(word_font, text)
    x = (left + right + 1 - text_width) / 2 - text_left
    y = (top + bottom + 1 - text_height) / 2 - text_top
    draw.text((round(x) + 1, round(y) + 1), text, font=word_font, fill=edge)
    draw.text((round(x), round(y)), text, font=word_font, fill=WHITE)
    return image


def text_size_of(text_font, text):
    left, top, right, bottom = text_font.getbbox(text)
    return right - left, bottom - top, left, top


def make_icon(pixels):
    image = Image.new("RGBA", (pixels, pixels), (0, 0, 0, 0))
    draw = ImageDraw.Draw(image)
    radius = max(2, pixels // 6)
    draw.rounded_rectangle((0, 0, pixels - 1, pixels - 1), radius=radius, fill=GREEN + (255,))
    # A disk drive: a light body with a dark slot and a lamp.
    inset = max(2, pixels // 6)
    body_top = pixels * 5 // 16
    body_bottom = pixels - inset - 1
    draw.rounded_rectangle((inset, body_top, pixels - inset - 1, body_bottom),
                           radius=max(1, pixels // 16), fill=WHITE + (255,))
    slot_y = (body_top + body_bottom) // 2
    slot_h = max(1, pixels // 16)
    draw.rectangle((inset + max(1, pixels // 10), slot_y - slot_h // 2,
                    pixels * 5 // 8, slot_y + (slot_h - 1) // 2 + (1 if pixels >= 32 else 0)),
                   fill=DARK_GREEN + (255,))
    lamp = max(1, pixels // 12)
    lamp_x = pixels - inset - 1 - max(1, pixels // 10) - lamp
    draw.rectangle((lamp_x, slot_y - lamp // 2, lamp_x + lamp, slot_y - lamp // 2 + lamp),
                   fill=(118, 255, 3, 255))
    # The letter H above the drive on the larger sizes.
    if pixels >= 32:
        letter_font = font(True, pixels // 4 + 1)
        text_width, text_height, text_left, text_top = text_size_of(letter_font, "H")
        draw.text(((pixels - text_width) / 2 - text_left,
                   (body_top - text_height) / 2 - text_top + 1),
                  "H", font=letter_font, fill=WHITE + (255,))
    return image


def main():
    rects = control_rects(os.path.join(HERE, "tarvo_dialog.ui"))
    make_face(rects).save(os.path.join(HERE, "bitmap_129_face.png"))
    # Refresh: the button is 116 x 38 px, the picture 110 x 42, so the picture's
    # top and bottom two rows are cut off by the button; keep the art inside.
    make_button((110, 42), (1, 3, 108, 38), TEAL, DARK_TEAL, "Refresh", 15,
                BACKGROUND).save(os.path.join(HERE, "bitmap_130_refresh.png"))
    make_button((175, 32), (1, 0, 173, 31), BUTTON_GREEN, DARK_GREEN, "Start", 16,
                BACKGROUND).save(os.path.join(HERE, "bitmap_131_start.png"))
    make_button((175, 32), (1, 0, 173, 31), BUTTON_GREEN, DARK_GREEN, "Close", 16,
                BACKGROUND).save(os.path.join(HERE, "bitmap_132_close.png"))
    for pixels in (16, 32, 48):
        make_icon(pixels).save(os.path.join(HERE, f"icon_128_{pixels}.png"))


if __name__ == "__main__":
    main()
