"""Synthetic text images for the benchmarks of trained text models, drawn
with PIL's own fonts (every TrueType font of the system's DejaVu family,
or PIL's built-in one): lines of distinct strings for a text recogniser and
short distorted codes for a CAPTCHA reader. Each sample has its own string,
font, size, colours, offset and noise, so that no two are copies and string
accuracy says something."""

import glob
import string

import numpy as np

LETTERS = string.ascii_letters + string.digits
WORDS = ("model", "quantise", "tensor", "scale", "range", "layer", "price", "total", "invoice", "date",
         "number", "street", "order", "shipping", "account", "station", "north", "river", "garden", "market",
         "window", "coffee", "summer", "winter", "paper", "office", "green", "silver", "planet", "signal")


def fonts():
    """The TrueType fonts that PIL can open here (DejaVu's), sorted; PIL's
    default font where there are none."""
    paths = sorted(glob.glob("/usr/share/fonts/truetype/dejavu/*.ttf"))
    return [p for p in paths if "ExtraLight" not in p] or [None]


def _font(path, size):
    from PIL import ImageFont

    if path is None:
        return ImageFont.load_default(size)
    return ImageFont.truetype(path, size)


def distinct_strings(rng, n, kind):
    """``n`` different strings: "line" (one to three words, numbers and
    mixed case, 4-18 characters) or "code" (4-6 letters and digits)."""
    seen, out = set(), []
    while len(out) < n:
        if kind == "code":
            s = "".join(rng.choice(list(LETTERS), int(rng.integers(4, 7))))
        else:
            parts = []
            for _ in range(int(rng.integers(1, 4))):
                r = rng.random()
                if r < 0.6:
                    w = str(rng.choice(WORDS))
                    parts.append(w.capitalize() if rng.random() < 0.4 else w)
                elif r < 0.85:
                    parts.append(str(int(rng.integers(0, 100000))))
                else:
                    parts.append("".join(rng.choice(list(LETTERS), int(rng.integers(3, 7)))))
            s = " ".join(parts)[:18].strip()
        if s and s not in seen:
            seen.add(s)
            out.append(s)
    return out


def text_line(text, rng, height=48, width=320):
    """One line image for a PP-OCR recogniser: ``text`` drawn dark on a light
    ground (or light on dark), cropped to the text with a margin, resized
    to ``height`` keeping its aspect (at most ``width``), noise added; the
    raw pixels (height x width x 3, float32 0-255) and how many columns the
    line fills (the recogniser pads the rest with its mean)."""
    from PIL import Image, ImageDraw

    font = _font(fonts()[int(rng.integers(len(fonts())))], int(rng.integers(20, 44)))
    dark = rng.random() < 0.85
    ground = tuple(int(v) for v in (rng.integers(180, 256, 3) if dark else rng.integers(0, 70, 3)))
    ink = tuple(int(v) for v in (rng.integers(0, 90, 3) if dark else rng.integers(190, 256, 3)))
    box = font.getbbox(text)
    w, h = box[2] - box[0], box[3] - box[1]
    mx, my = int(rng.integers(2, 12)), int(rng.integers(2, 10))
    img = Image.new("RGB", (w + 2 * mx, h + 2 * my), ground)
    ImageDraw.Draw(img).text((mx - box[0], my - box[1]), text, font=font, fill=ink)
    if rng.random() < 0.3:
        img = img.rotate(float(rng.uniform(-2, 2)), resample=Image.BILINEAR, expand=False, fillcolor=ground)
    cols = min(width, max(8, int(round(img.width * height / img.height))))
    img = img.resize((cols, height), Image.BILINEAR)
    pixels = np.asarray(img, np.float32)
    pixels = pixels + rng.normal(0, rng.uniform(0, 12), pixels.shape).astype(np.float32)
    out = np.full((height, width, 3), 127.5, np.float32)
    out[:, :cols] = np.clip(pixels, 0, 255)
    return out, cols


def captcha(text, rng, height=64, width=160):
    """One CAPTCHA-like image of ``text``: each character in its own font,
    size, colour, offset and tilt on a mottled ground, crossed by a few
    lines and dots; grey pixels (height x width, float32 0-255)."""
    from PIL import Image, ImageDraw, ImageFilter

    ground = tuple(int(v) for v in rng.integers(170, 256, 3))
    img = Image.new("RGB", (width, height), ground)
    noise = rng.integers(-25, 26, (height // 8 + 1, width // 8 + 1, 3))
    mottle = Image.fromarray(np.clip(np.asarray(ground) + noise, 0, 255).astype(np.uint8)).resize(
        (width, height), Image.BILINEAR)
    img.paste(mottle)
    x = int(rng.integers(4, 14))
    step = (width - 2 * x) / max(len(text), 1)
    for ch in text:
        font = _font(fonts()[int(rng.integers(len(fonts())))], int(rng.integers(26, 40)))
        ink = tuple(int(v) for v in rng.integers(0, 120, 3))
        box = font.getbbox(ch)
        tile = Image.new("RGBA", (box[2] - box[0] + 8, box[3] - box[1] + 8), (0, 0, 0, 0))
        ImageDraw.Draw(tile).text((4 - box[0], 4 - box[1]), ch, font=font, fill=ink + (255,))
        tile = tile.rotate(float(rng.uniform(-25, 25)), resample=Image.BILINEAR, expand=True)
        y = int(rng.integers(0, max(1, height - tile.height)))
        img.paste(tile, (int(x), y), tile)
        x += step * rng.uniform(0.85, 1.05)
    draw = ImageDraw.Draw(img)
    for _ in range(int(rng.integers(1, 4))):
        pts = [(int(rng.integers(0, width)), int(rng.integers(0, height))) for _ in range(2)]
        draw.line(pts, fill=tuple(int(v) for v in rng.integers(0, 160, 3)), width=int(rng.integers(1, 3)))
    for _ in range(int(rng.integers(20, 120))):
        p = (int(rng.integers(0, width)), int(rng.integers(0, height)))
        draw.point(p, fill=tuple(int(v) for v in rng.integers(0, 256, 3)))
    if rng.random() < 0.3:
        img = img.filter(ImageFilter.GaussianBlur(0.6))
    return np.asarray(img.convert("L"), np.float32)


def ctc_greedy(probs, charset, blank=0):
    """The string of a CTC output (time x classes): the best class of each
    step, repeats merged, blanks dropped."""
    best = np.asarray(probs).reshape(-1, np.asarray(probs).shape[-1]).argmax(axis=-1)
    out, last = [], None
    for k in best.tolist():
        if k != last and k != blank and k < len(charset):
            out.append(charset[k])
        last = k
    return "".join(out)
